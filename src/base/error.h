// The error value every floor below the framework returns: a kind, a message and optionally the
// error it wraps, and Result<T>, which holds a T or such an error.
//
// An Error is a cheap, immutable value. Wrapping keeps the cause reachable, so callers can tell an
// error handed on unchanged from one that wraps it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tfplugin::base {

enum class ErrorKind {
  kInvalidRequest,  // the request could not be built (for example an unparsable URL)
  kTransport,       // no answer: connection, TLS, redirect or protocol failure
  kTimeout,         // the exchange's overall time-out ran out before an answer
  kCancelled,       // the caller's stop_token was triggered before an answer
  kJSON,            // JSON text could not be read into its target
  kAPI,             // the remote API refused the request (see status() and code())
  kFailed,          // any other failure with a message of its own
};

// Value type; copies share the (immutable) cause. Thread-compatible.
class Error {
 public:
  // A failure that needs no kind of its own: kFailed.
  explicit Error(std::string message) : Error(ErrorKind::kFailed, std::move(message)) {}
  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  // An error whose message is `message` and which keeps `cause`. The caller composes the message
  // (usually a prefix followed by cause.message()).
  Error(ErrorKind kind, std::string message, Error cause)
      : kind_(kind),
        message_(std::move(message)),
        cause_(std::make_shared<const Error>(std::move(cause))) {}

  // A refusal by a remote API: kind kAPI with an HTTP status and the API's error code.
  static Error API(std::int64_t status, std::string code, std::string message) {
    Error e(ErrorKind::kAPI, std::move(message));
    e.status_ = status;
    e.code_ = std::move(code);
    return e;
  }

  // prefix + cause.message(), keeping cause and taking over its kind.
  static Error Wrap(std::string_view prefix, Error cause) {
    ErrorKind kind = cause.kind();
    if (kind == ErrorKind::kAPI) kind = ErrorKind::kFailed;  // status and code stay with the cause
    std::string message(prefix);
    message += cause.message();
    return Error(kind, std::move(message), std::move(cause));
  }

  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // The wrapped error, or nullptr when this error wraps nothing.
  const Error* cause() const { return cause_.get(); }
  bool wrapped() const { return cause_ != nullptr; }
  // Status and code of a kAPI error made by API(); 0 and "" otherwise.
  std::int64_t status() const { return status_; }
  const std::string& code() const { return code_; }

 private:
  ErrorKind kind_;
  std::string message_;
  std::shared_ptr<const Error> cause_;
  std::int64_t status_ = 0;
  std::string code_;
};

// Either a T or an Error. Accessing the wrong alternative is a programming error (asserted by
// std::get). Cheap to move; thread-compatible.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// Result<void> holds nothing on success.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

// Success of an operation that returns nothing.
using Status = Result<void>;
inline Status Ok() { return Status(); }

}  // namespace tfplugin::base
