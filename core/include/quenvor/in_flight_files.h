// The files the service has made and holds at this moment in folders that are not its own:
// the staged file of a quarantine (".quenvor-hold-<id>/sample.hold") and a restore's
// temporary file (".quenvor-restore-<uuid>.tmp"). The scan walk and the file monitor leave
// exactly these alone, so the service never reports a file of its own as a threat; a user's
// file or folder that merely bears such a name is scanned like any other.
//
// An entry is the identity (device, inode) of the folder that holds the file and the file's
// exact name, never a path text: a walk may reach the file through a linked folder, while the
// vault names it by its canonical path.
//
// Why a check before an open is enough: a file is registered before it exists under its name
// and stays registered until it is gone from that name. Whoever scans learns of a path from
// the file system (a folder listing, a change event), so by then the entry exists, and a path
// that holds() no longer answers for has no file of ours behind it. Checking holds() before
// opening a path therefore never scans a file of ours, whatever the timing.
//
// Thread safety: every member may be called from any thread at once. While nothing is
// registered, holds() takes no lock and makes no system call.
//
// Errors: none. A folder that cannot be looked at holds nothing of ours.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "quenvor/file_probe.h"

namespace quenvor {

class InFlightFiles {
 public:
  // One registered file; the entry goes when the registration is dropped. Moves only.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();
    // Ends the registration now (once the file has gone from its name, or another entry may
    // take that name); later calls do nothing.
    void release();

   private:
    friend class InFlightFiles;
    Registration(InFlightFiles* registry, std::uint64_t id) : registry_(registry), id_(id) {}
    InFlightFiles* registry_ = nullptr;
    std::uint64_t id_ = 0;
  };

  InFlightFiles() = default;
  InFlightFiles(const InFlightFiles&) = delete;
  InFlightFiles& operator=(const InFlightFiles&) = delete;

  // Registers the file `name` in `folder` until the result is released or dropped. Call it
  // before the file is created or moved there; end it as soon as the file has gone from there,
  // since from then on anything made at that name, or in a new folder that the file system
  // gives the same identity, is not ours. The registry must outlive the registration.
  [[nodiscard]] Registration add(FileIdentity folder, std::string name);

  // Whether `path` names a registered file: its last name is registered, and its parent
  // folder (links followed) is the registered folder.
  bool holds(const std::filesystem::path& path) const;

  // Nothing is registered.
  bool empty() const { return count_.load() == 0; }

 private:
  struct Entry {
    std::uint64_t id;
    FileIdentity folder;
    std::string name;
  };
  void remove(std::uint64_t id);

  std::atomic<std::size_t> count_{0};
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  std::uint64_t next_id_ = 1;
};

}  // namespace quenvor
