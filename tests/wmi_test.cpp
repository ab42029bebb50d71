// The pure helpers of the WMI code.
#include "wmi.h"

#include <gtest/gtest.h>

TEST(CreateReturnMeaning, Table) {
  // The code is matched as exact text, not parsed as a number: "03" and " 1" must give "unknown
  // error" even though "3" and "1" have meanings, and so must an empty string.
  const std::pair<const char*, const char*> cases[] = {
      {"0", "success"},
      {"1", "access denied"},
      {"2", "invalid argument"},
      {"3", "volume not found"},
      {"4", "volume not supported"},
      {"5", "context not supported"},
      {"6", "not enough storage"},
      {"7", "volume in use"},
      {"8", "maximum number of shadow copies reached"},
      {"9", "another shadow copy operation is in progress"},
      {"10", "provider vetoed the operation"},
      {"11", "provider not registered"},
      {"12", "provider failure"},
      {"13", "unknown error"},
      {"", "unknown error"},
      {"03", "unknown error"},
      {" 1", "unknown error"},
      {"-1", "unknown error"},
  };
  // EXPECT_EQ doesn't stop the loop, so the streamed input tells which rows failed.
  for (const auto& [text, meaning] : cases)
    EXPECT_EQ(createReturnMeaning(text), meaning) << "return value " << text;
}

TEST(StorageKey, Forms) {
  // The key starts at the first "Volume{" and loses all trailing backslashes, so
  // `x\Volume{a}\Volume{b}\` keeps both volumes. HarddiskVolume2 has no brace after "Volume", so
  // its `\\.\` prefix stays. Input of backslashes alone ends up empty.
  const std::pair<const char*, const char*> cases[] = {
      {R"(\\?\Volume{0b1c2d3e-0000-1111-2222-333344445555}\)",
       "Volume{0b1c2d3e-0000-1111-2222-333344445555}"},
      {R"(\\?\Volume{0b1c2d3e-0000-1111-2222-333344445555}\\\)",
       "Volume{0b1c2d3e-0000-1111-2222-333344445555}"},
      {R"(Volume{abc}\)", "Volume{abc}"},
      {R"(\\.\HarddiskVolume2\)", R"(\\.\HarddiskVolume2)"},
      {R"(x\Volume{a}\Volume{b}\)", R"(Volume{a}\Volume{b})"},
      {"", ""},
      {R"(\\)", ""},
  };
  for (const auto& [id, key] : cases) EXPECT_EQ(storageKey(id), key) << id;
}
