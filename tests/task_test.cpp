// The hourly task: its definition document, the file form, and schtasks.exe.
#include "task.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/text.h"
#include "local_zone.h"
#include "platform/fs.h"
#include "platform/scheduler.h"
#include "platform/system.h"
#include "state.h"
#include "test_support.h"

#ifdef _WIN32
#include <windows.h>
#else
#include "sim/simmachine.h"
#endif

namespace {

Time at(int64_t y, int mo, int d, int h, int mi, int s, int32_t offset) {
  CivilTime c;
  c.year = y, c.month = mo, c.day = d, c.hour = h, c.minute = mi, c.second = s;
  return *Time::fromCivil(c, offset);
}

const char* const kDocument = R"(<?xml version="1.0" encoding="UTF-16"?>
<Task version="1.2" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task">
  <RegistrationInfo>
    <SecurityDescriptor>D:(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;AU)</SecurityDescriptor>
    <Author>Sorvane</Author>
    <Description>Takes an hourly Volume Shadow Copy snapshot so deleted or overwritten files can be recovered from Previous Versions.</Description>
  </RegistrationInfo>
  <Triggers>
    <TimeTrigger>
      <Repetition>
        <Interval>PT1H</Interval>
        <StopAtDurationEnd>false</StopAtDurationEnd>
      </Repetition>
      <StartBoundary>2024-03-06T15:00:00</StartBoundary>
      <Enabled>true</Enabled>
    </TimeTrigger>
  </Triggers>
  <Principals>
    <Principal id="Author">
      <UserId>S-1-5-18</UserId>
      <RunLevel>HighestAvailable</RunLevel>
    </Principal>
  </Principals>
  <Settings>
    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>
    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>
    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>
    <AllowHardTerminate>true</AllowHardTerminate>
    <StartWhenAvailable>true</StartWhenAvailable>
    <RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>
    <IdleSettings>
      <StopOnIdleEnd>false</StopOnIdleEnd>
      <RestartOnIdle>false</RestartOnIdle>
    </IdleSettings>
    <AllowStartOnDemand>true</AllowStartOnDemand>
    <Enabled>true</Enabled>
    <Hidden>false</Hidden>
    <RunOnlyIfIdle>false</RunOnlyIfIdle>
    <WakeToRun>false</WakeToRun>
    <ExecutionTimeLimit>PT10M</ExecutionTimeLimit>
    <Priority>7</Priority>
  </Settings>
  <Actions Context="Author">
    <Exec>
      <Command>C:\Program Files\Sorvane\sorvane-snapshots.exe</Command>
      <Arguments>run</Arguments>
    </Exec>
  </Actions>
</Task>
)";

// ---- the document ----

TEST(TaskXML, Document) {
  EXPECT_EQ(
      taskXML("C:\\Program Files\\Sorvane\\sorvane-snapshots.exe", at(2024, 3, 6, 15, 0, 0, 3600)),
      kDocument);
}

TEST(TaskXML, StartBoundaryInTheTimesOwnZone) {
  auto boundary = [](Time t) {
    std::string doc = taskXML("x.exe", t);
    size_t begin = doc.find("<StartBoundary>") + 15;
    return doc.substr(begin, doc.find("</StartBoundary>") - begin);
  };
  EXPECT_EQ(boundary(at(2024, 3, 6, 15, 0, 0, 3600)), "2024-03-06T15:00:00");
  EXPECT_EQ(boundary(at(2024, 3, 6, 15, 0, 0, 3600).utc()), "2024-03-06T14:00:00");
  EXPECT_EQ(boundary(at(2024, 12, 31, 23, 30, 0, 19800)), "2024-12-31T23:30:00");
  EXPECT_EQ(boundary(at(987, 1, 2, 3, 4, 5, 0)), "0987-01-02T03:04:05");
}

TEST(TaskXML, CommandEscaping) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"C:\\Tools\\sorvane-snapshots.exe", "C:\\Tools\\sorvane-snapshots.exe"},
      {"C:\\Tools & Co\\s.exe", "C:\\Tools &amp; Co\\s.exe"},
      {"C:\\Bob's\\s.exe", "C:\\Bob&#39;s\\s.exe"},
      {"\"<a>\"", "&#34;&lt;a&gt;&#34;"},
      {"a\tb\nc\rd", "a&#x9;b&#xA;c&#xD;d"},
      {std::string("a\0b\x01\x1f", 5),
       "a\xef\xbf\xbd"
       "b\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xef\xbf\xbe\xef\xbf\xbf", "\xef\xbf\xbd\xef\xbf\xbd"},            // U+FFFE, U+FFFF
      {"x\xff\xe2\x82y", "x\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdy"},        // one per invalid byte
      {"\x7f\xc2\x85 é 😀 \xef\xbf\xbd", "\x7f\xc2\x85 é 😀 \xef\xbf\xbd"},  // in XML's range
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapeXMLText(c.in), c.want) << quote(c.in);
    std::string doc = taskXML(c.in, at(2024, 3, 6, 15, 0, 0, 0));
    EXPECT_NE(doc.find("<Command>" + c.want + "</Command>"), std::string::npos) << quote(c.in);
  }
}

// ---- the file form ----

TEST(TaskFileBytes, Utf16LittleEndianWithCRLF) {
  EXPECT_EQ(taskFileBytes(""), "\xff\xfe");
  EXPECT_EQ(taskFileBytes("a\n"), std::string("\xff\xfe"
                                              "a\0\r\0\n\0",
                                              8));
  EXPECT_EQ(taskFileBytes("é€😀"), std::string("\xff\xfe\xe9\x00\xac\x20\x3d\xd8\x00\xde", 10));

  const std::string doc = taskXML("C:\\Grüße\\😀\\s.exe", at(2024, 3, 6, 15, 0, 0, 0));
  const std::string bytes = taskFileBytes(doc);
  ASSERT_EQ(bytes.size() % 2, 0u);
  std::u16string units;
  for (size_t i = 2; i < bytes.size(); i += 2) {
    units += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                   static_cast<unsigned char>(bytes[i + 1]) << 8);
  }
  const size_t lines = std::count(doc.begin(), doc.end(), '\n');
  EXPECT_EQ(bytes.size(), 2 + 2 * (toUtf16(doc).size() + lines));
  EXPECT_EQ(units.substr(units.size() - 2), u"\r\n");
  for (size_t i = 0; i < units.size(); ++i) {
    if (units[i] == u'\n') {
      EXPECT_TRUE(i > 0 && units[i - 1] == u'\r') << i;
    }
  }
  std::string back = fromUtf16(units);
  EXPECT_NE(back.find("<Command>C:\\Grüße\\😀\\s.exe</Command>\r\n"), std::string::npos);
}

// ---- nextHour ----

TEST(NextHour, WholeAndFractionalOffsets) {
  struct Case {
    Time t;
    const char* want;
  } cases[] = {
      {at(2024, 3, 6, 9, 59, 59, 3600), "2024-03-06T10:00:00+01:00"},
      {at(2024, 3, 6, 10, 0, 0, 3600), "2024-03-06T11:00:00+01:00"},
      {at(2024, 3, 6, 10, 0, 0, 3600).add(1), "2024-03-06T11:00:00+01:00"},
      {at(2024, 3, 6, 23, 30, 0, 3600), "2024-03-07T00:00:00+01:00"},
      {at(2024, 12, 31, 23, 30, 0, 0), "2025-01-01T00:00:00Z"},
      {at(2024, 3, 6, 10, 10, 0, 19800), "2024-03-06T10:30:00+05:30"},
      {at(2024, 3, 6, 10, 40, 0, 19800), "2024-03-06T11:30:00+05:30"},
      {at(2024, 3, 6, 10, 30, 0, 19800), "2024-03-06T11:30:00+05:30"},
      {at(2024, 3, 6, 10, 50, 0, 20700), "2024-03-06T11:45:00+05:45"},
      {at(2024, 3, 6, 10, 10, 0, -12600), "2024-03-06T10:30:00-03:30"},
  };
  for (const auto& c : cases) {
    Time next = nextHour(c.t);
    EXPECT_EQ(next.rfc3339(), c.want) << c.t.rfc3339();
    EXPECT_GT(next, c.t);
    EXPECT_LE(next - c.t, kHour);
  }
}

TEST(LocalZoneNextHour, FromTheLocalClock) {
  REQUIRE_KNOWN_ZONE();
  const bool kolkata = localzone::current() == localzone::Zone::Kolkata;
  const Time t = localzone::wall(2024, 3, 6, 10, 10).local();
  const Time next = nextHour(t);
  CivilTime c = next.civil();
  EXPECT_EQ(c.hour, kolkata ? 10 : 11);
  EXPECT_EQ(c.minute, kolkata ? 30 : 0);
  std::string doc = taskXML("x.exe", next);
  EXPECT_NE(doc.find(kolkata ? "<StartBoundary>2024-03-06T10:30:00</StartBoundary>"
                             : "<StartBoundary>2024-03-06T11:00:00</StartBoundary>"),
            std::string::npos);
  // The minutes of a start taken from the machine's clock follow its offset.
  CivilTime now = nextHour(Time::now()).civil();
  EXPECT_EQ(now.minute, kolkata ? 30 : 0);
  EXPECT_EQ(now.second, 0);
}

// Across a daylight-saving change the start is shown on the clock of the new
// offset: 01:30 before the spring change starts at 03:00, 02:30 summer time on
// the autumn change night at 02:00 winter time. 01:30 summer time that night
// starts at 02:00 still in summer time.
TEST(LocalZoneNextHour, TaskStartFollowsTheClockChange) {
  REQUIRE_KNOWN_ZONE();
  if (localzone::current() != localzone::Zone::Berlin) GTEST_SKIP() << "no clock change here";
  struct Case {
    Time now;
    std::string start;
  } cases[] = {
      {localzone::wall(2024, 3, 31, 1, 30), "2024-03-31T03:00:00+02:00"},
      {*Time::fromCivil({2024, 10, 27, 2, 30}, 7200), "2024-10-27T02:00:00+01:00"},
      {*Time::fromCivil({2024, 10, 27, 1, 30}, 7200), "2024-10-27T02:00:00+02:00"},
  };
  for (const auto& c : cases) {
    Time start = taskStart(c.now.local());
    EXPECT_EQ(start - c.now, 30 * kMinute);
    EXPECT_EQ(start.rfc3339(), c.start);
    std::string doc = taskXML("x.exe", start);
    EXPECT_NE(doc.find("<StartBoundary>" + c.start.substr(0, 19) + "</StartBoundary>"),
              std::string::npos)
        << doc;
  }
}

// ---- schtasks.exe ----

TEST(TaskArgs, Lists) {
  EXPECT_EQ(taskCreateArgs("C:\\ProgramData\\Sorvane Snapshots\\task.xml"),
            (std::vector<std::string>{"/Create", "/TN", "Sorvane Snapshots", "/XML",
                                      "C:\\ProgramData\\Sorvane Snapshots\\task.xml", "/F"}));
  EXPECT_EQ(taskDeleteArgs(),
            (std::vector<std::string>{"/Delete", "/TN", "Sorvane Snapshots", "/F"}));
}

// Only the Task Scheduler's codes for a missing file or path mean "no such
// task"; every other failure means the program cannot tell. The words come
// from the system, so they are shown but never read.
TEST(TaskQuery, NoSuchTaskOnlyFromItsCodes) {
  EXPECT_TRUE(platform::meansNoSuchTask(0x80070002));
  EXPECT_TRUE(platform::meansNoSuchTask(0x80070003));
  for (uint32_t other : {0x80070005u, 0x80041315u, 0x80041002u, 0x00000002u, 0u}) {
    EXPECT_FALSE(platform::meansNoSuchTask(other)) << other;
  }
  Error e = platform::schedulerError("ITaskFolder::GetTask", 0x80070005, "Access is denied.\r\n");
  EXPECT_EQ(e.message(), "ITaskFolder::GetTask: Access is denied (0x80070005)");
  ASSERT_NE(e.comCode(), nullptr);
  EXPECT_EQ(e.comCode()->HResult, 0x80070005u);
  EXPECT_EQ(platform::schedulerError("ITaskFolder::GetTask", 0x8004131A, " ").message(),
            "ITaskFolder::GetTask: error 0x8004131A");
}

class TaskRegistration : public testsupport::TempProgramData {
 protected:
  static bool exists(const std::string& path) { return platform::fileSize(path).has_value(); }
};

// An executable path that exercises the escaping and non-ASCII letters; the
// task is never run, so the file need not exist.
const std::string kExe = "C:\\Tools & Co\\Grüße 'Ω'\\sorvane-snapshots.exe";

TEST_F(TaskRegistration, WriteFailureRunsNothing) {
  // No data directory: task.xml cannot be written.
  ASSERT_TRUE(verifyDataDir());
  Done r = registerTask(kExe);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(isNotExist(r.error())) << r.error().message();
  EXPECT_FALSE(r.error().message().starts_with("schtasks"));
}

#ifndef _WIN32

std::string simFile(const std::string& root, const std::string& name) {
  return joinPath(joinPath(root, "Simulated Windows", '/'), name, '/');
}

TEST_F(TaskRegistration, RegisterQueryDelete) {
  ASSERT_TRUE(platform::makeDirs(dataDir()));
  ASSERT_TRUE(verifyDataDir());
  const Time before = Time::now();
  Done r = registerTask(kExe);
  const Time after = Time::now();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(exists(dataFile("task.xml")));

  // The stand-in keeps the decoded document: the exact text with CR LF, and
  // the start at the next whole hour.
  auto stored = platform::readFile(simFile(root_, "Tasks/Sorvane Snapshots.xml"));
  ASSERT_TRUE(stored) << stored.error().message();
  const std::string& text = *stored;
  std::string want;
  for (char c : taskXML(kExe, nextHour(before)))
    want += c == '\n' ? std::string("\r\n") : std::string(1, c);
  if (text != want) {
    want.clear();
    for (char c : taskXML(kExe, nextHour(after)))
      want += c == '\n' ? std::string("\r\n") : std::string(1, c);
  }
  EXPECT_EQ(text, want);
  EXPECT_NE(text.find("<SecurityDescriptor>" + std::string(kTaskSDDL) + "</SecurityDescriptor>"),
            std::string::npos);

  EXPECT_EQ(hourlyTaskExists(), true);
  EXPECT_TRUE(deleteTask());
  EXPECT_EQ(hourlyTaskExists(), false);
  // No task: nothing runs, and a missing task is no error.
  ASSERT_TRUE(platform::writeFile(simFile(root_, "machine.txt"), "Fail\tCall=schtasks.exe\n"));
  EXPECT_TRUE(deleteTask());
}

TEST_F(TaskRegistration, FailedCreateStillRemovesTheFile) {
  ASSERT_TRUE(platform::makeDirs(dataDir()));
  ASSERT_TRUE(verifyDataDir());
  ASSERT_TRUE(platform::makeDirs(joinPath(root_, "Simulated Windows", '/')));
  ASSERT_TRUE(platform::writeFile(simFile(root_, "machine.txt"),
                                  "# refuse every create\nFail\tCall=schtasks.exe\tArg=/Create\n"));
  Done r = registerTask(kExe);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "schtasks /Create: exit status 1: ERROR: injected failure");
  EXPECT_FALSE(exists(dataFile("task.xml")));
  EXPECT_FALSE(exists(simFile(root_, "Tasks/Sorvane Snapshots.xml")));
}

TEST_F(TaskRegistration, FailedDeleteNamesOnlyTheFirstArgument) {
  ASSERT_TRUE(platform::makeDirs(dataDir()));
  ASSERT_TRUE(verifyDataDir());
  ASSERT_TRUE(registerTask(kExe));
  ASSERT_TRUE(
      platform::writeFile(simFile(root_, "machine.txt"), "Fail\tCall=schtasks.exe\tArg=/Delete\n"));
  Done r = deleteTask();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "schtasks /Delete: exit status 1: ERROR: injected failure");
}

TEST_F(TaskRegistration, ToolThatCannotStart) {
  ASSERT_TRUE(platform::makeDirs(dataDir()));
  ASSERT_TRUE(verifyDataDir());
  ASSERT_TRUE(registerTask(kExe));
  struct Restore {
    std::optional<std::string> path = platform::getEnv("PATH");
    ~Restore() { testsupport::setEnv("PATH", path ? path->c_str() : nullptr); }
  } restore;
  testsupport::setEnv("PATH", root_.c_str());  // holds no schtasks.exe
  Done r = deleteTask();
  ASSERT_FALSE(r.has_value());
  const std::string& msg = r.error().message();
  EXPECT_TRUE(msg.starts_with("schtasks /Delete: ")) << msg;
  EXPECT_TRUE(msg.ends_with(": ")) << msg;
  EXPECT_EQ(msg.find("exit status"), std::string::npos) << msg;
  EXPECT_GT(msg.size(), std::string("schtasks /Delete: : ").size()) << msg;
  EXPECT_EQ(hourlyTaskExists(), true);
}

// The stand-in scheduler answers from its task store; a Fail line for GetTask
// answers with its code, whatever its words: the codes of a missing file or
// path mean no task, any other means the program cannot tell, and then
// deleteTask removes nothing.
TEST_F(TaskRegistration, TheSchedulersAnswerDecidesByCode) {
  ASSERT_TRUE(platform::makeDirs(dataDir()));
  ASSERT_TRUE(verifyDataDir());
  ASSERT_TRUE(registerTask(kExe));
  const std::string stored = simFile(root_, "Tasks/Sorvane Snapshots.xml");
  struct Case {
    const char* name;
    std::string failLine;
    std::optional<bool> exists;  // none: cannot tell
    std::string error;
  } cases[] = {
      {"registered", "", true, ""},
      {"file not found, in German", "Fail\tCall=GetTask\tHResult=0x80070002\tText=Datei fehlt",
       false, ""},
      {"path not found", "Fail\tCall=GetTask\tHResult=0x80070003", false, ""},
      {"access denied, in German",
       "Fail\tCall=GetTask\tArg=Sorvane Snapshots\tHResult=0x80070005\tText=Zugriff verweigert.",
       std::nullopt, "ITaskFolder::GetTask: Zugriff verweigert (0x80070005)"},
      {"another code", "Fail\tCall=GetTask\tHResult=0x80041315", std::nullopt,
       "ITaskFolder::GetTask: HRESULT 0x80041315 (0x80041315)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::resetProcessState();
    ASSERT_TRUE(platform::writeFile(simFile(root_, "machine.txt"), c.failLine + "\n"));
    Result<bool> answer = hourlyTaskExists();
    if (c.exists) {
      ASSERT_TRUE(answer) << answer.error().message();
      EXPECT_EQ(*answer, *c.exists);
      continue;
    }
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().message(), c.error);
    Done deleted = deleteTask();
    ASSERT_FALSE(deleted.has_value());
    EXPECT_EQ(deleted.error().message(),
              "cannot tell whether task \"Sorvane Snapshots\" exists, so nothing was removed: " +
                  c.error);
    EXPECT_TRUE(exists(stored));
  }
}

#else

bool underWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::string systemDir() {
  wchar_t buf[MAX_PATH];
  UINT n = GetSystemDirectoryW(buf, MAX_PATH);
  return fromUtf16(std::u16string(buf, buf + n));
}

// The one real check of the document: Wine's Task Scheduler parses what
// schtasks.exe /Create /XML hands it (it rejects, for example, a wrong
// namespace), security descriptor included. Wine stores a definition of its
// own making without the security descriptor, so who may see the task
// cannot be shown here. Whether the task exists is asked of Wine's own
// Task Scheduler service through its interfaces, as on Windows; a second
// /Delete failing shows that the delete happened.
TEST_F(TaskRegistration, RegisterAndDeleteWithWinesScheduler) {
  if (!underWine()) GTEST_SKIP() << "registers a real task; run under Wine only";
  ASSERT_TRUE(platform::makeDirs(dataDir()));
  ASSERT_TRUE(verifyDataDir());
  Done r = registerTask(kExe);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(exists(dataFile("task.xml")));
  EXPECT_TRUE(exists(systemDir() + "\\Tasks\\Sorvane Snapshots"));
  EXPECT_EQ(hourlyTaskExists(), true);
  Done deleted = deleteTask();
  EXPECT_TRUE(deleted) << deleted.error().message();
  EXPECT_FALSE(exists(systemDir() + "\\Tasks\\Sorvane Snapshots"));
  EXPECT_EQ(hourlyTaskExists(), false);
  EXPECT_TRUE(deleteTask());  // nothing left to delete
  Done again = schtasks(taskDeleteArgs());
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().message().starts_with("schtasks /Delete: exit status 1: "))
      << again.error().message();
}

// Wine's scheduler cannot store a task where a folder of that name stands.
// Nor can it read a definition that is no task (SCHED_E_MALFORMEDXML): it
// cannot tell whether the task exists, and deleteTask then removes nothing.
TEST_F(TaskRegistration, FailedCreateStillRemovesTheFileOnWine) {
  if (!underWine()) GTEST_SKIP() << "changes the system's task folder; run under Wine only";
  const std::string blocker = systemDir() + "\\Tasks\\Sorvane Snapshots";
  ASSERT_FALSE(exists(blocker) || platform::isDirectory(blocker));
  ASSERT_TRUE(platform::makeDirs(blocker));
  ASSERT_TRUE(platform::makeDirs(dataDir()));
  ASSERT_TRUE(verifyDataDir());
  Done r = registerTask(kExe);
  std::u16string wide = toUtf16(blocker);
  RemoveDirectoryW(reinterpret_cast<const wchar_t*>(wide.c_str()));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("schtasks /Create: exit status 1: "))
      << r.error().message();
  EXPECT_FALSE(exists(dataFile("task.xml")));
  ASSERT_TRUE(platform::writeFile(blocker, "not a task"));
  Result<bool> answer = hourlyTaskExists();
  Done deleted = deleteTask();
  DeleteFileW(reinterpret_cast<const wchar_t*>(wide.c_str()));
  ASSERT_FALSE(answer.has_value()) << *answer;
  EXPECT_TRUE(answer.error().message().starts_with("ITaskFolder::GetTask: "))
      << answer.error().message();
  EXPECT_NE(answer.error().message().find("0x8004131A"), std::string::npos)
      << answer.error().message();
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(deleted.error().message(),
            "cannot tell whether task \"Sorvane Snapshots\" exists, so nothing was removed: " +
                answer.error().message());
}

#endif

}  // namespace
