#include "main/desktop_main.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "app/app_context.h"
#include "app/context_thread.h"
#include "app/launch_args.h"
#include "quenvor/elevation.h"
#include "shell/desktop_shell.h"

namespace quenvor::desktop {

namespace {

// Writes the text to standard output; 0, or 1 with a line on standard error when it cannot.
int print(const std::string& text) {
  if (std::fputs(text.c_str(), stdout) < 0 || std::fflush(stdout) != 0) {
    std::fprintf(stderr, "Could not write to standard output: %s\n", std::strerror(errno));
    return 1;
  }
  return 0;
}

}  // namespace

int desktop_main(int argc, char** argv, const ShellExtensions* extensions) {
  // Help and version first: they start nothing (no display, no single-instance hand-off, no
  // state folder, no service), so they work for any user and anywhere.
  const std::vector<std::string> args(argv, argv + argc);
  switch (print_request(args)) {
    case PrintRequest::Usage:
      return print(usage_text());
    case PrintRequest::Version:
      return print(version_text());
    case PrintRequest::None:
      break;
  }

  set_private_umask();

  AssetStore assets(embedded_asset_table());
  std::optional<ApplicationContext> context;
  const int rc = run_on_own_stack(kContextStackBytes, "quenvor-context", [&] {
    try {
      context.emplace(build_app_context(assets));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Application context creation failed: %s\n", e.what());
    }
  });
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    return 101;
  }
  if (!context) {
    std::fprintf(stderr, "The generated application context failed during its creation\n");
    return 101;
  }

  if (auto display = DesktopShell::open_display(); !display) {
    std::fprintf(stderr, "Unable to build Quenvor desktop: %s\n",
                 display.error().message().c_str());
    return 101;
  }
  DesktopShell shell(std::move(*context), extensions);
  return shell.run(argc, argv);
}

}  // namespace quenvor::desktop
