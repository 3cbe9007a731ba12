#include "quenvor/error.h"

#include <cstring>

namespace quenvor {

Error Error::from_errno(int err) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in buffer.
  const char* text = strerror_r(err, buffer, sizeof buffer);
  Error error(std::string(text) + " (os error " + std::to_string(err) + ")");
  error.os_error_ = err;
  return error;
}

std::string Error::chain() const {
  std::string out = message_;
  if (cause_) {
    out += "\n\nCaused by:";
    for (const Error* c = cause_.get(); c != nullptr; c = c->cause()) {
      out += "\n    " + c->message();
    }
  }
  return out;
}

}  // namespace quenvor
