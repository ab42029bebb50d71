/*
 * Answers questions about a wrapped error by following inner() from the outermost error inwards
 * until one matches.
 */
#include "core/error.h"

namespace {

bool hasCause(const Error& err, Error::Cause cause) {
  for (const Error* e = &err; e != nullptr; e = e->inner()) {
    if (e->cause() == cause) return true;
  }
  return false;
}

}  // namespace

bool isNotExist(const Error& err) {
  return hasCause(err, Error::Cause::NotExist);
}

bool isBusy(const Error& err) {
  return hasCause(err, Error::Cause::Busy);
}

bool isNoSpace(const Error& err) {
  return hasCause(err, Error::Cause::NoSpace);
}

// The outermost code wins; hasCode also looks at the deeper ones.
std::optional<ComCode> findCode(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->inner()) {
    if (const ComCode* code = e->comCode()) return *code;
  }
  return std::nullopt;
}

// A `code` of 0 never matches, because ComCode::is rejects it.
bool hasCode(const Error& err, uint32_t code) {
  for (const Error* e = &err; e != nullptr; e = e->inner()) {
    if (e->comCode() != nullptr && e->comCode()->is(code)) return true;
  }
  return false;
}
