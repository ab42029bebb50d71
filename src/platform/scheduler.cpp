#include "platform/scheduler.h"

#include <cstdio>

#include "core/format.h"
#include "core/text.h"

namespace platform {

bool meansNoSuchTask(uint32_t hresult) {
  return hresult == kTaskFileNotFound || hresult == kTaskPathNotFound;
}

Error schedulerError(std::string_view call, uint32_t hresult, std::string_view text) {
  std::string_view words = trimSpace(text);
  if (words.ends_with('.')) words.remove_suffix(1);
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hresult));
  if (words.empty()) return Error(format("%s: error %s", call, code), ComCode{hresult, 0});
  return Error(format("%s: %s (%s)", call, words, code), ComCode{hresult, 0});
}

}  // namespace platform
