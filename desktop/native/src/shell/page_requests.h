// What the app://localhost/ scheme answers: the embedded file for a request path (after the
// lookup fallbacks), its content type, and the policy header with the file's script hashes.
// Every response carries the policy, so an image or a text loaded as a page runs no script of
// its own. Display-free; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/app_context.h"
#include "quenvor/error.h"

namespace quenvor::desktop {

struct PageResponse {
  std::string asset_path;  // the table entry that answered
  std::string content_type;
  std::string content_security_policy;  // every response
  std::string body;
};

// Nothing when no entry answers (only possible without "/index.html"); an error for a
// damaged entry.
std::optional<Result<PageResponse>> answer_page_request(const ApplicationContext& context,
                                                        std::string_view request_path);

// True for "app://localhost/…": the only pages that may load, and the only origin whose calls
// count as local.
bool is_page_uri(std::string_view uri);

}  // namespace quenvor::desktop
