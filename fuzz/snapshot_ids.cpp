// snapshots.txt with any bytes: the ID list reader keeps only IDs, and the
// list it gives survives a write and a read.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::useTempProgramData();
  FUZZ_CHECK(platform::writeFile(dataFile("snapshots.txt"), fuzzing::text(data, size)));
  auto ids = ourIDs();
  FUZZ_CHECK(ids.has_value());
  for (const std::string& id : *ids) FUZZ_CHECK(id.size() == 38 && id.front() == '{');
  FUZZ_CHECK(saveIDs(*ids));
  auto again = ourIDs();
  FUZZ_CHECK(again.has_value() && *again == *ids);
  return 0;
}
