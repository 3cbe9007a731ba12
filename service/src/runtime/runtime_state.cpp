/*
 * Builds and guards the service's shared runtime state. Each lock wrapper (engine, state, vault,
 * state file) checks a per-thread bit set before it blocks, and aborts the process on a forbidden
 * order. It sets its bit once the mutex is owned and clears it on destruction. Shutdown is a flag
 * with its own mutex and condition variable. load_runtime_state resolves the directory, then loads
 * the configuration, signatures, saved state and vault, builds the scanner, and logs one warning
 * for each configured path that failed validation only because of what is now on disk.
 */
#include "runtime/runtime_state.h"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "quenvor/config.h"
#include "quenvor/file_probe.h"
#include "quenvor/rules.h"
#include "quenvor/safe_file.h"
#include "quenvor/signatures.h"
#include "quenvor/state_dir.h"
#include "quenvor/utf8_text.h"
#include "runtime/runtime_operations.h"

namespace quenvor {
namespace {

// Which blocking locks the calling thread holds (one bit each), to enforce the lock order.
constexpr unsigned kEngineLock = 1;
constexpr unsigned kStateLock = 2;
constexpr unsigned kVaultLock = 4;
constexpr unsigned kStateFileLock = 8;
// thread_local, so each thread sees only the locks it holds itself; another thread's holdings
// never trip a check.
thread_local unsigned held_locks = 0;

[[noreturn]] void lock_order_violation(const char* what) {
  std::fprintf(stderr, "quenvor-service: lock order violated: %s\n", what);
  std::abort();
}

// Runs before the blocking acquire, so a wrong order aborts instead of possibly deadlocking. The
// engine lock must come before the state mutex, and the vault and state-file mutexes must be taken
// alone. Example: holding the state mutex (bit 2) and asking for the engine lock aborts, while
// holding the engine lock (bit 1) and asking for the state mutex passes. Values other than the
// four bits are not checked.
void acquire_check(unsigned lock) {
  switch (lock) {
    case kEngineLock:
      if (held_locks & kStateLock) lock_order_violation("engine lock taken under the state mutex");
      if (held_locks & kVaultLock) lock_order_violation("engine lock taken under the vault mutex");
      if (held_locks & kEngineLock) lock_order_violation("engine lock taken twice");
      break;
    case kStateLock:
      if (held_locks & kVaultLock) lock_order_violation("state mutex taken under the vault mutex");
      if (held_locks & kStateLock) lock_order_violation("state mutex taken twice");
      break;
    case kVaultLock:
      if (held_locks != 0) lock_order_violation("vault mutex taken with another lock held");
      break;
    case kStateFileLock:
      if (held_locks != 0) lock_order_violation("state-file mutex taken with another lock held");
      break;
  }
}

}  // namespace

// Aborts with `where` as the message when the calling thread holds any of the four tracked locks.
void check_no_blocking_lock_held(const char* where) {
  if (held_locks != 0) lock_order_violation(where);
}

RuntimeState::RuntimeState(std::filesystem::path dir, RuntimeData data,
                           std::shared_ptr<const Scanner> engine, QuarantineVault vault,
                           boost::asio::any_io_executor blocking)
    : state_dir(std::move(dir)),
      in_flight(vault.in_flight()),
      data_(std::move(data)),
      engine_(std::move(engine)),
      vault_(std::move(vault)),
      blocking_(std::move(blocking)) {}

// ---- state mutex ----

RuntimeState::DataLock::DataLock(RuntimeState& state) : data_(&state.data_) {
  acquire_check(kStateLock);
  lock_ = std::unique_lock(state.state_mutex_);
  held_locks |= kStateLock;
}

// The destructor body clears the bit before the member unique_lock is destroyed and releases the
// mutex.
RuntimeState::DataLock::~DataLock() { held_locks &= ~unsigned(kStateLock); }

RuntimeState::DataLock RuntimeState::lock_state() { return DataLock(*this); }

// ---- engine lock ----

RuntimeState::EngineReadLock::EngineReadLock(const RuntimeState& state) : engine_(&state.engine_) {
  acquire_check(kEngineLock);
  lock_ = std::shared_lock(state.engine_mutex_);
  held_locks |= kEngineLock;
}

RuntimeState::EngineReadLock::~EngineReadLock() { held_locks &= ~unsigned(kEngineLock); }

RuntimeState::EngineReadLock RuntimeState::read_engine() const { return EngineReadLock(*this); }

// The read lock covers only the pointer copy; the caller's shared_ptr keeps that scanner alive
// after the lock is gone, even across replace_engine.
std::shared_ptr<const Scanner> RuntimeState::engine() const {
  EngineReadLock lock(*this);
  return engine_;
}

void RuntimeState::replace_engine(std::shared_ptr<const Scanner> engine) {
  acquire_check(kEngineLock);
  std::shared_ptr<const Scanner> old;
  {
    std::unique_lock lock(engine_mutex_);
    // The bit is set and cleared by hand around the exclusive lock, so a check made while it is
    // held still sees it.
    held_locks |= kEngineLock;
    old = std::exchange(engine_, std::move(engine));
    held_locks &= ~unsigned(kEngineLock);
  }
  // `old` is released here, outside the lock; running scans may still hold it.
}

// ---- vault mutex ----

RuntimeState::VaultLock::VaultLock(RuntimeState& state) : vault_(&state.vault_) {
  acquire_check(kVaultLock);
  lock_ = std::unique_lock(state.vault_mutex_);
  held_locks |= kVaultLock;
}

// The order check runs even for a try-lock. The bit is set only when the lock was obtained, and
// the destructor clears it only then, so a failed attempt leaves held_locks unchanged.
RuntimeState::VaultLock::VaultLock(RuntimeState& state, std::try_to_lock_t)
    : vault_(&state.vault_) {
  acquire_check(kVaultLock);
  lock_ = std::unique_lock(state.vault_mutex_, std::try_to_lock);
  if (lock_.owns_lock()) held_locks |= kVaultLock;
}

RuntimeState::VaultLock::~VaultLock() {
  if (lock_.owns_lock()) held_locks &= ~unsigned(kVaultLock);
}

RuntimeState::VaultLock RuntimeState::lock_vault() { return VaultLock(*this); }

RuntimeState::VaultLock RuntimeState::try_lock_vault() {
  return VaultLock(*this, std::try_to_lock);
}

// listing_mutex_ is not one of the tracked locks, so this can be called under any of them; the
// optional is returned by value.
std::optional<RuntimeState::VaultListing> RuntimeState::kept_vault_listing() const {
  std::lock_guard lock(listing_mutex_);
  return listing_;
}

void RuntimeState::keep_vault_listing(VaultListing listing) {
  std::lock_guard lock(listing_mutex_);
  listing_ = std::move(listing);
}

// ---- state-file mutex ----

RuntimeState::StateFileLock::StateFileLock(RuntimeState& state) {
  acquire_check(kStateFileLock);
  lock_ = std::unique_lock(state.state_file_mutex_);
  held_locks |= kStateFileLock;
}

RuntimeState::StateFileLock::~StateFileLock() { held_locks &= ~kStateFileLock; }

RuntimeState::StateFileLock RuntimeState::lock_state_file() { return StateFileLock(*this); }

// ---- shutdown ----

void RuntimeState::request_shutdown() {
  {
    // The flag is stored under shutdown_mutex_, so a waiter cannot miss the notify between testing
    // the predicate and starting to sleep.
    std::lock_guard lock(shutdown_mutex_);
    shutting_down.store(true);
  }
  shutdown_wake_.notify_all();
}

// The predicate is tested first, so this returns at once if shutdown was already requested. True
// when shutdown was requested, false when the timeout passed first.
bool RuntimeState::wait_for_shutdown(std::chrono::steady_clock::duration timeout) {
  std::unique_lock lock(shutdown_mutex_);
  return shutdown_wake_.wait_for(lock, timeout, [this] { return shutting_down.load(); });
}

// ---- loading ----

Result<bool> state_file_exists(const std::filesystem::path& path) { return entry_exists(path); }

namespace {

bool has_parent_reference(const std::filesystem::path& path) {
  for (const auto& part : path) {
    if (part == "..") return true;
  }
  return false;
}

// Matches exactly or after lexical normalisation, e.g. "/a/./b" matches "/a/b".
bool lists_path(const std::vector<std::filesystem::path>& list, const std::filesystem::path& path) {
  for (const auto& entry : list) {
    if (entry == path || entry.lexically_normal() == path.lexically_normal()) return true;
  }
  return false;
}

// The configured paths that fail validation only because of what is (no longer) on disk: a
// watch folder or exclusion that is now a link, or an exclusion that is gone (a missing
// watch folder is valid anyway).
std::vector<std::filesystem::path> vanished_or_linked_paths(const Config& config) {
  std::vector<std::filesystem::path> found;
  auto check = [&](const std::filesystem::path& path, bool is_exclusion) {
    // Relative paths and paths with a ".." component are never reported; only absolute paths
    // without ".." are probed.
    if (!path.is_absolute() || has_parent_reference(path)) return;
    auto entry = probe_entry(path);
    // A link is reported whether it is a watch folder or an exclusion. A missing entry is reported
    // only for an exclusion that is not also a watch path, and any other probe error reports
    // nothing.
    if (entry) {
      if (entry->kind == EntryKind::Symlink) found.push_back(path);
    } else if (is_not_found_errno(entry.error().os_error()) && is_exclusion &&
               !lists_path(config.watch_paths, path)) {
      found.push_back(path);
    }
  };
  for (const auto& path : config.watch_paths) check(path, false);
  for (const auto& path : config.exclusions) check(path, true);
  return found;
}

// Keeps the order of `list` and drops every entry exactly equal to one in `drop`, duplicates
// included.
std::vector<std::filesystem::path> without(const std::vector<std::filesystem::path>& list,
                                           const std::vector<std::filesystem::path>& drop) {
  std::vector<std::filesystem::path> kept;
  for (const auto& path : list) {
    bool dropped = false;
    for (const auto& d : drop) dropped = dropped || d == path;
    if (!dropped) kept.push_back(path);
  }
  return kept;
}

struct LoadedConfig {
  Config config;
  std::vector<std::filesystem::path> ignored_paths;
};

// With no file, the defaults are validated and used. A saved configuration that fails validation
// is accepted only when removing the suspect paths makes it valid.
Result<LoadedConfig> load_config(const std::filesystem::path& state_dir) {
  auto read = read_optional_json_file<Config>(state_dir / kConfigFileName);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read) {
    Config config = default_config();
    if (auto valid = validate_config(config); !valid) return std::unexpected(valid.error());
    return LoadedConfig{std::move(config), {}};
  }
  Config& config = **read;
  auto valid = validate_config(config);
  if (valid) return LoadedConfig{std::move(config), {}};

  // Saved once as valid; a folder deleted or replaced by a link since then must not keep the
  // service from ever starting again (and the desktop program from repairing the settings).
  auto suspects = vanished_or_linked_paths(config);
  if (suspects.empty()) return std::unexpected(valid.error());
  // The probe copy only tests validity. The configuration returned still holds the suspect paths,
  // which the caller only logs.
  Config probe = config;
  probe.watch_paths = without(probe.watch_paths, suspects);
  probe.exclusions = without(probe.exclusions, suspects);
  // Still invalid without the suspects, so something else is wrong; the original validation error
  // is returned.
  if (!validate_config(probe)) return std::unexpected(valid.error());
  return LoadedConfig{std::move(config), std::move(suspects)};
}

// Without a cached envelope the built-in database is parsed. A cache present without a configured
// key is an error rather than a fall back to the built-in database.
Result<SignatureDatabase> load_signatures(const std::filesystem::path& state_dir,
                                          const Config& config) {
  auto envelope = read_optional_json_file<SignedEnvelope>(signature_cache_path(state_dir));
  if (!envelope) return std::unexpected(std::move(envelope.error()));
  if (!*envelope) return parse_signature_database(kDefaultSignatureDatabase);
  if (!config.update_public_key)
    return fail("Cached signatures require the configured trusted key");
  return verify_signed_update(**envelope, *config.update_public_key, 0);
}

// A missing state file gives an empty Saved rather than an error.
Result<Saved> load_saved(const std::filesystem::path& state_dir) {
  auto saved = read_optional_json_file<Saved>(state_dir / kStateFileName);
  if (!saved) return std::unexpected(std::move(saved.error()));
  if (!*saved) return Saved{};
  return std::move(**saved);
}

}  // namespace

// The configuration loads before the signatures because verifying a cached envelope needs its key.
// The first failing step's error is returned and no state is built.
Result<std::shared_ptr<RuntimeState>> load_runtime_state(const std::filesystem::path& dir,
                                                         boost::asio::any_io_executor blocking) {
  auto canonical = canonical_path(dir);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  std::filesystem::path state_dir = std::move(*canonical);

  auto config = load_config(state_dir);
  if (!config) return std::unexpected(std::move(config.error()));
  auto database = load_signatures(state_dir, config->config);
  if (!database) return std::unexpected(std::move(database.error()));
  auto saved = load_saved(state_dir);
  if (!saved) return std::unexpected(std::move(saved.error()));
  auto vault = open_vault(state_dir);
  if (!vault) return std::unexpected(std::move(vault.error()));
  auto scanner = build_scanner(std::move(*database), kBuiltinRuleSource);
  if (!scanner) return std::unexpected(std::move(scanner.error()));

  RuntimeData data;
  data.config = std::move(config->config);
  data.threats = std::move(saved->threats);
  data.history = std::move(saved->history);
  data.scanned_total = saved->scanned_total;
  // Monitoring status is not taken from the saved file; each start begins from the default.
  data.monitoring = default_monitoring_status();
  auto state = std::make_shared<RuntimeState>(std::move(state_dir), std::move(data),
                                              std::make_shared<const Scanner>(std::move(*scanner)),
                                              std::move(*vault), std::move(blocking));
  // Logged only after the state exists, since log_activity writes into a RuntimeState. lossy_utf8
  // keeps a name that is not UTF-8 printable.
  for (const auto& path : config->ignored_paths) {
    log_activity(*state, "warning",
                 "A folder in your settings is missing or has become a link and is ignored: " +
                     lossy_utf8(path.native()) + ". Review your settings.");
  }
  return state;
}

}  // namespace quenvor
