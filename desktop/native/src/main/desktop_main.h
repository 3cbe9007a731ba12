// desktop_main: the entry of quenvor-desktop. "--help"/"-h" and "--version"/"-V" print the
// usage or the version on standard output and end with 0 before anything starts. Otherwise it
// builds the application context on a thread with an 8 MiB stack, builds the GTK application
// around it and runs it until the tray's "quit" (exit code 0). Fatal start failures exit with
// 101.
#pragma once

namespace quenvor::desktop {

struct ShellExtensions;

// `extensions`: the test build's additions to the shell (shell/shell_extensions.h); the
// program passes none.
int desktop_main(int argc, char** argv, const ShellExtensions* extensions = nullptr);

}  // namespace quenvor::desktop
