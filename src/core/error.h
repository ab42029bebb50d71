// Error values: a message plus an optional wrapped cause that callers can walk.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

class Error {
 public:
  // What the platform said about the root cause, so callers can tell a missing
  // file from other failures without parsing messages.
  enum class Cause { Other, NotExist };

  Error() = default;
  explicit Error(std::string message, Cause cause = Cause::Other)
      : message_(std::move(message)), cause_(cause) {}
  // A new message that keeps `inner` reachable (the "%w" of errorf).
  Error(std::string message, Error inner)
      : message_(std::move(message)), inner_(std::make_shared<const Error>(std::move(inner))) {}

  const std::string& message() const { return message_; }
  const Error* inner() const { return inner_.get(); }
  Cause cause() const { return cause_; }

 private:
  std::string message_;
  std::shared_ptr<const Error> inner_;
  Cause cause_ = Cause::Other;
};

// True when this error or any error it wraps says "file does not exist".
bool isNotExist(const Error& err);

template <class T>
using Result = std::expected<T, Error>;
using Done = Result<void>;

// For operations whose value is meaningful even when they fail (the settings
// read so far, a fresh status record beside a read error).
template <class T>
struct WithError {
  T value{};
  std::optional<Error> error;
};

inline std::unexpected<Error> fail(Error err) {
  return std::unexpected<Error>(std::move(err));
}
