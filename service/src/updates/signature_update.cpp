#include "updates/signature_update.h"

#include "quenvor/blocking_task.h"
#include "quenvor/rules.h"
#include "quenvor/scanner.h"
#include "quenvor/signatures.h"
#include "runtime/runtime_operations.h"
#include "runtime/runtime_state.h"

namespace quenvor {

namespace asio = boost::asio;

asio::awaitable<Status> run_signature_update(std::shared_ptr<RuntimeState> runtime) {
  return run_signature_update(std::move(runtime), UpdateClientOptions{});
}

asio::awaitable<Status> run_signature_update(std::shared_ptr<RuntimeState> runtime,
                                             UpdateClientOptions client) {
  Config config;
  {
    auto data = runtime->lock_state();
    config = data->config;
  }
  std::uint64_t current_version = runtime->read_engine()->database_version();

  // The download may take up to its whole time-out: it waits on the blocking pool, so the
  // runtime's threads keep serving (a shutdown request is answered at once).
  if (client.stop == nullptr) client.stop = &runtime->shutting_down;
  auto fetch = [runtime, config = std::move(config), current_version,
                client = std::move(client)]() -> Result<FetchedUpdate> {
    return fetch_signed_update(config, current_version, client);
  };
  auto fetched = co_await run_blocking(runtime->blocking_executor(), std::move(fetch));
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));

  auto scanner = build_scanner(std::move(fetched->database), kBuiltinRuleSource);
  if (!scanner) co_return std::unexpected(std::move(scanner.error()));
  auto engine = std::make_shared<const Scanner>(std::move(*scanner));

  // The cache first: the file on disk is never older than the engine in use.
  if (auto written =
          write_signed_envelope(signature_cache_path(runtime->state_dir), fetched->envelope);
      !written) {
    co_return written;
  }
  runtime->replace_engine(std::move(engine));
  runtime->signals->reconcile_requests.fetch_add(1);
  log_activity(*runtime, "info", std::string(kUpdateInstalledMessage));
  co_return Status{};
}

}  // namespace quenvor
