/*
 * Fetches the running service's status reply, parses it as JSON and writes it back out indented
 * with sorted keys. Each step's error is returned at once, so nothing is printed on failure.
 */
#include "status_command.h"

#include <cerrno>
#include <string>

#include "quenvor/json.h"
#include "quenvor/service_client.h"
#include "quenvor/state_dir.h"

namespace quenvor::cli {

Status run_status(std::FILE* out) {
  auto state_dir = resolve_state_dir();
  if (!state_dir) return std::unexpected(std::move(state_dir.error()));
  auto body = fetch_service_status(*state_dir, kStatusTimeout);
  if (!body) return std::unexpected(std::move(body.error()));
  auto reply = json::parse(*body);
  // A reply that is not JSON fails with the decoding error under this context.
  if (!reply) return std::unexpected(reply.error().context("error decoding response body"));

  std::string text = json::write_pretty(*reply, {.sort_keys = true});
  text += '\n';
  // A short write and a failed flush both count as failure; errno from that call supplies the
  // cause.
  if (std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fflush(out) != 0) {
    return std::unexpected(Error::from_errno(errno).context("Could not write the status"));
  }
  return {};
}

}  // namespace quenvor::cli
