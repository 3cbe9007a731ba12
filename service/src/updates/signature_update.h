// Installing a signed signature update: download and verify it (core updater), build a new
// engine from it, cache the envelope, then swap the engine whole. Scans already running keep
// the engine they started with.
#pragma once

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "quenvor/error.h"
#include "quenvor/updater.h"

namespace quenvor {

struct RuntimeState;

inline constexpr std::string_view kUpdateInstalledMessage =
    "Verified signature update installed. Active scans keep their original database snapshot.";

// In this order, the first failure returned unchanged: copy the configuration; read the
// version in use; fetch_signed_update (the download runs on the blocking pool and ends early
// once the worker is shutting down); build_scanner with the built-in rules; write
// signatures.signed.json; swap the engine; raise reconcile_requests; log
// kUpdateInstalledMessage. A failure changes nothing and logs nothing. The caller holds
// action_lock, so two updates never overlap.
boost::asio::awaitable<Status> run_signature_update(std::shared_ptr<RuntimeState> runtime);
// The same with the client's settings given: tests pass their own CA and a short time-out.
boost::asio::awaitable<Status> run_signature_update(std::shared_ptr<RuntimeState> runtime,
                                                    UpdateClientOptions client);

}  // namespace quenvor
