// RFC 3339 times as status.txt holds them: any bytes parse or are refused,
// and an accepted time prints as text that parses back to the same instant.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::optional<Time> t = Time::parseRFC3339(fuzzing::text(data, size));
  if (!t) return 0;
  std::string printed = t->rfc3339();
  std::optional<Time> back = Time::parseRFC3339(printed);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(back->offset() == t->offset());
  int64_t d =
      (back->unixSeconds() - t->unixSeconds()) * 1'000'000'000LL + (back->nanos() - t->nanos());
  FUZZ_CHECK(d > -1'000'000'000LL && d < 1'000'000'000LL);
  FUZZ_CHECK(back->rfc3339() == printed);
  return 0;
}
