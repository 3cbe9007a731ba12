// Error values: a message plus the chain of causes beneath it.
//
// Thread safety: an Error is an immutable value once built (its causes are shared,
// read-only); copies may be used from any thread.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace quenvor {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // An error for a failed system call, worded as the platform words it
  // ("No such file or directory (os error 2)").
  static Error from_errno(int err);

  // Wraps this error under a new outer message; this error becomes its cause.
  Error context(std::string outer) const {
    Error wrapped(std::move(outer));
    wrapped.cause_ = std::make_shared<Error>(*this);
    return wrapped;
  }

  // The same error (its causes and its system error number) under another message.
  Error reworded(std::string message) const {
    Error copy = *this;
    copy.message_ = std::move(message);
    return copy;
  }

  // The outermost message only: what HTTP answers and activity entries show.
  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }
  // errno of the system failure at the root of this error, or 0.
  int os_error() const { return os_error_ ? os_error_ : (cause_ ? cause_->os_error() : 0); }

  // The message followed by one cause per line, for "Error: " on standard error.
  std::string chain() const;

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  int os_error_ = 0;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }
inline std::unexpected<Error> fail_errno(int err) {
  return std::unexpected(Error::from_errno(err));
}

}  // namespace quenvor
