/*
 * Tracks files in flight by folder identity and file name, using RAII registrations. add records
 * an entry under the mutex and returns a Registration, whose destruction or move-assignment
 * removes that entry by id. holds reports whether a path names a registered file. It reads an
 * atomic count to skip locking when nothing is registered, and resolves the path's folder only
 * when the file name matches an entry.
 */
#include "quenvor/in_flight_files.h"

#include <algorithm>
#include <utility>

#include "quenvor/file_probe.h"
#include "quenvor/path_text.h"

namespace quenvor {

// The moved-from registration gets a null registry, so only the new one removes the entry.
InFlightFiles::Registration::Registration(Registration&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)), id_(other.id_) {}

InFlightFiles::Registration& InFlightFiles::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    // The entry this registration already held is removed before the other's is taken over.
    release();
    registry_ = std::exchange(other.registry_, nullptr);
    id_ = other.id_;
  }
  return *this;
}

InFlightFiles::Registration::~Registration() { release(); }

void InFlightFiles::Registration::release() {
  // The registry pointer is cleared before remove is called, so a second release does nothing.
  if (registry_ != nullptr) std::exchange(registry_, nullptr)->remove(id_);
}

InFlightFiles::Registration InFlightFiles::add(FileIdentity folder, std::string name) {
  std::lock_guard lock(mutex_);
  // Ids come from an increasing counter, so two registrations for the same folder and name stay
  // separate entries, and removing one leaves the other.
  const std::uint64_t id = next_id_++;
  entries_.push_back({id, folder, std::move(name)});
  // The count mirrors entries_.size() after every change so that holds can read it without the
  // lock.
  count_.store(entries_.size());
  return Registration(this, id);
}

void InFlightFiles::remove(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [id](const Entry& e) { return e.id == id; });
  count_.store(entries_.size());
}

bool InFlightFiles::holds(const std::filesystem::path& path) const {
  // Fast path without the lock. A registration added just after this load is not seen by this
  // call.
  if (count_.load() == 0) return false;
  const auto parts = path_text::components(path.native());
  const auto name = path_text::file_name(parts);
  if (!name) return false;
  // Matching folders are copied out so the lock is not held during the file system lookup below.
  std::vector<FileIdentity> folders;
  {
    std::lock_guard lock(mutex_);
    for (const auto& e : entries_) {
      if (e.name == *name) folders.push_back(e.folder);
    }
  }
  if (folders.empty()) return false;
  // Only a registered name costs a look at its folder.
  std::string parent = path_text::join(parts, 0, parts.size() - 1);
  // A bare name such as "a.txt" has no parent part and is looked up in the current folder.
  if (parent.empty()) parent = ".";
  // Links are followed, so a path through a link to the registered folder still matches. A folder
  // that cannot be resolved counts as not held.
  auto folder = identity_following_links(parent);
  if (!folder) return false;
  return std::ranges::find(folders, *folder) != folders.end();
}

}  // namespace quenvor
