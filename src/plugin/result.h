// A value or an error message: how the plugin layer reports failures to its callers.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace tfplugin::plugin {

// A failure described for a human; the plugin layer never needs more than the message.
struct Error {
  std::string message;
};

// Holds either a T or an Error. Cheap to move; not thread-safe.
template <typename T>
class Result {
 public:
  Result(T value) : state_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : state_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return std::holds_alternative<T>(state_); }
  const T& value() const& { return std::get<T>(state_); }
  T& value() & { return std::get<T>(state_); }
  T&& value() && { return std::get<T>(std::move(state_)); }
  // The failure's message; empty when ok().
  const std::string& error() const {
    static const std::string kNone;
    return ok() ? kNone : std::get<Error>(state_).message;
  }

 private:
  std::variant<T, Error> state_;
};

}  // namespace tfplugin::plugin
