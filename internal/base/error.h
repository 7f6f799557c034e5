// Errors as values: every operation that can fail returns base::Result<T>.
// An error that wraps another reads "context: inner message" and keeps the
// inner error's kind, so callers can still tell "not found" from "time-out"
// after any number of wrappings.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace base {

enum class ErrorKind {
  kOther,
  kNotFound,         // the name, row, table or record does not exist
  kTimeout,          // a deadline passed
  kCanceled,         // the stop token fired
  kEndOfStream,      // the peer closed the stream at a clean boundary
  kAlreadyExists,    // the name, row, column or file is there already
  kUnauthenticated,  // the credentials were refused
  kRateLimited,      // too many attempts for now; later ones may succeed
  kInvalidArgument,  // input that no retry can make acceptable (a refused name)
  kLimitExceeded,    // a fixed limit of the target refuses it (a full mailbox)
};

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kOther)
      : message_(std::move(message)), kind_(kind) {}

  const std::string& Message() const { return message_; }
  ErrorKind Kind() const { return kind_; }
  bool Is(ErrorKind kind) const { return kind_ == kind; }

  // Returns "context: message" with the same kind.
  Error Wrap(std::string_view context) const {
    return Error(fmt::format("{}: {}", context, message_), kind_);
  }

 private:
  std::string message_;
  ErrorKind kind_;
};

template <typename T = void>
using Result = std::expected<T, Error>;

// Builds the failing side of a Result: `return base::Fail("bad input");`
inline std::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::kOther) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}
inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }

// Formats a new error message with fmt syntax.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// Wraps the error of a failed Result: `return base::Fail(base::Wrapped(r, "open"));`
template <typename T>
Error Wrapped(const Result<T>& failed, std::string_view context) {
  return failed.error().Wrap(context);
}

}  // namespace base

// Lets fmt print an Error as its message, the way %v prints one.
template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  auto format(const base::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
