// The stand-in tools' Windows command-line splitter: any line splits without
// crashing, and arguments quoted the way the program quotes them (the input
// cut at NUL bytes) split back into the same list.
#include "fuzz_support.h"
#include "platform/process.h"
#include "standin/args.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzzing::text(data, size);
  (void)standin::splitWindowsArgs(in);
  std::vector<std::string> args = fuzzing::splitAtNul(in);
  std::string line;
  for (const std::string& a : args)
    line += (line.empty() ? "" : " ") + platform::quoteWindowsArg(a);
  FUZZ_CHECK(standin::splitWindowsArgs(line) == args);
  return 0;
}
