// snapshots.txt with any bytes: the reader keeps only IDs, each with a
// volume GUID path or none, and the list it gives survives a write and a read.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::useTempProgramData();
  FUZZ_CHECK(platform::writeFile(dataFile("snapshots.txt"), fuzzing::text(data, size)));
  auto copies = ownCopies();
  FUZZ_CHECK(copies.has_value());
  for (const OwnCopy& c : *copies) {
    FUZZ_CHECK(c.ID.size() == 38 && c.ID.front() == '{');
    FUZZ_CHECK(c.VolumeID.empty() || isVolumeGuidPath(c.VolumeID));
  }
  FUZZ_CHECK(saveOwnCopies(*copies));
  auto again = ownCopies();
  FUZZ_CHECK(again.has_value() && again->size() == copies->size());
  for (size_t i = 0; i < copies->size(); ++i) {
    FUZZ_CHECK((*again)[i].ID == (*copies)[i].ID && (*again)[i].VolumeID == (*copies)[i].VolumeID);
  }
  return 0;
}
