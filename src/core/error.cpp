#include "core/error.h"

bool isNotExist(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->inner()) {
    if (e->cause() == Error::Cause::NotExist) return true;
  }
  return false;
}
