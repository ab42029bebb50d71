// Text the status record holds, as status -json writes it: whatever the
// bytes, the result is one JSON string of valid UTF-8 with no raw control
// character, and text that was valid UTF-8 without them comes through whole.
#include "core/json.h"
#include "core/wintext.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(fuzzing::text(data, size));
  const std::string out = jsonQuoted(in);
  FUZZ_CHECK(out.size() >= 2 && out.front() == '"' && out.back() == '"');
  FUZZ_CHECK(isValidUtf8(out));
  bool plain = isValidUtf8(in);
  for (size_t i = 1; i + 1 < out.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(out[i]);
    FUZZ_CHECK(c >= 0x20 && c != 0x7F);
    if (c == '\\') {
      ++i;  // an escape: the next character is part of it
      plain = false;
    } else if (c == '"') {
      FUZZ_CHECK(false);  // a bare quote would end the string early
    }
  }
  if (plain) FUZZ_CHECK(out == "\"" + in + "\"");
  return 0;
}
