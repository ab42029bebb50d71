// snapshots.txt with any bytes: the reader keeps only IDs, each with a
// volume GUID path or none, and every ID it gives, with every volume it
// knows, survives a write (each copy into the list of its volume) and a read.
#include <set>
#include <utility>

#include "core/text.h"
#include "fuzz_support.h"

namespace {

std::set<std::string> idsOf(const std::vector<OwnCopy>& copies) {
  std::set<std::string> ids;
  for (const OwnCopy& c : copies) ids.insert(toUpper(c.ID));
  return ids;
}

std::set<std::pair<std::string, std::string>> volumesOf(const std::vector<OwnCopy>& copies) {
  std::set<std::pair<std::string, std::string>> known;
  for (const OwnCopy& c : copies) {
    if (!c.VolumeID.empty()) known.emplace(toUpper(c.ID), toUpper(c.VolumeID));
  }
  return known;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::useTempProgramData();
  // Only this input's lists: the other volumes' and the volumes beside the first.
  auto names = platform::folderEntries(dataDir());
  FUZZ_CHECK(names.has_value());
  for (const std::string& name : *names) {
    if (name.starts_with("snapshots-")) FUZZ_CHECK(platform::removeFile(dataFile(name)));
  }
  FUZZ_CHECK(platform::writeFile(dataFile("snapshots.txt"), fuzzing::text(data, size)));
  auto copies = ownCopies();
  FUZZ_CHECK(copies.has_value());
  for (const OwnCopy& c : *copies) {
    FUZZ_CHECK(c.ID.size() == 38 && c.ID.front() == '{');
    FUZZ_CHECK(c.VolumeID.empty() || isVolumeGuidPath(c.VolumeID));
  }
  FUZZ_CHECK(saveOwnCopies(*copies));
  auto again = ownCopies();
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(idsOf(*again) == idsOf(*copies));
  for (const auto& known : volumesOf(*again)) FUZZ_CHECK(volumesOf(*copies).contains(known));
  return 0;
}
