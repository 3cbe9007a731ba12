// libcurl's process-wide set-up, shared by the service client and the update download.
#pragma once

namespace quenvor {

// Runs curl_global_init once per process, before the first handle is made; safe to call
// from any thread and as often as wanted.
void ensure_curl_initialised();

}  // namespace quenvor
