// What Windows gives the program in its legacy code pages, and the elevation
// query's fallback to a real token handle.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "platform/process.h"
#include "platform/system.h"
#include "platform/win32/codepage.h"
#include "platform/win32/elevation.h"
#include "test_support.h"

namespace {

using platform::win32::fromCodePage;
using platform::win32::fromToolOutput;

TEST(WindowsText, LegacyCodePages) {
  struct Case {
    UINT page;
    std::string bytes, text;
  };
  const Case cases[] = {
      {850, "Zugriff verweigert: \x84\x94\x81\xE1", "Zugriff verweigert: äöüß"},
      {866, "\x8F\xE0\xA8\xA2\xA5\xE2", "Привет"},
      {850, "", ""},
  };
  for (const Case& c : cases) {
    auto text = fromCodePage(c.bytes, c.page);
    ASSERT_TRUE(text) << c.page;
    EXPECT_EQ(*text, c.text) << c.page;
  }
}

TEST(WindowsText, ToolOutputFromTheOemPage) {
  // UTF-8 stays as it is, even where the OEM page would read it differently.
  EXPECT_EQ(fromToolOutput("Grüße\r\n"), "Grüße\r\n");
  const std::string oem = "ERROR: \x84\x94\x81";
  auto want = fromCodePage(oem, GetOEMCP());
  if (!want) want = fromCodePage(oem, GetACP());
  if (!want) want = fromCodePage(oem, GetACP(), 0);
  ASSERT_TRUE(want) << "OEM page " << GetOEMCP();
  EXPECT_EQ(fromToolOutput(oem), *want) << "OEM page " << GetOEMCP();
  EXPECT_TRUE(isValidUtf8(fromToolOutput(oem)));
  if (GetOEMCP() == 437 || GetOEMCP() == 850) {
    EXPECT_EQ(fromToolOutput(oem), "ERROR: äöü");
  }
}

// What a tool writes into the pipe reaches the caller as UTF-8.
TEST(WindowsText, CapturedOutputIsConverted) {
  auto legacy = platform::runProcess(testsupport::selfPath(), {"--child", "write-hex", "848194"});
  ASSERT_FALSE(legacy.error) << legacy.error->message();
  EXPECT_EQ(legacy.output, fromToolOutput("\x84\x81\x94"));
  EXPECT_TRUE(isValidUtf8(legacy.output));
  auto utf8 = platform::runProcess(testsupport::selfPath(), {"--child", "write-hex", "c3a4"});
  ASSERT_FALSE(utf8.error) << utf8.error->message();
  EXPECT_EQ(utf8.output, "ä");
}

// The pseudo-handle cannot be refused here (Wine and Windows 8 and later
// have it), so a null handle stands in for the refusal of Windows 7.
TEST(WindowsElevation, FallsBackToTheProcessToken) {
  HANDLE raw = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw));
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  BOOL ok = GetTokenInformation(raw, TokenElevation, &elevation, sizeof elevation, &size);
  CloseHandle(raw);
  ASSERT_TRUE(ok);
  bool want = elevation.TokenIsElevated != 0;
  EXPECT_EQ(platform::win32::tokenElevated(nullptr), want);
  EXPECT_EQ(platform::isElevated(), want);
}

}  // namespace
