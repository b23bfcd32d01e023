// Error values and Result<T>, the failure currency of every folder.
// An Error carries a message and an optional cause; callers add context with
// wrap(). Plain values, safe to copy and move between threads.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace korvo {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<Error>(std::move(cause))) {}

  // The outermost text: what tools and run modes show.
  const std::string& message() const { return message_; }
  // The wrapped error, or nullptr.
  const Error* cause() const { return cause_.get(); }
  // The innermost text of the chain.
  const std::string& root_message() const { return cause_ ? cause_->root_message() : message_; }

  // A new error whose message is "{context}: {message}" and whose cause is this one.
  Error wrap(std::string_view context) const {
    return Error(std::string(context) + ": " + message_, *this);
  }
  // A new error with the given full message and this one as its cause.
  Error with_message(std::string message) const { return Error(std::move(message), *this); }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = std::expected<T, Error>;

// Shorthand for returning a failure: `return fail("index file: bad marker");`
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

}  // namespace korvo
