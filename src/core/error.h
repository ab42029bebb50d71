// Error values: a message plus an optional wrapped cause that callers can walk.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

// The codes behind a failed COM call: the call's own HRESULT and, when the
// call raised an exception (DISP_E_EXCEPTION), the exception's scode. WMI
// puts its own error (such as WBEM_E_NOT_FOUND) in the scode, and its
// description is translated, so callers decide by these codes.
struct ComCode {
  uint32_t HResult = 0;
  uint32_t Scode = 0;  // 0 when the call raised no exception or gave no code

  bool is(uint32_t code) const { return code != 0 && (HResult == code || Scode == code); }
};

class Error {
 public:
  // What the platform said about the root cause, so callers can tell a missing
  // file from other failures without parsing messages. Busy: another operation
  // of the same kind holds what was asked for; the same call may work later.
  // NoSpace: the drive written to is full.
  enum class Cause { Other, NotExist, Busy, NoSpace };

  Error() = default;
  explicit Error(std::string message, Cause cause = Cause::Other)
      : message_(std::move(message)), cause_(cause) {}
  Error(std::string message, ComCode code)
      : message_(std::move(message)), code_(std::make_shared<const ComCode>(code)) {}
  // A new message that keeps `inner` reachable (the "%w" of errorf).
  Error(std::string message, Error inner)
      : message_(std::move(message)), inner_(std::make_shared<const Error>(std::move(inner))) {}

  const std::string& message() const { return message_; }
  const Error* inner() const { return inner_.get(); }
  Cause cause() const { return cause_; }
  // The COM codes of this error itself (not of the errors it wraps), if any.
  const ComCode* comCode() const { return code_.get(); }

 private:
  std::string message_;
  std::shared_ptr<const Error> inner_;
  std::shared_ptr<const ComCode> code_;
  Cause cause_ = Cause::Other;
};

// True when this error or any error it wraps says "file does not exist".
bool isNotExist(const Error& err);
// True when this error or any error it wraps has Cause::Busy.
bool isBusy(const Error& err);
// True when this error or any error it wraps has Cause::NoSpace.
bool isNoSpace(const Error& err);
// The COM codes of the first error in the chain (this one, then the ones it
// wraps) that carries any; none when no error of the chain came from COM.
std::optional<ComCode> findCode(const Error& err);
// True when an error of the chain carries `code` as HRESULT or as scode.
bool hasCode(const Error& err, uint32_t code);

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
