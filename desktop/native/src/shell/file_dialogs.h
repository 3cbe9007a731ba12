// The page's two file dialogs ("plugin:dialog|open" and "plugin:dialog|save") behind an
// interface: the program shows the desktop's native dialogs; a test build answers from a
// file. Called on the main thread; `done` is called once, on the main thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quenvor::desktop {

struct OpenDialogOptions {
  bool directory = false;  // choose folders rather than files
  bool multiple = false;   // allow more than one choice
  std::optional<std::string> title;
  std::optional<std::filesystem::path> default_path;
};

struct SaveDialogOptions {
  std::optional<std::string> title;
  std::optional<std::filesystem::path> default_path;
};

class FileDialogs {
 public:
  virtual ~FileDialogs() = default;
  // Nothing when cancelled; otherwise the chosen paths (one unless `multiple`).
  virtual void open(
      const OpenDialogOptions& options,
      std::function<void(std::optional<std::vector<std::filesystem::path>>)> done) = 0;
  // Nothing when cancelled.
  virtual void save(const SaveDialogOptions& options,
                    std::function<void(std::optional<std::filesystem::path>)> done) = 0;
};

}  // namespace quenvor::desktop
