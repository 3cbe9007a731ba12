// desktop_main: the entry of quenvor-desktop. Builds the application context on a thread
// with an 8 MiB stack, builds the GTK application around it and runs it until the tray's
// "quit" (exit code 0). Fatal start failures exit with 101.
#pragma once

#include "shell/desktop_shell.h"

namespace quenvor::desktop {

int desktop_main(int argc, char** argv, ShellExtensions extensions = {});

}  // namespace quenvor::desktop
