// Counts the opens of the folders of a tree and of the files in them, by any process, from its
// construction on: one IN_OPEN watch per folder. (A folder's open is reported twice, by its own
// watch and by its parent's; only none or some matters to the tests.)
#pragma once

#include <cstddef>
#include <filesystem>
#include <set>
#include <string>
#include <utility>

namespace quenvor::e2e {

class TreeOpens {
 public:
  explicit TreeOpens(const std::filesystem::path& root);
  ~TreeOpens();
  TreeOpens(const TreeOpens&) = delete;
  TreeOpens& operator=(const TreeOpens&) = delete;

  std::size_t folders_opened();
  std::size_t files_opened();
  // How many different files have been opened (an open that follows an unread open of the same
  // file is merged into it by the system, so files_opened may count one where there were two).
  std::size_t distinct_files_opened();

 private:
  void watch(const std::filesystem::path& folder);
  void drain();

  int fd_;
  std::size_t folders_ = 0;
  std::size_t files_ = 0;
  std::set<std::pair<int, std::string>> opened_;  // (folder's watch, name)
};

}  // namespace quenvor::e2e
