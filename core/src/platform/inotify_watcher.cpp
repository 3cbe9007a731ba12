// inotify behind the watch facility. Each watched root has its own inotify instance with one
// watch per folder; folders that appear later (created or moved in) get their watches as their
// events arrive, and the files already inside them are reported, since they may have been
// written before the watch existed.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>

#include "platform/sys_path.h"
#include "quenvor/path_text.h"
#include "quenvor/watch_facility.h"

namespace quenvor {
namespace {

namespace fs = std::filesystem;

// IN_ONLYDIR makes adding a watch fail when the path is no longer a folder, and IN_DONT_FOLLOW
// keeps a link from being followed. IN_EXCL_UNLINK stops events for children that were unlinked
// but are still open.
constexpr std::uint32_t kFolderMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE |
                                      IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                      IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

// The caller names the root.
Error watch_limit_error() {
  return Error::from_errno(ENOSPC).context(
      "the inotify watch limit is reached (raise the sysctl fs.inotify.max_user_watches)");
}

// One watched root: its inotify instance and the folder of each watch.
struct Instance {
  int fd = -1;
  fs::path root;
  int root_wd = -1;
  bool failed = false;  // reading failed; no longer polled
  // Maps each watch descriptor to the folder its event names are relative to. An entry leaves the
  // map when its folder is forgotten or when the kernel sends IN_IGNORED for it.
  std::unordered_map<int, fs::path> folders;
};

class InotifyWatcher final : public NativeWatcher {
 public:
  // Takes ownership of wake_fd, which the destructor closes.
  InotifyWatcher(WatchHandler handler, int wake_fd)
      : handler_(std::move(handler)), wake_fd_(wake_fd) {}

  // Sets stop_ and wakes the thread out of poll, then joins it before closing the inotify
  // descriptors it may still be reading.
  ~InotifyWatcher() override {
    stop_ = true;
    wake();
    if (thread_.joinable()) thread_.join();
    for (auto& instance : instances_) ::close(instance.fd);
    ::close(wake_fd_);
  }

  Status start() {
    // std::thread reports a failure to start as std::system_error, whose code becomes the returned
    // error.
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      return fail(
          Error::from_errno(e.code().value()).context("Cannot start the file watcher thread"));
    }
    return {};
  }

  // The instance is built and its whole tree watched before it is shared, so on any failure its
  // descriptor is closed and nothing is added. Only then is it appended under mutex_, and the
  // thread is woken so that its next poll includes the new descriptor.
  Status watch_recursive(const fs::path& root) override {
    Instance instance;
    instance.fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (instance.fd < 0) {
      int err = errno;
      if (err == EMFILE) {
        return fail(Error::from_errno(err).context(
            "too many inotify instances (raise the sysctl fs.inotify.max_user_instances)"));
      }
      return fail(Error::from_errno(err));
    }
    instance.root = root;
    auto c_root = platform::sys_path(root);
    if (!c_root) {
      ::close(instance.fd);
      return fail(c_root.error());
    }
    int wd = ::inotify_add_watch(instance.fd, *c_root, kFolderMask);
    if (wd < 0) {
      int err = errno;
      ::close(instance.fd);
      if (err == ENOSPC) return fail(watch_limit_error());
      return fail(Error::from_errno(err));
    }
    instance.root_wd = wd;
    instance.folders.emplace(wd, root);
    // seen holds the device and inode pairs of folders already listed, so a folder reachable
    // twice, such as through a bind mount, is walked only once.
    std::set<std::pair<dev_t, ino_t>> seen;
    if (auto added = add_subtree(instance, root, nullptr, seen); !added) {
      ::close(instance.fd);
      return fail(added.error());
    }
    {
      std::lock_guard lock(mutex_);
      instances_.push_back(std::move(instance));
    }
    wake();
    return {};
  }

 private:
  void wake() {
    std::uint64_t one = 1;
    // Adding one makes the eventfd readable and wakes poll; a failed write is ignored.
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  }

  // Watches every folder below `folder` (whose own watch exists) and, when `found` is given,
  // lists the files met on the way. Folders that vanish or cannot be read are left out; only
  // running out of watches fails.
  Status add_subtree(Instance& instance, const fs::path& folder, std::vector<fs::path>* found,
                     std::set<std::pair<dev_t, ino_t>>& seen) {
    // A folder that is gone, unreadable or replaced by a link gives up here and still counts as
    // success.
    int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir_fd < 0) return {};
    struct stat st {};
    if (::fstat(dir_fd, &st) != 0 || !seen.emplace(st.st_dev, st.st_ino).second) {
      ::close(dir_fd);
      return {};
    }
    DIR* dir = ::fdopendir(dir_fd);
    if (dir == nullptr) {
      ::close(dir_fd);
      return {};
    }
    std::vector<fs::path> subfolders;
    while (dirent* entry = ::readdir(dir)) {
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      unsigned char type = entry->d_type;
      // DT_UNKNOWN needs an fstatat that does not follow links. Anything that is neither a folder
      // nor a link is taken as a file.
      if (type == DT_UNKNOWN) {
        struct stat est {};
        if (::fstatat(::dirfd(dir), entry->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(est.st_mode) ? DT_DIR : S_ISLNK(est.st_mode) ? DT_LNK : DT_REG;
      }
      if (type == DT_DIR) {
        subfolders.push_back(folder / entry->d_name);
      } else if (found != nullptr && type != DT_LNK) {
        found->push_back(folder / entry->d_name);
      }
    }
    ::closedir(dir);
    // Sub-folders are watched only after the stream is closed, so the recursion holds just one
    // directory stream open at a time.
    for (const auto& sub : subfolders) {
      int wd = ::inotify_add_watch(instance.fd, sub.c_str(), kFolderMask);
      if (wd < 0) {
        // Only ENOSPC ends the walk, passing up through every level; any other failure skips just
        // that folder.
        if (errno == ENOSPC) return fail(watch_limit_error());
        continue;  // vanished, replaced by a link, or not readable
      }
      // Uses assignment rather than emplace because the kernel hands back the same descriptor when
      // an inode is already watched.
      instance.folders[wd] = sub;
      if (auto added = add_subtree(instance, sub, found, seen); !added) return added;
    }
    return {};
  }

  void forget_subtree(Instance& instance, const fs::path& folder) {
    for (auto it = instance.folders.begin(); it != instance.folders.end();) {
      // Uses component prefixes, so the moved folder and everything below it lose their watches,
      // while the root's watch is always kept. The IN_IGNORED events the kernel later sends for
      // the removed watches find no entry and are dropped.
      if (it->first != instance.root_wd && path_text::is_within(it->second, folder)) {
        ::inotify_rm_watch(instance.fd, it->first);
        it = instance.folders.erase(it);
      } else {
        ++it;
      }
    }
  }

  static ChangeEvent event_of(ChangeKind kind, ModifyKind modify, fs::path path) {
    ChangeEvent event;
    event.kind = kind;
    event.modify = modify;
    event.paths.push_back(std::move(path));
    return event;
  }

  // A folder that appeared: watch it and everything below, then report it and the files found.
  void adopt_folder(Instance& instance, const fs::path& path, ChangeEvent event,
                    std::vector<WatchDelivery>& out) {
    std::vector<fs::path> files;
    Status status;
    // Reports the folder event first, then one Create event per file already inside, then a
    // watch-limit error if one occurred. If the watch could not be added for any other reason, the
    // folder is reported with no files.
    int wd = ::inotify_add_watch(instance.fd, path.c_str(), kFolderMask);
    if (wd >= 0) {
      instance.folders[wd] = path;
      std::set<std::pair<dev_t, ino_t>> seen;
      status = add_subtree(instance, path, &files, seen);
    } else if (errno == ENOSPC) {
      status = fail(watch_limit_error());
    }
    out.emplace_back(std::move(event));
    for (auto& file : files)
      out.emplace_back(event_of(ChangeKind::Create, ModifyKind::Any, std::move(file)));
    if (!status) out.emplace_back(std::unexpected(status.error()));
  }

  void translate(Instance& instance, const inotify_event& ev, std::vector<WatchDelivery>& out) {
    // On queue overflow the event's descriptor is -1 and events were lost, so one event asks the
    // consumer to rescan instead.
    if (ev.mask & IN_Q_OVERFLOW) {
      ChangeEvent event;
      event.kind = ChangeKind::Other;
      event.rescan = true;
      out.emplace_back(std::move(event));
      return;
    }
    auto folder_it = instance.folders.find(ev.wd);
    if (folder_it == instance.folders.end()) return;  // a watch already given up
    const bool is_root = ev.wd == instance.root_wd;
    // IN_IGNORED means the kernel removed the watch, because the folder was deleted or unmounted
    // or rm_watch was called, so its mapping goes too.
    if (ev.mask & IN_IGNORED) {
      instance.folders.erase(folder_it);
      return;
    }
    if (ev.len == 0 || ev.name[0] == '\0') {
      // Events about a watched folder itself: only the root's own removal, move or unmount
      // matter; a sub-folder's are reported through its parent.
      if (!is_root) return;
      // The kernel delivers IN_UNMOUNT without it being requested in the mask.
      if (ev.mask & (IN_DELETE_SELF | IN_UNMOUNT)) {
        out.emplace_back(event_of(ChangeKind::Remove, ModifyKind::Any, instance.root));
      } else if (ev.mask & IN_MOVE_SELF) {
        out.emplace_back(event_of(ChangeKind::Modify, ModifyKind::Name, instance.root));
      }
      return;
    }
    fs::path path = folder_it->second / ev.name;
    const bool is_dir = (ev.mask & IN_ISDIR) != 0;
    // Flags are tested in this order and only the first match is reported, so an event carrying
    // both IN_MODIFY and IN_ATTRIB counts as a data change.
    if (ev.mask & IN_CREATE) {
      if (is_dir) {
        adopt_folder(instance, path, event_of(ChangeKind::Create, ModifyKind::Any, path), out);
      } else {
        out.emplace_back(event_of(ChangeKind::Create, ModifyKind::Any, std::move(path)));
      }
    } else if (ev.mask & IN_MOVED_TO) {
      if (is_dir) {
        // A folder moved in is watched together with everything below it, since its files were
        // written before any watch existed here.
        adopt_folder(instance, path, event_of(ChangeKind::Modify, ModifyKind::Name, path), out);
      } else {
        out.emplace_back(event_of(ChangeKind::Modify, ModifyKind::Name, std::move(path)));
      }
    } else if (ev.mask & IN_MOVED_FROM) {
      // A folder moved out may now lie outside the root, so its watches are dropped. If it only
      // moved within the root, the matching IN_MOVED_TO adopts it again.
      if (is_dir) forget_subtree(instance, path);
      out.emplace_back(event_of(ChangeKind::Modify, ModifyKind::Name, std::move(path)));
    } else if (ev.mask & IN_DELETE) {
      out.emplace_back(event_of(ChangeKind::Remove, ModifyKind::Any, std::move(path)));
    } else if (ev.mask & (IN_MODIFY | IN_CLOSE_WRITE)) {
      out.emplace_back(event_of(ChangeKind::Modify, ModifyKind::Data, std::move(path)));
    } else if (ev.mask & IN_ATTRIB) {
      out.emplace_back(event_of(ChangeKind::Modify, ModifyKind::Metadata, std::move(path)));
    }
  }

  // One buffer's worth per wake-up, delivered before the next read, so a flood of events
  // never piles up here (the kernel's queue holds the rest, or reports its overflow).
  void read_instance(Instance& instance, std::vector<WatchDelivery>& out) {
    // inotify reads return whole events only, and the alignment lets the casts below read their
    // headers directly.
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      ssize_t n = ::read(instance.fd, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        // The descriptor is non-blocking, so EAGAIN means the queue is empty.
        if (errno == EAGAIN) return;
        // A failed instance gets -1 in the poll set, which poll skips, so it is never read again.
        instance.failed = true;
        out.emplace_back(std::unexpected(Error::from_errno(errno).context(
            "Reading file change events for " + instance.root.string() + " failed")));
        return;
      }
      if (n == 0) return;
      for (ssize_t offset = 0; offset < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buffer + offset);
        translate(instance, *ev, out);
        // Each record is its header plus len bytes of padded name.
        offset += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
      // Reads only one buffer per wake-up; poll reports the descriptor again while data remains.
      return;
    }
  }

  void run() {
    std::vector<pollfd> fds;
    std::vector<WatchDelivery> deliveries;
    while (!stop_) {
      fds.clear();
      // The poll set is rebuilt every round under mutex_. Slot 0 is the wake eventfd and slot i is
      // instance i-1, which stays true because instances are only ever appended.
      fds.push_back({wake_fd_, POLLIN, 0});
      {
        std::lock_guard lock(mutex_);
        for (const auto& instance : instances_) {
          fds.push_back({instance.failed ? -1 : instance.fd, POLLIN, 0});
        }
      }
      // Has no timeout, so the thread sleeps until an event or a wake. Any poll failure other than
      // EINTR is reported once and ends the thread.
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        handler_(std::unexpected(
            Error::from_errno(errno).context("Waiting for file change events failed")));
        return;
      }
      if (fds[0].revents & POLLIN) {
        std::uint64_t count = 0;
        // Reading the eventfd resets its counter so the next poll does not return at once.
        [[maybe_unused]] auto n = ::read(wake_fd_, &count, sizeof count);
      }
      if (stop_) return;
      {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 1; i < fds.size() && i - 1 < instances_.size(); ++i) {
          // Any nonzero revents, including an error flag, leads to a read, which reports a failure
          // through the handler.
          if (fds[i].revents != 0) read_instance(instances_[i - 1], deliveries);
        }
      }
      // The handler is called after mutex_ is released, so it may call watch_recursive without
      // deadlocking.
      for (auto& delivery : deliveries) handler_(std::move(delivery));
      deliveries.clear();
    }
  }

  WatchHandler handler_;
  int wake_fd_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Instance> instances_;
  std::thread thread_;
};

class InotifyFacility final : public WatchFacility {
 public:
  Result<std::unique_ptr<NativeWatcher>> create_watcher(WatchHandler handler) override {
    int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0)
      return fail(Error::from_errno(errno).context("Cannot create the file watcher"));
    auto watcher = std::make_unique<InotifyWatcher>(std::move(handler), wake_fd);
    // If the thread cannot start, the watcher is destroyed here and its destructor closes wake_fd.
    if (auto started = watcher->start(); !started) return fail(started.error());
    return std::unique_ptr<NativeWatcher>(std::move(watcher));
  }
};

}  // namespace

std::shared_ptr<WatchFacility> make_inotify_facility() {
  return std::make_shared<InotifyFacility>();
}

}  // namespace quenvor
