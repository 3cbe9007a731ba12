#include "app/tray_icon_file.h"

#include <chrono>
#include <string_view>

#include "quenvor/safe_file.h"
#include "quenvor/state_dir.h"

namespace quenvor::desktop {

Result<std::filesystem::path> write_tray_icon(std::span<const WindowIconPng> icons) {
  const auto failed = [](const Error& cause) {
    return fail(Error("Could not write the tray icon: " + cause.message()));
  };
  if (icons.empty()) return failed(Error("the program holds no icon"));
  auto runtime = user_runtime_dir();
  if (!runtime) return failed(runtime.error());
  // Each part of our own is made private: a link or another user's folder is refused.
  const std::filesystem::path ours = *runtime / "quenvor";
  const std::filesystem::path folder = ours / "tray";
  for (const std::filesystem::path& dir : {ours, folder}) {
    if (auto made = ensure_private_dir(dir); !made) return failed(made.error());
  }
  // What an earlier run's write left behind when it was killed halfway.
  (void)remove_stale_temp_files(folder, std::chrono::seconds(0));
  const std::filesystem::path file = folder / kTrayIconFileName;
  const WindowIconPng& largest = icons.back();
  const std::string_view bytes(reinterpret_cast<const char*>(largest.png.data()),
                               largest.png.size());
  if (auto written = write_atomic(file, bytes); !written) return failed(written.error());
  return file;
}

}  // namespace quenvor::desktop
