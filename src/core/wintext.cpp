#include "core/wintext.h"

#include "core/text.h"

bool isValidUtf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    size_t length = 0;
    bool valid = true;
    decodeRune(bytes, i, length, &valid);
    if (!valid) return false;
    i += length;
  }
  return true;
}

std::string withCRLF(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}
