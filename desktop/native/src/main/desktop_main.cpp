#include "main/desktop_main.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>

#include "app/app_context.h"
#include "app/context_thread.h"
#include "quenvor/elevation.h"
#include "shell/desktop_shell.h"

namespace quenvor::desktop {

int desktop_main(int argc, char** argv, const ShellExtensions* extensions) {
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
