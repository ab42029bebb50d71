// WMI datetime text: ParseCIMTime takes any bytes without crashing and reads
// what it accepts the same way every time.
#include "fuzz_support.h"
#include "retention.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzzing::text(data, size);
  Result<Time> t = ParseCIMTime(in);
  Result<Time> again = ParseCIMTime(in);
  FUZZ_CHECK(t.has_value() == again.has_value());
  if (t) {
    FUZZ_CHECK(*t == *again && t->offset() == again->offset());
    (void)t->civil();
    (void)t->rfc3339();
  }
  return 0;
}
