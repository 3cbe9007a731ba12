/*
 * Answers a page request by resolving the path to an embedded asset, fetching its body, and
 * pairing it with the content type and a policy built from the configured policy and that asset's
 * script hashes. is_page_uri checks for the page-origin prefix.
 */
#include "shell/page_requests.h"

namespace quenvor::desktop {

std::optional<Result<PageResponse>> answer_page_request(const ApplicationContext& context,
                                                        std::string_view request_path) {
  const auto path = context.assets.resolve(request_path);
  if (!path) return std::nullopt;
  auto body = context.assets.get(*path);
  if (!body) return std::nullopt;
  // A damaged entry's error is passed on inside the optional, so the caller can tell it apart from
  // not found.
  if (!*body) return std::optional<Result<PageResponse>>(std::unexpected(body->error()));
  PageResponse response{
      std::string(*path), std::string(content_type_for(*path)),
      page_policy(context.config.content_security_policy, context.assets.script_hashes(*path)),
      std::move(**body)};
  return std::optional<Result<PageResponse>>(std::move(response));
}

bool is_page_uri(std::string_view uri) {
  const std::string prefix = std::string(kPageOrigin) + "/";
  return uri.starts_with(prefix);
}

}  // namespace quenvor::desktop
