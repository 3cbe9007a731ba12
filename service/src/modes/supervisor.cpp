/*
 * Supervises one worker process per state directory. run_supervisor takes supervisor.lock and
 * installs an interrupt watch, then hands both to a Supervisor. Supervisor::run writes a
 * "starting" status and loops once per tick. Each tick reaps the worker, schedules a back-off
 * restart after an abnormal exit, and starts a worker only while service.lock is free. It also
 * rewrites supervisor.json about once a second. A stop request carrying this run's id, or an
 * interrupt, leads to stop_sequence, which asks the worker to shut down, waits, and terminates it
 * if needed. A worker exiting with success goes straight to final_stop.
 */
#include "modes/supervisor.h"

#include <algorithm>
#include <limits>
#include <thread>
#include <utility>

#include "modes/interrupt_watch.h"
#include "modes/lock_files.h"
#include "modes/logging.h"
#include "quenvor/datetime.h"
#include "quenvor/process.h"
#include "quenvor/records.h"
#include "quenvor/safe_file.h"
#include "quenvor/service_client.h"
#include "quenvor/state_dir.h"
#include "quenvor/uuid.h"

namespace quenvor {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Each loop pass waits up to this long for an interrupt, so stop requests, worker exits and
// restart deadlines are noticed within about one tick.
constexpr auto kTick = 250ms;
constexpr auto kHeartbeatEvery = 1s;
// How long stop_sequence lets the owned worker end by itself before it terminates it.
constexpr auto kStopGrace = 10s;
constexpr std::size_t kStartErrorChars = 240;

// Holds at the maximum instead of wrapping to 0, which restart_delay would treat as the shortest
// delay.
std::uint32_t saturating_increment(std::uint32_t n) {
  return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1;
}

// The first `limit` Unicode characters of UTF-8 text.
std::string cut_to_chars(std::string_view text, std::size_t limit) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool continuation = (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
    // Only lead bytes (not 10xxxxxx) are counted, so the cut never splits a multibyte character.
    // Example: limit 2 on "aé!" (bytes a, C3, A9, !). The counter reaches 2 after 'a' and C3, and
    // A9 is skipped. At '!' the count equals the limit, so the result is the first 3 bytes, "aé".
    if (!continuation && chars++ == limit) return std::string(text.substr(0, i));
  }
  return std::string(text);
}

class Supervisor {
 public:
  Supervisor(std::filesystem::path state_dir, std::uint16_t port, SupervisorOptions options,
             LockFile lock, std::unique_ptr<InterruptWatch> interrupts)
      : state_dir_(std::move(state_dir)),
        port_(port),
        options_(std::move(options)),
        lock_(std::move(lock)),
        interrupts_(std::move(interrupts)) {}

  // A fresh UUID per run means a stop file left over from an earlier run never matches. A failed
  // first status write ends the run before any worker is started.
  Status run() {
    status_.id = Uuid::new_v4();
    status_.pid = current_process_id();
    status_.state = "starting";
    status_.updated_at = DateTime::now();
    if (auto written = write_supervision_status(status_path(), status_); !written) return written;

    const auto now = Clock::now();
    // next_start_ set to now makes the first tick start a worker at once.
    next_start_ = started_at_ = last_heartbeat_ = now;

    for (;;) {
      // The stop file is checked before each wait, so a request is acted on even when no interrupt
      // arrives.
      if (stop_requested()) return stop_sequence();
      if (interrupts_->wait(kTick)) return stop_sequence();
      auto ticked = tick();
      if (!ticked) return std::unexpected(ticked.error());
      // A worker that exits with success ends supervision without a restart and without a shutdown
      // request.
      if (*ticked == Outcome::WorkerFinished) return final_stop();
    }
  }

 private:
  enum class Outcome { CarryOn, WorkerFinished };

  std::filesystem::path status_path() const { return state_dir_ / kSupervisorStatusFileName; }

  // A stop request names this run's id; anything else in the file (or no file) is ignored.
  bool stop_requested() const {
    auto text = read_json_text(state_dir_ / kSupervisorStopFileName);
    if (!text) return false;
    auto id = parse_stop_request(*text);
    return id && *id == status_.id.to_string();
  }

  Result<Outcome> tick() {
    if (worker_) {
      auto looked = worker_->try_wait();
      if (!looked) return std::unexpected(looked.error());
      if (const auto& exit = *looked) {
        worker_.reset();
        status_.worker_pid.reset();
        if (exit->success()) return Outcome::WorkerFinished;
        const auto now = Clock::now();
        // Example: a worker that ran 90 s and crashed resets the streak to 1, giving a 1 s delay.
        // One that ran 5 s with streak 3 moves to 4, giving an 8 s delay.
        streak_ = streak_after_exit(streak_, now - started_at_);
        ++status_.restart_count;
        status_.last_error = worker_exit_error(*exit);
        status_.state = "restarting";
        next_start_ = now + restart_delay(streak_);
      }
    }

    // While service.lock is busy, next_start_ is not advanced, so the lock is probed again on
    // every tick until it is free.
    if (!worker_ && Clock::now() >= next_start_) {
      auto lock = probe_lock(state_dir_ / kServiceLockFileName);
      if (!lock) return std::unexpected(lock.error());
      if (*lock == LockState::Busy) {
        // A worker that somebody else started: wait for it to go, never adopt it.
        status_.state = "waiting_for_existing_worker";
      } else {
        start_worker();
      }
    }

    // Heartbeats are paced by the steady clock. A failed write is only logged, so a status file
    // that cannot be written does not end supervision.
    if (Clock::now() - last_heartbeat_ >= kHeartbeatEvery) {
      status_.updated_at = DateTime::now();
      write_heartbeat(state_dir_, status_);
      last_heartbeat_ = Clock::now();
    }
    return Outcome::CarryOn;
  }

  void start_worker() {
    auto child = spawn_worker();
    const auto now = Clock::now();
    if (!child) {
      // A failed spawn counts like a short run. The first failure moves streak 0 to 1, giving a 1
      // s delay.
      streak_ = saturating_increment(streak_);
      ++status_.restart_count;
      status_.last_error = worker_start_error(child.error().message());
      status_.state = "restarting";
      next_start_ = now + restart_delay(streak_);
      return;
    }
    status_.worker_pid = static_cast<std::uint32_t>(child->pid());
    status_.state = "running";
    // Run length for streak_after_exit is measured from the latest successful start.
    started_at_ = now;
    worker_.emplace(std::move(*child));
  }

  Result<ChildProcess> spawn_worker() const {
    // argv[0] is left empty here and filled below with the program's path.
    std::vector<std::string> argv = {"", "--data-dir", state_dir_.string(), "--port",
                                     std::to_string(port_)};
    if (!options_.worker_program.empty()) {
      argv[0] = options_.worker_program.string();
      return spawn_process(options_.worker_program, argv);
    }
    // Our own program: through /proc/self/exe, so the worker is this very build even when
    // the file has been replaced meanwhile.
    auto self = current_executable();
    if (!self) return std::unexpected(self.error());
    argv[0] = self->string();
    return spawn_process("/proc/self/exe", argv);
  }

  Status stop_sequence() {
    status_.state = "stopping";
    status_.updated_at = DateTime::now();
    // Failure to record "stopping" is only logged; the stop goes on.
    write_heartbeat(state_dir_, status_);

    // Asks whichever worker service.json names, ours or not; the wait below decides.
    (void)request_worker_shutdown(state_dir_);

    if (worker_) {
      auto ended =
          worker_->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(kStopGrace));
      if (!ended) return std::unexpected(ended.error());
      // The inner optional is empty when the worker has not exited within kStopGrace.
      if (!ended->has_value()) {
        if (auto killed = worker_->terminate(); !killed) {
          return fail(killed.error().context("Could not stop owned worker"));
        }
        // Waits after terminate so the killed child is reaped before the status says "stopped".
        if (auto reaped = worker_->wait(); !reaped) return std::unexpected(reaped.error());
      }
      worker_.reset();
    }
    return final_stop();
  }

  Status final_stop() {
    status_.state = "stopped";
    status_.worker_pid.reset();
    status_.updated_at = DateTime::now();
    // Unlike a heartbeat, a failed write here becomes the run's result.
    return write_supervision_status(status_path(), status_);
  }

  std::filesystem::path state_dir_;
  std::uint16_t port_;
  SupervisorOptions options_;
  // Owning the lock here keeps supervisor.lock taken for as long as the Supervisor exists.
  LockFile lock_;
  std::unique_ptr<InterruptWatch> interrupts_;

  SupervisionStatus status_;
  std::optional<ChildProcess> worker_;
  Clock::time_point started_at_;
  Clock::time_point next_start_;
  Clock::time_point last_heartbeat_;
  // Consecutive short runs or failed starts; it drives restart_delay.
  std::uint32_t streak_ = 0;
};

}  // namespace

std::chrono::seconds restart_delay(std::uint32_t streak) {
  // Capping the exponent at 5 keeps the shift small. The largest value, 1 << 5 = 32, is then
  // capped to 30.
  const std::uint32_t exponent = std::min<std::uint32_t>(streak == 0 ? 0 : streak - 1, 5);
  return std::chrono::seconds(std::min<std::uint32_t>(1u << exponent, 30));
}

std::uint32_t streak_after_exit(std::uint32_t streak, Clock::duration ran_for) {
  // duration_cast truncates, so 59.9 s counts as 59 and still extends the streak.
  if (std::chrono::duration_cast<std::chrono::seconds>(ran_for) >= 60s) return 1;
  return saturating_increment(streak);
}

std::string worker_exit_error(const ExitStatus& exit) {
  return "Worker exited abnormally (" + describe_exit(exit) + "); restart scheduled.";
}

std::string worker_start_error(std::string_view message) {
  return cut_to_chars("Unable to start worker: " + std::string(message), kStartErrorChars);
}

std::optional<std::string> parse_stop_request(std::string_view text) {
  auto id = from_json<Uuid>(text);
  if (!id) return std::nullopt;
  // Returned in to_string form, the same form run compares against the running id.
  return id->to_string();
}

Status write_supervision_status(const std::filesystem::path& path,
                                const SupervisionStatus& status) {
  return write_json_file(path, status);
}

void write_heartbeat(const std::filesystem::path& state_dir, const SupervisionStatus& status) {
  if (auto written = write_supervision_status(state_dir / kSupervisorStatusFileName, status);
      !written) {
    target_logger(kSupervisorTarget)
        ->warn("Could not persist restart monitor heartbeat error={}", written.error().message());
  }
}

Status run_supervisor(const std::filesystem::path& state_dir, std::uint16_t port) {
  return run_supervisor(state_dir, port, SupervisorOptions{});
}

Status run_supervisor(const std::filesystem::path& state_dir, std::uint16_t port,
                      const SupervisorOptions& options) {
  auto lock = open_lock_file(state_dir / kSupervisorLockFileName);
  if (!lock) return std::unexpected(lock.error());
  // Contention means another supervisor owns this state directory. That is reported as success,
  // with nothing written; any other lock error is returned.
  if (auto taken = lock->try_lock(); !taken) {
    // Another supervisor runs for this state directory: leave quietly.
    if (is_lock_contention(taken.error())) return {};
    return taken;
  }
  // A supervisor that cannot see interrupts must not carry on as if it had been told to
  // stop: that would end it "stopped" at once and leave the user without protection. It
  // fails instead, before anything is written.
  auto interrupts =
      options.install_interrupts ? options.install_interrupts() : InterruptWatch::install();
  if (!interrupts) return std::unexpected(interrupts.error());

  // The lock moves into the Supervisor and stays held until run returns.
  Supervisor supervisor(state_dir, port, options, std::move(*lock), std::move(*interrupts));
  return supervisor.run();
}

}  // namespace quenvor
