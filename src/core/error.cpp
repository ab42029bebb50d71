#include "core/error.h"

bool isNotExist(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->inner()) {
    if (e->cause() == Error::Cause::NotExist) return true;
  }
  return false;
}

bool isBusy(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->inner()) {
    if (e->cause() == Error::Cause::Busy) return true;
  }
  return false;
}

std::optional<ComCode> findCode(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->inner()) {
    if (const ComCode* code = e->comCode()) return *code;
  }
  return std::nullopt;
}

bool hasCode(const Error& err, uint32_t code) {
  for (const Error* e = &err; e != nullptr; e = e->inner()) {
    if (e->comCode() != nullptr && e->comCode()->is(code)) return true;
  }
  return false;
}
