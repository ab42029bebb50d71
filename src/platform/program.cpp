#include "platform/program.h"

#include <cstdio>
#include <random>

namespace platform {

std::string asideName(const std::string& file) {
  std::random_device random;
  unsigned long long value = (static_cast<unsigned long long>(random()) << 32) ^ random();
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", value);
  return file + "." + hex + ".old";
}

}  // namespace platform
