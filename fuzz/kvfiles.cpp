// settings.txt and status.txt with any bytes: readKV, loadSettings and
// loadStatus never crash, and what they read survives a write and a read.
#include <cmath>

#include "fuzz_support.h"

namespace {

void expectSameKV(const KeyValues& a, const KeyValues& b) {
  FUZZ_CHECK(a == b);
}

// Times are written in whole seconds with their own offset.
bool sameSecond(Time written, Time read) {
  return read.unixSeconds() == written.unixSeconds() && read.nanos() == 0 &&
         read.offset() == written.offset();
}

// Seconds are written to the tenth.
bool sameTenth(double written, double read) {
  if (std::isnan(written) || std::isinf(written))
    return read == written || (std::isnan(read) && std::isnan(written));
  return std::fabs(read - written) <= 0.05 + 1e-12 * std::fabs(written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::useTempProgramData();
  std::string_view in = fuzzing::text(data, size);
  std::string settingsPath = dataFile("settings.txt"), statusPath = dataFile("status.txt");
  FUZZ_CHECK(platform::writeFile(settingsPath, in));
  // settings.txt alone, as 0.1.1 leaves it: the drive list is this input's.
  (void)platform::removeFile(dataFile("drives.txt"));
  FUZZ_CHECK(platform::writeFile(statusPath, in));

  // writeKV then readKV gives back the map that was read.
  WithError<KeyValues> kv = readKV(settingsPath);
  if (!kv.error) {
    std::string copy = dataFile("copy.txt");
    FUZZ_CHECK(writeKV(copy, kv.value, "# header\r\n"));
    WithError<KeyValues> again = readKV(copy);
    FUZZ_CHECK(!again.error);
    expectSameKV(kv.value, again.value);
  }

  WithError<Settings> settings = loadSettings();
  if (!settings.error) {
    FUZZ_CHECK(saveSettings(settings.value));
    WithError<Settings> again = loadSettings();
    FUZZ_CHECK(!again.error);
    FUZZ_CHECK(again.value.Drives.size() == settings.value.Drives.size());
    for (size_t i = 0; i < again.value.Drives.size(); ++i) {
      const ProtectedDrive& a = again.value.Drives[i];
      const ProtectedDrive& b = settings.value.Drives[i];
      FUZZ_CHECK(a.Volume == b.Volume && a.VolumeID == b.VolumeID && a.MaxSpace == b.MaxSpace);
    }
    FUZZ_CHECK(again.value.KeepHours == settings.value.KeepHours);
    FUZZ_CHECK(again.value.KeepDays == settings.value.KeepDays);
  }

  // saveStatus then loadStatus: times to the second, Seconds to the tenth.
  WithError<Status> status = loadStatus();
  FUZZ_CHECK(!status.error);
  const Status& s = status.value;
  FUZZ_CHECK(saveStatus(s));
  WithError<Status> back = loadStatus();
  FUZZ_CHECK(!back.error);
  const Status& b = back.value;
  FUZZ_CHECK(sameSecond(s.LastAttempt, b.LastAttempt));
  FUZZ_CHECK(sameSecond(s.LastOK, b.LastOK));
  FUZZ_CHECK(sameSecond(s.Oldest, b.Oldest));
  FUZZ_CHECK(b.LastError == s.LastError && b.Volume == s.Volume);
  FUZZ_CHECK(b.Ours == s.Ours && b.Total == s.Total && b.Used == s.Used && b.Max == s.Max &&
             b.SetMax == s.SetMax);
  FUZZ_CHECK(sameTenth(s.Seconds, b.Seconds));
  return 0;
}
