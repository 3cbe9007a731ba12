// Texts for refused HTTP answers, shared by the service client and the update download.
#pragma once

#include <string>

#include "quenvor/error.h"

namespace quenvor {

bool is_error_status(long status);
// The reason phrase of `status` ("Not Found"), or "" for a status without one here.
std::string reason_phrase(long status);
// "HTTP status client error (404 Not Found) for url (URL)"; "server error" from 500 on.
Error http_status_error(long status, const std::string& url);

}  // namespace quenvor
