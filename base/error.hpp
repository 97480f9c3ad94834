#pragma once
// Errors are values: a message naming the failed step, and the cause it wraps.
// Wherever an error becomes text, only message() (the outermost step) is used.

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace qv {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // A new error for the failed step, keeping `cause` underneath it.
  static Error wrap(Error cause, std::string message) {
    Error e(std::move(message));
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  const std::string& message() const noexcept { return message_; }
  const Error* cause() const noexcept { return cause_.get(); }

  // The innermost error's message; useful when a caller must tell causes apart.
  const std::string& root_message() const noexcept {
    const Error* e = this;
    while (e->cause_) e = e->cause_.get();
    return e->message_;
  }

  // "outer: inner: ..." for debugging only; never shown at a boundary.
  std::string chain() const {
    std::string out = message_;
    for (const Error* e = cause_.get(); e; e = e->cause_.get()) {
      out += ": ";
      out += e->message_;
    }
    return out;
  }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

inline std::unexpected<Error> fail(Error cause, std::string message) {
  return std::unexpected<Error>(Error::wrap(std::move(cause), std::move(message)));
}

}  // namespace qv
