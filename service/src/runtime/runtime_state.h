// The worker's one shared state object and how it is built.
//
// RuntimeState holds a mutex over RuntimeData (configuration, threats, history, activity,
// current scan, monitor fields), a read-write lock over the detection engine, a mutex over the
// quarantine vault, a mutex that orders the writes of state.json, and a few atomics. It is
// shared by shared_ptr among every task of the worker and never copied.
//
// Lock order, checked on every acquisition (a violation aborts the process, since it could
// deadlock at any later moment):
//   - action_lock (asynchronous) is outermost: never requested while a blocking lock is held;
//   - the state-file mutex before the state mutex, and with no other blocking lock held;
//   - the engine read lock before the state mutex, never the other way round;
//   - the vault mutex alone, never together with the engine lock or the state mutex.
// A task that throws while it holds a lock ends the process (blocking-pool and runtime
// threads do not catch), so no later holder ever reads half-written state.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "quenvor/async_mutex.h"
#include "quenvor/error.h"
#include "quenvor/in_flight_files.h"
#include "quenvor/records.h"
#include "quenvor/scanner.h"
#include "quenvor/vault.h"

namespace quenvor {

// Lists are cut to these sizes after each insertion at the front.
inline constexpr std::size_t kMaxThreats = 500;
inline constexpr std::size_t kMaxActivity = 100;
inline constexpr std::size_t kMaxHistory = 100;

// Counters the file monitor's callbacks raise without touching the rest of the state. They
// start at 0 and only ever grow by one (fetch_add); readers remember the last value they
// acted on and compare.
struct MonitorSignals {
  std::atomic<std::uint64_t> dropped_events{0};      // changes lost; published in the status
  std::atomic<std::uint64_t> reconcile_requests{0};  // a reconciliation pass is wanted
  std::atomic<std::uint64_t> rewatch_requests{0};    // the native watcher must be rebuilt
};

// The control word of the running scan (runtime/scan_runner.h).
struct ScanControl;

// Everything mutable of the worker; only read or written with the state mutex held.
struct RuntimeData {
  Config config;
  std::vector<Threat> threats;           // newest first, at most kMaxThreats after an insertion
  std::vector<ScanProgress> history;     // newest first, at most kMaxHistory after an insertion
  std::uint64_t scanned_total = 0;       // one per recorded scan outcome
  std::optional<ScanProgress> scan;      // running scan, or the last one this worker ran
  std::shared_ptr<ScanControl> control;  // present exactly while a scan job runs (scan_runner.h)
  std::vector<Activity> activity;        // newest first, at most kMaxActivity
  // Written by the file monitor's watcher thread, together: its error, roots and whether it
  // watches, and the configuration generation they answer (read at the start of its pass).
  std::optional<std::string> watcher_error;
  MonitoringStatus monitoring;
  std::vector<std::filesystem::path> watched_roots;
  bool watcher_active = false;
  std::uint64_t watcher_generation = 0;
  std::uint64_t process_count = 0;
  std::uint64_t network_received = 0;
  std::uint64_t network_transmitted = 0;
  std::optional<std::uint64_t> established_connections;
};

struct RuntimeState {
 public:
  // Normally built by load_runtime_state. `blocking` is the executor of the blocking pool
  // (scan jobs, status snapshots, vault tasks); the pool must outlive every task posted to it.
  RuntimeState(std::filesystem::path state_dir, RuntimeData data,
               std::shared_ptr<const Scanner> engine, QuarantineVault vault,
               boost::asio::any_io_executor blocking);
  RuntimeState(const RuntimeState&) = delete;
  RuntimeState& operator=(const RuntimeState&) = delete;

  // The canonical state directory; every state file is named relative to it.
  const std::filesystem::path state_dir;
  // Shared separately so that a native watch callback can hold the counters alone.
  const std::shared_ptr<MonitorSignals> signals = std::make_shared<MonitorSignals>();
  // The vault's registry of the files quarantine and restore hold at this moment, shared so
  // that the scan walk and the monitor read it without the vault mutex.
  const std::shared_ptr<const InFlightFiles> in_flight;
  // Raised by one after every stored configuration; never lowered.
  std::atomic<std::uint64_t> config_generation{0};
  // Set once when the worker is told to stop; never cleared. Set it through
  // request_shutdown, which also wakes the threads that sleep in wait_for_shutdown.
  std::atomic<bool> shutting_down{false};
  // Serialises actions and the scheduler's work; held across awaits; outermost lock.
  AsyncMutex action_lock;

  const boost::asio::any_io_executor& blocking_executor() const { return blocking_; }

  // ---- shutdown ----
  // Sets shutting_down and wakes every thread waiting in wait_for_shutdown. Any thread.
  void request_shutdown();
  // Sleeps up to `timeout`, ending early once request_shutdown is called; true when
  // shutting_down is set. Loops that must notice the flag sleep here rather than in short
  // steps, so an idle worker does not wake up for nothing.
  bool wait_for_shutdown(std::chrono::steady_clock::duration timeout);

  // ---- the state mutex ----
  class DataLock {
   public:
    RuntimeData& operator*() const { return *data_; }
    RuntimeData* operator->() const { return data_; }
    ~DataLock();
    DataLock(DataLock&&) = delete;

   private:
    friend struct RuntimeState;
    explicit DataLock(RuntimeState& state);
    std::unique_lock<std::mutex> lock_;
    RuntimeData* data_;
  };
  // Holds the state mutex until the returned object goes away. Keep it short.
  DataLock lock_state();

  // ---- the engine lock ----
  // A new reference to the current engine; the read lock is held only for the copy.
  std::shared_ptr<const Scanner> engine() const;
  // Holds the engine read lock while the caller reads the engine and then, if it needs to,
  // takes the state mutex (the status snapshot).
  class EngineReadLock {
   public:
    const Scanner& operator*() const { return **engine_; }
    const Scanner* operator->() const { return engine_->get(); }
    ~EngineReadLock();
    EngineReadLock(EngineReadLock&&) = delete;

   private:
    friend struct RuntimeState;
    explicit EngineReadLock(const RuntimeState& state);
    std::shared_lock<std::shared_mutex> lock_;
    const std::shared_ptr<const Scanner>* engine_;
  };
  EngineReadLock read_engine() const;
  // Replaces the engine whole under the write lock. Scans that hold the old one keep it.
  void replace_engine(std::shared_ptr<const Scanner> engine);

  // ---- the vault mutex ----
  class VaultLock {
   public:
    const QuarantineVault& operator*() const { return *vault_; }
    const QuarantineVault* operator->() const { return vault_; }
    ~VaultLock();
    VaultLock(VaultLock&&) = delete;

    // False only for a try_lock_vault that found the vault busy (then nothing else is valid).
    bool owns_lock() const { return lock_.owns_lock(); }

   private:
    friend struct RuntimeState;
    explicit VaultLock(RuntimeState& state);
    VaultLock(RuntimeState& state, std::try_to_lock_t);
    std::unique_lock<std::mutex> lock_;
    const QuarantineVault* vault_;
  };
  // For one whole quarantine, restore, delete or listing; never with another blocking lock.
  VaultLock lock_vault();
  // The same without waiting: owns_lock() is false while another holds the vault.
  VaultLock try_lock_vault();

  // The vault's listing (or its error) as the status or a vault task last read it, kept for the
  // statuses asked for while a vault operation holds the vault (a large quarantine takes
  // seconds), so that a status never waits behind one. Nothing before the first listing. Its
  // mutex is a leaf, held only to copy or replace the listing.
  using VaultListing = Result<std::vector<QuarantineEntry>>;
  std::optional<VaultListing> kept_vault_listing() const;
  void keep_vault_listing(VaultListing listing);

  // ---- the state-file mutex ----
  class StateFileLock {
   public:
    ~StateFileLock();
    StateFileLock(StateFileLock&&) = delete;

   private:
    friend struct RuntimeState;
    explicit StateFileLock(RuntimeState& state);
    std::unique_lock<std::mutex> lock_;
  };
  // Orders the writes of state.json: a writer takes it, then copies the lists under the state
  // mutex, releases that and writes; so the file written last holds the latest copy.
  StateFileLock lock_state_file();

 private:
  mutable std::mutex state_mutex_;
  RuntimeData data_;
  mutable std::shared_mutex engine_mutex_;
  std::shared_ptr<const Scanner> engine_;
  std::mutex vault_mutex_;
  QuarantineVault vault_;
  mutable std::mutex listing_mutex_;
  std::optional<VaultListing> listing_;
  std::mutex state_file_mutex_;
  boost::asio::any_io_executor blocking_;
  std::mutex shutdown_mutex_;
  std::condition_variable shutdown_wake_;
};

// Aborts the process when the calling thread holds the state mutex, the engine lock, the
// vault mutex or the state-file mutex: call it before waiting for action_lock.
void check_no_blocking_lock_held(const char* where);

// Builds the worker's state from the state directory, in this order; the first failure is
// the error and nothing is written. A state file that exists but cannot be looked at, opened,
// read or parsed fails with "Could not read {its full path}: {reader's text}" (the system's
// error number kept); validation and verification keep their own texts:
//   1. the directory's canonical form (realpath);
//   2. config.json, or default_config() when the file does not exist; either is validated.
//      A saved file whose only faults are watch folders or exclusions that have gone missing
//      or become links since it was saved still loads as it is: the activity log then starts
//      with one warning per such path (the paths match nothing; saving validates fully);
//   3. signatures.signed.json, verified under the configured trusted key ("Cached signatures
//      require the configured trusted key" without one), or the built-in database when the
//      file does not exist;
//   4. state.json, or an empty Saved when the file does not exist; lists taken as stored;
//   5. the quarantine vault; 6. the engine from the database and the built-in rules.
// "Does not exist" means ENOENT or ENOTDIR only: any other failure to look at a file (an
// unreadable state.json, EIO) stops the start, so a later save can never overwrite saved data
// that merely could not be read, and a cache that cannot be read never silently gives way to
// the built-in database.
Result<std::shared_ptr<RuntimeState>> load_runtime_state(const std::filesystem::path& dir,
                                                         boost::asio::any_io_executor blocking);

// Whether something exists at the path, without following a link there: false only for
// ENOENT and ENOTDIR; any other failure is the system's error.
Result<bool> state_file_exists(const std::filesystem::path& path);

}  // namespace quenvor
