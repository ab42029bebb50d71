/*
 * Runs the platform layer against real files, processes, environment variables and, on Windows,
 * the registry, and compares what comes back byte for byte where it can. Many process tests start
 * this test program again with "--child" and a mode such as print-args, exit or spawn-holder, so
 * that the child's output and end are known beforehand. File tests work in a temporary folder, and
 * kTrickyArgs feeds both the quoting test and the one that passes arguments to a child. What
 * differs between Windows and other systems is chosen by _WIN32.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "../standin/args.h"
#include "core/error.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "test_support.h"

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it builds on.
#include <sddl.h>

#include "core/text.h"
#endif

namespace {

// A path built from plain char would be read in the system's narrow encoding, which on Windows
// need not be UTF-8; char8_t fixes the encoding.
std::filesystem::path fsPath(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

using PlatformFiles = testsupport::TempDir;

// Arguments that break careless quoting. On a Windows command line backslashes are special only in
// front of a quote, so an argument with a blank and a backslash at its end is the hard case: left
// single, that backslash would escape the closing quote. The empty argument vanishes unless it is
// written as a pair of quotes.
const std::vector<std::string> kTrickyArgs = {
    "plain",
    "with blank",
    "",
    "tab\there",
    "quote\"inside",
    "\"",
    "trailing\\",
    "trailing blank\\",
    "two trailing\\\\",
    "back\\\\\"quote",
    "C:\\Program Files\\Sorvane Snapshots\\",
    "\\\\server\\share",
    "Grüße, 日本 🎉",
    "-volume \xC3\x84:\\",
    "  ",
};

// Quotes are added only for an empty argument or one with a blank, tab or quote, so a\b stays as
// it is. Backslashes before a quote are doubled and one more escapes the quote itself: two
// backslashes and a quote become five backslashes and a quote. Those at the end of a quoted
// argument are doubled too.
TEST(PlatformQuote, WindowsArgs) {
  struct Case {
    std::string arg, want;
  } cases[] = {
      {"run", "run"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"a\tb", "\"a\tb\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\b", "a\\b"},
      {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
      {"C:\\Sorvane Snapshots\\", "\"C:\\Sorvane Snapshots\\\\\""},
      {"*S-1-5-32-545:(OI)(CI)RX", "*S-1-5-32-545:(OI)(CI)RX"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::quoteWindowsArg(c.arg), c.want) << c.arg;
}

TEST(PlatformQuote, RoundTripsThroughTheSplitter) {
  std::string line;
  // The blank after the last argument stays in the line, and the splitter must not make an extra
  // empty argument of it.
  for (const auto& a : kTrickyArgs) line += platform::quoteWindowsArg(a) + " ";
  EXPECT_EQ(standin::splitWindowsArgs(line), kTrickyArgs);
}

// Codes up to 65535 print in decimal and larger ones in hexadecimal, the form in which Windows
// fault codes are usually written.
TEST(PlatformProcess, ExitStatusText) {
  struct Case {
    unsigned long code;
    std::string want;
  } cases[] = {{1, "exit status 1"},
               {5, "exit status 5"},
               {65535, "exit status 65535"},
               {65536, "exit status 0x10000"},
               {0xC0000005ul, "exit status 0xc0000005"}};
  for (const auto& c : cases) EXPECT_EQ(platform::exitStatusText(c.code), c.want);
}

TEST(PlatformProcess, ArgumentsReachTheChildUnchanged) {
  std::vector<std::string> args = {"--child", "print-args"};
  args.insert(args.end(), kTrickyArgs.begin(), kTrickyArgs.end());
  auto out = platform::runProcess(testsupport::selfPath(), args);
  ASSERT_FALSE(out.error) << out.error->message();
  std::string want;
  // The child prints each argument in hexadecimal within brackets, so no console encoding can
  // alter it and an empty one still shows, as "[]".
  for (const auto& a : kTrickyArgs) want += "[" + testsupport::hexEncode(a) + "]\n";
  std::string got = out.output;
  // Text output on Windows ends lines with \r\n. The hexadecimal lines hold no \r of their own, so
  // dropping it hides no difference.
  std::erase(got, '\r');
  EXPECT_EQ(got, want);
}

// A nonzero exit code comes back as an error, yet the output is still delivered with it.
TEST(PlatformProcess, ExitCodeAndOutput) {
  auto out = platform::runProcess(testsupport::selfPath(), {"--child", "exit", "5", "five"});
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message(), "exit status 5");
  EXPECT_TRUE(out.output.starts_with("five")) << out.output;
  auto ok = platform::runProcess(testsupport::selfPath(), {"--child", "exit", "0"});
  EXPECT_FALSE(ok.error);
#ifdef _WIN32
  // Codes from 65536 on, such as an access violation's, print in hexadecimal.
  auto crash = platform::runProcess(testsupport::selfPath(), {"--child", "exit", "-1073741819"});
  // -1073741819 is the signed reading of 0xC0000005: 4294967296 - 1073741819 = 3221225477.
  ASSERT_TRUE(crash.error);
  EXPECT_EQ(crash.error->message(), "exit status 0xc0000005");
#endif
}

// The "child PID grandchild PID" line of a spawn-holder child; -1 for an ID
// the output lacks.
std::pair<long, long> holderIds(const std::string& output) {
  // sscanf leaves a variable alone when its part of the line is not there, so output cut short
  // keeps -1, and callers test for an ID above 0.
  long child = -1, grandchild = -1;
  std::sscanf(output.c_str(), "child %ld grandchild %ld", &child, &grandchild);
  return {child, grandchild};
}

// Under Wine this also stands for schtasks.exe, whose start of Wine's desktop
// process passed the pipe on; that a real Windows tool never leaves such a
// process behind rests on documentation alone.
TEST(PlatformProcess, ReturnsWhenTheChildEndsThoughAGrandchildHoldsTheOutput) {
  auto out = platform::runProcess(testsupport::selfPath(), {"--child", "spawn-holder", "exit"});
  auto [child, grandchild] = holderIds(out.output);
  // An ASSERT, as the calls below need a real process ID.
  ASSERT_GT(grandchild, 0) << out.output;
  // Had the call waited for the pipe to end, the grandchild (120 s) would be gone.
  EXPECT_TRUE(testsupport::processRunning(grandchild));
  // Stopped by hand, or it would outlive the test for the rest of its 120 s.
  testsupport::stopProcess(grandchild);
  EXPECT_FALSE(out.error) << out.error->message();
  EXPECT_GT(child, 0) << out.output;
}

// The child hangs and has started a grandchild that holds the output as well. The call must come
// back at the limit with the timeout text, hand over what was printed until then, and leave
// neither process running.
TEST(PlatformProcess, StopsAToolThatNeverEnds) {
  const std::string self = testsupport::selfPath();
  // The IDs are printed at the child's start; a machine too slow to get there
  // within the limit gets a longer one.
  for (int seconds : {2, 10, 60}) {
    std::chrono::milliseconds limit = std::chrono::seconds(seconds);
    auto out = platform::runProcess(self, {"--child", "spawn-holder", "hang"}, limit);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->message(), platform::timeoutText(self, limit));
    auto [child, grandchild] = holderIds(out.output);
    // Without the grandchild's ID the run proves nothing, so the next longer limit is tried. The
    // 60 s round does not skip: there a missing ID fails the assertions below.
    if (grandchild <= 0 && seconds != 60) continue;
    ASSERT_GT(child, 0) << out.output;
    ASSERT_GT(grandchild, 0) << out.output;
    EXPECT_TRUE(testsupport::processGone(child));
    // What it started goes too: a process group natively, a job on Windows
    // (where a process may not join one, on Windows 7 inside another job, the
    // grandchild would stay; Wine cannot show that case).
    EXPECT_TRUE(testsupport::processGone(grandchild));
    // EXPECT lets the test go on after a failure, so a grandchild that did survive is cleared away
    // here.
    testsupport::stopProcess(grandchild);
    break;
  }
}

// A limit of whole seconds is given in s, any other in ms: 1500 ms would not come out even.
TEST(PlatformProcess, TimeoutTextNamesToolAndTime) {
  EXPECT_EQ(platform::timeoutText("C:\\Windows\\system32\\schtasks.exe", std::chrono::seconds(120)),
            "C:\\Windows\\system32\\schtasks.exe did not end within 120 s and was stopped");
  EXPECT_EQ(platform::timeoutText("icacls.exe", std::chrono::milliseconds(1500)),
            "icacls.exe did not end within 1500 ms and was stopped");
}

// Only the program's name is looked for in the message, as the rest may be the system's own
// wording.
TEST(PlatformProcess, StartFailureNamesTheProgram) {
  auto out = platform::runProcess("sorvane-no-such-program.exe", {});
  ASSERT_TRUE(out.error);
  EXPECT_NE(out.error->message().find("sorvane-no-such-program.exe"), std::string::npos)
      << out.error->message();
  EXPECT_TRUE(out.output.empty());
}

#ifdef _WIN32
// A bare name is placed in the system directory, while a full path passes through unchanged.
TEST(PlatformProcess, SystemToolIsInTheSystemDirectory) {
  wchar_t buf[MAX_PATH + 1];
  // On success the returned length leaves out the closing zero, so it is exactly the length of the
  // text.
  UINT n = GetSystemDirectoryW(buf, MAX_PATH + 1);
  std::wstring dir(buf, n);
  // wchar_t has 16 bits on Windows, so copying unit by unit into a u16string loses nothing.
  std::string want = fromUtf16(std::u16string(dir.begin(), dir.end())) + "\\schtasks.exe";
  EXPECT_EQ(platform::systemTool("schtasks.exe"), want);
  EXPECT_EQ(platform::systemTool("C:\\x\\tool.exe"), "C:\\x\\tool.exe");
}

TEST(PlatformProcess, StandardErrorIsCaptured) {
  auto out = platform::runProcess("cmd.exe", {"/c", "echo out& echo err 1>&2& exit 3"});
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message(), "exit status 3");
  // Searched for, not compared whole: cmd ends lines with \r\n, and its echo also prints the blank
  // before the redirection.
  EXPECT_NE(out.output.find("out"), std::string::npos) << out.output;
  EXPECT_NE(out.output.find("err"), std::string::npos) << out.output;
}
#else
TEST(PlatformProcess, StandardErrorIsCapturedAndInputIsEmpty) {
  EXPECT_EQ(platform::systemTool("schtasks.exe"), "schtasks.exe");
  // `cat` copies standard input to the output. With an empty input it ends at once and adds
  // nothing; with an inherited terminal it would wait for typing.
  auto out = platform::runProcess("sh", {"-c", "echo out; echo err >&2; cat; exit 3"});
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message(), "exit status 3");
  EXPECT_EQ(out.output, "out\nerr\n");
}
#endif

TEST_F(PlatformFiles, ReadWriteReplace) {
  std::string path = at("status.txt");
  // The length is given because a plain C string would end at the zero byte. The \r\n would show
  // any newline translation, and \xFF is not valid UTF-8, so the bytes must pass through
  // uninterpreted.
  std::string bytes("a\0b\r\n\xFF", 6);
  ASSERT_TRUE(platform::writeFile(path, bytes));
  EXPECT_EQ(*platform::readFile(path), bytes);
  EXPECT_EQ(*platform::fileSize(path), 6u);
  // Shorter than the six bytes before it, so a write that did not cut the file off would leave a
  // tail behind.
  ASSERT_TRUE(platform::writeFile(path, "x"));
  EXPECT_EQ(*platform::readFile(path), "x");

  ASSERT_TRUE(platform::replaceFile(path, "new text"));
  EXPECT_EQ(*platform::readFile(path), "new text");
  // The new text goes to a ".tmp" file beside the target first, and the rename must leave none
  // behind.
  EXPECT_FALSE(platform::fileSize(path + ".tmp"));
  ASSERT_TRUE(platform::replaceFile(at("fresh.txt"), ""));
  EXPECT_EQ(*platform::fileSize(at("fresh.txt")), 0u);

  ASSERT_TRUE(platform::removeFile(path));
  auto gone = platform::readFile(path);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(isNotExist(gone.error()));
  // rfind with position 0 tests for a prefix; what follows the colon is the system's text.
  EXPECT_EQ(gone.error().message().rfind("open " + path + ": ", 0), 0u) << gone.error().message();
  EXPECT_TRUE(isNotExist(platform::removeFile(path).error()));
  EXPECT_TRUE(isNotExist(platform::fileSize(path).error()));
}

// The folder is not created on the way, and the error still counts as "not there", so a caller can
// tell it from other failures.
TEST_F(PlatformFiles, ReplaceIntoMissingFolderLeavesNothing) {
  std::string path = at("missing") + platform::pathSeparator() + "status.txt";
  auto r = platform::replaceFile(path, "x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(isNotExist(r.error()));
  EXPECT_FALSE(platform::isDirectory(at("missing")));
}

TEST_F(PlatformFiles, ReplaceFailingRenameKeepsOldFile) {
  // A folder in the way of the rename: the temporary file stays, nothing is lost.
  std::string path = at("busy");
  ASSERT_TRUE(platform::makeDirs(path + platform::pathSeparator() + "inside"));
  auto r = platform::replaceFile(path, "text");
  ASSERT_FALSE(r);
  // The target's path is also the start of the ".tmp" path, so a message naming either one passes.
  EXPECT_NE(r.error().message().find(path), std::string::npos) << r.error().message();
  EXPECT_TRUE(platform::isDirectory(path));
  EXPECT_EQ(*platform::readFile(path + ".tmp"), "text");
}

TEST_F(PlatformFiles, AppendCreatesButNeverMakesFolders) {
  std::string path = at("log.txt");
  ASSERT_TRUE(platform::appendFile(path, "one\r\n", platform::Keep::SharedFile));
  ASSERT_TRUE(platform::appendFile(path, "two\r\n", platform::Keep::SharedFile));
  EXPECT_EQ(*platform::readFile(path), "one\r\ntwo\r\n");
  std::string deep = at("none") + platform::pathSeparator() + "log.txt";
  auto r = platform::appendFile(deep, "x", platform::Keep::SharedFile);
  ASSERT_FALSE(r);
  EXPECT_TRUE(isNotExist(r.error()));
  EXPECT_FALSE(platform::isDirectory(at("none")));
}

// Missing parents are made too, and a closing separator does no harm. A file in the way is an
// error both as the last part of the path and as a part in the middle.
TEST_F(PlatformFiles, MakeDirs) {
  char sep = platform::pathSeparator();
  std::string deep = at("a") + sep + "b" + sep + "c";
  ASSERT_TRUE(platform::makeDirs(deep));
  EXPECT_TRUE(platform::isDirectory(deep));
  EXPECT_TRUE(platform::makeDirs(deep + sep));  // existing is fine
  ASSERT_TRUE(platform::writeFile(at("file"), "x"));
  EXPECT_FALSE(platform::isDirectory(at("file")));
  EXPECT_FALSE(platform::makeDirs(at("file")));
  EXPECT_FALSE(platform::makeDirs(at("file") + sep + "sub"));
}

TEST_F(PlatformFiles, NonAsciiPaths) {
  char sep = platform::pathSeparator();
  std::string dir = at("Dätä ü 日本") + sep + "Sorvane Snapshots";
  ASSERT_TRUE(platform::makeDirs(dir));
  EXPECT_TRUE(platform::isDirectory(dir));
  std::string file = dir + sep + "størrelse.txt";
  ASSERT_TRUE(platform::replaceFile(file, "äöü"));
  ASSERT_TRUE(platform::appendFile(file, "!", platform::Keep::SharedFile));
  EXPECT_EQ(*platform::readFile(file), "äöü!");
  // Each of the three umlauts takes two bytes in UTF-8 and the "!" one: 3 * 2 + 1 = 7.
  EXPECT_EQ(*platform::fileSize(file), 7u);
  // Asked of the standard library, because a wrong encoding used alike for writing and reading
  // would pass the checks above.
  EXPECT_TRUE(std::filesystem::exists(fsPath(file)));
}

// The result has two layers: an error when the lock file cannot be opened, and a null lock when
// someone else holds it. Both attempts come from this one process, so the lock must also shut out
// a second attempt by its holder's own process.
TEST_F(PlatformFiles, LockFileWaitsAndTimesOut) {
  std::string path = at("lock");
  auto first = platform::lockFile(path, 0);
  ASSERT_TRUE(first);
  ASSERT_NE(*first, nullptr);
  EXPECT_TRUE(platform::fileSize(path));  // created when missing
  auto second = platform::lockFile(path, 0);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, nullptr);
  // Letting go of the object releases the lock, so the next attempt gets it.
  first->reset();
  auto third = platform::lockFile(path, 0);
  ASSERT_TRUE(third);
  EXPECT_NE(*third, nullptr);
  auto noDir = platform::lockFile(at("none") + platform::pathSeparator() + "lock", 0);
  EXPECT_FALSE(noDir);
}

TEST(PlatformSystem, Environment) {
  testsupport::setEnv("SORVANE_TEST_VAR", "wert Ä");
  EXPECT_EQ(platform::getEnv("SORVANE_TEST_VAR"), "wert Ä");
  // A null value removes the variable, which getEnv must report as missing and not as an empty
  // text.
  testsupport::setEnv("SORVANE_TEST_VAR", nullptr);
  EXPECT_EQ(platform::getEnv("SORVANE_TEST_VAR"), std::nullopt);
}

// The expected ending is the file name of the test program, so renaming that program means
// changing it here.
TEST(PlatformSystem, ExecutablePath) {
  auto path = platform::executablePath();
  ASSERT_TRUE(path);
#ifdef _WIN32
  EXPECT_TRUE(path->ends_with("\\sorvane-tests.exe")) << *path;
#else
  EXPECT_TRUE(path->ends_with("/sorvane-tests")) << *path;
#endif
  EXPECT_GT(*platform::fileSize(*path), 0u);
}

#ifndef _WIN32
// The two flag values differ only in 0x30 and 0x40, which pick the icon line; the 0x10000 they
// share leaves no trace in the output.
TEST(PlatformSystem, MessageBoxPrintsOnLinux) {
  testing::internal::CaptureStdout();
  platform::messageBox("Text\nline two", "Caption", 0x10030);
  platform::messageBox("ok", "Sorvane Snapshots", 0x10040);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Caption\nicon: warning\n\nText\nline two\n"
            "Sorvane Snapshots\nicon: information\n\nok\n");
}

TEST(PlatformSystem, WriteOutAndErrAreUnchangedBytes) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  platform::writeOut("out ä\n");
  platform::writeErr("err \xFF\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "out ä\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "err \xFF\n");
}
#endif

}  // namespace

namespace {

// A REG_MULTI_SZ value written in one call and read back whole: natively the
// stand-in's file, under Wine the prefix's real registry (64-bit view). A
// value of a key that is gone is missing, not an error of another kind.
using MachineRegistry = testsupport::TempProgramData;

TEST_F(MachineRegistry, StringsRoundTrip) {
  const std::string key = "SOFTWARE\\Sorvane Snapshots Test";
  // Clears what an interrupted earlier run may have left; it must succeed when there is no such
  // key.
  ASSERT_TRUE(platform::removeMachineKey(key));
  // The blank at the end of the first string and the characters outside ASCII must survive. None
  // is empty, since an empty string marks the end of a REG_MULTI_SZ list.
  const std::vector<std::string> strings = {"last_error = ", "volume = C:\\", "grüße = ✓"};
  ASSERT_TRUE(platform::setMachineStrings(key, "Record", strings));
  auto read = platform::machineStrings(key, "Record");
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, strings);
  ASSERT_TRUE(platform::setMachineStrings(key, "Record", {"one = 1"}));  // replaced whole
  EXPECT_EQ(platform::machineStrings(key, "Record"), std::vector<std::string>{"one = 1"});
#ifdef _WIN32
  // Owned by Administrators, set again on a key that was there already: an
  // owner could always rewrite its list.
  HKEY h = nullptr;
  // READ_CONTROL is the right needed to read the owner. KEY_WOW64_64KEY makes a 32-bit build look
  // at the 64-bit view as well.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, testsupport::wide(key).c_str(), 0,
                          READ_CONTROL | KEY_WOW64_64KEY, &h),
            ERROR_SUCCESS);
  std::vector<BYTE> sd(4096);
  DWORD size = static_cast<DWORD>(sd.size());
  const LSTATUS got = RegGetKeySecurity(h, OWNER_SECURITY_INFORMATION, sd.data(), &size);
  // Closed before the result is asserted, as a failed ASSERT returns from the test and would leave
  // the key open.
  RegCloseKey(h);
  ASSERT_EQ(got, ERROR_SUCCESS);
  wchar_t* text = nullptr;
  ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(
      sd.data(), SDDL_REVISION_1, OWNER_SECURITY_INFORMATION, &text, nullptr));
  // Copied so that the buffer, which the conversion allocated and the caller must free with
  // LocalFree, is released before the comparison.
  const std::wstring owner = text;
  LocalFree(text);
  EXPECT_EQ(owner, L"O:BA");
#endif
  ASSERT_TRUE(platform::removeMachineKey(key));
  ASSERT_TRUE(platform::removeMachineKey(key));  // already gone
  auto gone = platform::machineStrings(key, "Record");
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(isNotExist(gone.error())) << gone.error().message();
}

}  // namespace
