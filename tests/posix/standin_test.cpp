// The stand-in schtasks.exe and icacls.exe, run as the processes they are.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/text.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/system.h"
#include "state.h"
#include "test_support.h"

namespace {

const std::string kBin = std::string(SORVANE_BUILD_DIR) + "/standin-bin";

// A failed call gives "exit status N" in error, while what the tool printed is kept in output, so
// tests can check the two apart.
struct Outcome {
  std::string error;  // "" on exit code 0
  std::string output;
};

class StandIn : public testsupport::TempProgramData {
 protected:
  void SetUp() override {
    TempProgramData::SetUp();
    savedPath_ = platform::getEnv("PATH");
    std::string path = kBin + ":" + savedPath_.value_or("/usr/bin:/bin");
    testsupport::setEnv("PATH", path.c_str());
  }
  // PATH is put back before the base class cleans up. An unset PATH is passed on as null, not as
  // an empty string, which would be a different state.
  void TearDown() override {
    testsupport::setEnv("PATH", savedPath_ ? savedPath_->c_str() : nullptr);
    TempProgramData::TearDown();
  }

  // Uses the full path, so the tool under test does not depend on PATH. Being static and without
  // shared state of its own, it can be called from several threads.
  static Outcome tool(const std::string& name, const std::vector<std::string>& args) {
    auto r = platform::runProcess(kBin + "/" + name, args);
    return {r.error ? r.error->message() : "", r.output};
  }
  std::string sim(const std::string& name = "") const {
    return root_ + "/Simulated Windows" + (name.empty() ? "" : "/" + name);
  }
  // Replaces the whole file, so Fail lines from an earlier call are gone. The ASSERTs leave only
  // this helper when they fail; the test itself carries on.
  void machine(const std::string& text) const {
    ASSERT_TRUE(platform::makeDirs(sim()));
    ASSERT_TRUE(platform::writeFile(sim("machine.txt"), text));
  }
  // A missing file and an empty one both read as "". Tests that must know a file is absent ask
  // platform::fileSize instead.
  std::string read(const std::string& path) const {
    auto r = platform::readFile(path);
    return r ? *r : "";
  }
  // A UTF-16LE file with a byte-order mark, as the program writes task.xml.
  std::string writeUtf16(const std::string& name, const std::string& text, bool bom = true) const {
    std::string bytes = bom ? std::string("\xFF\xFE") : std::string();
    // Low byte first: "<" is written as 3C 00. A character outside the 16-bit range becomes two
    // units, each written this way.
    for (char16_t u : toUtf16(text)) {
      bytes += static_cast<char>(u & 0xFF);
      bytes += static_cast<char>(u >> 8);
    }
    std::string path = root_ + "/" + name;
    EXPECT_TRUE(platform::writeFile(path, bytes));
    return path;
  }

  // Empty when PATH was not set at all, which TearDown tells apart from a PATH that was set to "".
  std::optional<std::string> savedPath_;
};

std::string taskXml(const std::string& command, const std::string& arguments) {
  return "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n"
         "<Task version=\"1.2\" "
         "xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\r\n"
         "  <Actions Context=\"Author\">\r\n    <Exec>\r\n      <Command>" +
         command + "</Command>\r\n      <Arguments>" + arguments +
         "</Arguments>\r\n    </Exec>\r\n  </Actions>\r\n</Task>\r\n";
}

const std::string kNotFound = "ERROR: The system cannot find the file specified.\n";

TEST_F(StandIn, SchtasksCreateQueryRunDelete) {
  // After decoding, the arguments are --child exit 7 "hi & bye". The quotes keep the last part one
  // argument, and the test program, run as the child, supplies the exit code and text checked
  // below.
  std::string xml = taskXml(testsupport::selfPath(), "--child exit 7 &quot;hi &amp; bye&quot;");
  std::string file = writeUtf16("task.xml", xml);
  EXPECT_EQ(tool("schtasks.exe", {"/Query", "/TN", "Sorvane Snapshots"}).output, kNotFound);
  auto created = tool("schtasks.exe", {"/Create", "/TN", "Sorvane Snapshots", "/XML", file, "/F"});
  EXPECT_EQ(created.error, "") << created.output;
  EXPECT_TRUE(platform::isDirectory(sim()));
  EXPECT_EQ(read(sim("Tasks/Sorvane Snapshots.xml")), xml);  // stored as UTF-8

  EXPECT_EQ(tool("schtasks.exe", {"/query", "/tn", "Sorvane Snapshots"}).error, "");
  // Without /F an existing task is not replaced. The next call has /f and succeeds, with every
  // switch in a different case.
  EXPECT_EQ(tool("schtasks.exe", {"/Create", "/TN", "Sorvane Snapshots", "/XML", file}).error,
            "exit status 1");
  EXPECT_EQ(tool("schtasks.exe", {"/cReAtE", "/tn", "Sorvane Snapshots", "/xml", file, "/f"}).error,
            "");

  // /Run waits for the action and passes on its exit code and output.
  auto ran = tool("schtasks.exe", {"/Run", "/TN", "Sorvane Snapshots"});
  EXPECT_EQ(ran.error, "exit status 7");
  EXPECT_NE(ran.output.find("hi & bye\n"), std::string::npos) << ran.output;

  EXPECT_EQ(tool("schtasks.exe", {"/Delete", "/TN", "Sorvane Snapshots", "/F"}).error, "");
  EXPECT_FALSE(platform::fileSize(sim("Tasks/Sorvane Snapshots.xml")));
  auto again = tool("schtasks.exe", {"/Delete", "/TN", "Sorvane Snapshots", "/F"});
  EXPECT_EQ(again.error, "exit status 1");
  EXPECT_EQ(again.output, kNotFound);
  auto query = tool("schtasks.exe", {"/Query", "/TN", "Sorvane Snapshots"});
  EXPECT_EQ(query.error, "exit status 1");
  EXPECT_EQ(query.output, kNotFound);
  EXPECT_EQ(tool("schtasks.exe", {"/Run", "/TN", "Sorvane Snapshots"}).error, "exit status 1");
}

TEST_F(StandIn, SchtasksRefusesBadDefinitions) {
  // Building the table already writes most of the files. Each case differs from a usable
  // definition in one respect, and its name labels a failure.
  struct Case {
    std::string name;
    std::string file;
  } cases[] = {
      {"no byte-order mark", writeUtf16("a.xml", taskXml("/bin/true", "run"), false)},
      {"no Arguments", writeUtf16("b.xml",
                                  "<Task version=\"1.2\"><Actions><Exec><Command>x"
                                  "</Command></Exec></Actions></Task>")},
      {"empty Command", writeUtf16("c.xml", taskXml("", "run"))},
      {"not a task", writeUtf16("d.xml",
                                "<Other><Exec><Command>x</Command><Arguments>run"
                                "</Arguments></Exec></Other>")},
      {"bad entity", writeUtf16("e.xml", taskXml("a &bogus; b", "run"))},
      {"security descriptor that is no SDDL",
       writeUtf16("g.xml",
                  "<Task version=\"1.2\"><RegistrationInfo><SecurityDescriptor>everyone"
                  "</SecurityDescriptor></RegistrationInfo><Actions><Exec><Command>x"
                  "</Command><Arguments>run</Arguments></Exec></Actions></Task>")},
      {"odd length", root_ + "/f.xml"},
      {"missing file", root_ + "/none.xml"},
  };
  // Three bytes: the mark and half of a UTF-16 unit. The table only names this path, so the file
  // must be written before the loop.
  ASSERT_TRUE(platform::writeFile(root_ + "/f.xml", "\xFF\xFE<"));
  for (const auto& c : cases) {
    auto r = tool("schtasks.exe", {"/Create", "/TN", "T", "/XML", c.file, "/F"});
    EXPECT_EQ(r.error, "exit status 1") << c.name;
    EXPECT_TRUE(r.output.starts_with("ERROR: ")) << c.name << ": " << r.output;
  }
  // All cases use the task name T, so a single accepted definition would leave this file behind.
  EXPECT_FALSE(platform::fileSize(sim("Tasks/T.xml")));
  EXPECT_EQ(tool("schtasks.exe", {"/Create", "/TN", "T"}).error, "exit status 1");
  EXPECT_EQ(tool("schtasks.exe", {"/Frobnicate", "/TN", "T"}).error, "exit status 1");
  EXPECT_EQ(tool("schtasks.exe", {}).error, "exit status 1");
}

TEST_F(StandIn, SchtasksKeepsTheSchemasCommandLimit) {
  // 260 characters, not bytes, after entities are decoded.
  const std::string longest = "/" + std::string(259, 'a');
  // One slash and 259 two-byte characters: 260 characters but 519 bytes. A limit counted in bytes
  // would refuse it.
  std::string wide = "/";
  for (int i = 0; i < 259; ++i) wide += "\xC3\xA4";
  struct Case {
    std::string command;
    bool accepted;
  } cases[] = {
      {longest, true},
      {wide, true},
      {"/" + std::string(255, 'a') + "&amp;b&lt;", true},
      {longest + "b", false},
      {wide + "b", false},
  };
  // The third command is 266 characters as written but 259 once &amp; and &lt; are decoded, so it
  // passes. The refused ones come to 261 characters each.
  for (const auto& c : cases) {
    std::string file = writeUtf16("long.xml", taskXml(c.command, "run"));
    auto r = tool("schtasks.exe", {"/Create", "/TN", "T", "/XML", file, "/F"});
    if (c.accepted) {
      EXPECT_EQ(r.error, "") << r.output;
      continue;
    }
    EXPECT_EQ(r.error, "exit status 1");
    EXPECT_EQ(r.output,
              "ERROR: The task XML contains a value which is incorrectly formatted or out of "
              "range.\n(5,16):Command:" +
                  c.command + "\n");
  }
  // Only the accepted ones were stored: the last is the third.
  EXPECT_NE(read(sim("Tasks/T.xml")).find("&amp;b&lt;"), std::string::npos);
}

TEST_F(StandIn, FailLinesInjectFailures) {
  std::string file = writeUtf16("task.xml", taskXml("/bin/true", "run"));
  // Only lines that match a call may affect it. The first schtasks.exe line is limited to /Delete,
  // so the /Create below succeeds, and comments, blank lines and a CR LF ending must not disturb
  // the reading.
  machine(
      "# a comment\n\n"
      "Volume\tDeviceID=\\\\?\\Volume{1}\\\tDriveLetter=C:\n"
      "Fail\tCall=Win32_ShadowCopy.Create\n"
      "Fail\tCall=schtasks.exe\tArg=/Delete\r\n"
      "Fail\tCall=icacls.exe\tArg=/setowner\n");
  EXPECT_EQ(tool("schtasks.exe", {"/Create", "/TN", "T", "/XML", file}).error, "");
  auto del = tool("schtasks.exe", {"/Delete", "/TN", "T", "/F"});
  EXPECT_EQ(del.error, "exit status 1");
  EXPECT_EQ(del.output, "ERROR: injected failure\n");
  // The injected failure comes before any work is done, so the task is still stored.
  EXPECT_TRUE(platform::fileSize(sim("Tasks/T.xml")));

  std::string dir = root_ + "/d";
  ASSERT_TRUE(platform::makeDirs(dir));
  EXPECT_EQ(tool("icacls.exe", {dir, "/inheritance:r", "/grant:r", "*S-1-5-18:(OI)(CI)F"}).error,
            "");
  auto owner = tool("icacls.exe", {dir, "/setowner", "*S-1-5-32-544"});
  EXPECT_EQ(owner.error, "exit status 1");
  EXPECT_EQ(owner.output, "ERROR: injected failure\n");

  // Without Arg the line matches any call of the tool, here a /Query.
  machine("Fail\tCall=schtasks.exe\n");
  EXPECT_EQ(tool("schtasks.exe", {"/Query", "/TN", "T"}).output, "ERROR: injected failure\n");
  EXPECT_EQ(read(sim("machine.txt")), "Fail\tCall=schtasks.exe\n");  // never rewritten

  // schtasks.exe prints a chosen text and exits with a chosen code.
  machine("Fail\tCall=schtasks.exe\tArg=/Query\tText=ERROR: Access is denied.\tExit=5\n");
  // Text and Exit take the place of the usual "ERROR: injected failure" and exit code 1.
  auto denied = tool("schtasks.exe", {"/Query", "/TN", "T"});
  EXPECT_EQ(denied.error, "exit status 5");
  EXPECT_EQ(denied.output, "ERROR: Access is denied.\n");
}

TEST_F(StandIn, IcaclsRecordsGrantsAndOwner) {
  std::string dir = root_ + "/Data Ä";
  std::string other = root_ + "/other";
  ASSERT_TRUE(platform::makeDirs(dir));
  ASSERT_TRUE(platform::makeDirs(other));
  ::chmod(dir.c_str(), 0700);
  const std::vector<std::string> grants = {"*S-1-5-18:(OI)(CI)F", "*S-1-5-32-544:(OI)(CI)F",
                                           "*S-1-5-32-545:(OI)(CI)RX"};
  std::vector<std::string> args = {dir, "/inheritance:r", "/grant:r"};
  args.insert(args.end(), grants.begin(), grants.end());
  EXPECT_EQ(tool("icacls.exe", args).error, "");
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The folder was set to 0700 just before, so 0755 can only come from the tool, which opens it
  // because of the grant to S-1-5-32-545.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  const std::string grantText = "grants=" + grants[0] + " " + grants[1] + " " + grants[2];
  EXPECT_EQ(read(sim("acl.txt")), dir + "\t" + grantText + "\towner=\n");

  EXPECT_EQ(tool("icacls.exe", {other, "/SetOwner", "*S-1-5-18"}).error, "");
  EXPECT_EQ(tool("icacls.exe", {dir, "/setowner", "*S-1-5-32-544"}).error, "");
  EXPECT_EQ(tool("icacls.exe", {dir, "/inheritance:r", "/grant:r", grants[2]}).error, "");
  // Each call changes its own field and keeps the other: the folder's owner survives the second
  // /grant:r, while that call replaces the three old grants by one.
  EXPECT_EQ(read(sim("acl.txt")), dir + "\tgrants=" + grants[2] + "\towner=*S-1-5-32-544\n" +
                                      other + "\tgrants=\towner=*S-1-5-18\n");
}

// A folder's permission bits follow what its grants give accounts other than
// SYSTEM and Administrators on the folder itself.
TEST_F(StandIn, IcaclsFolderModeFollowsTheGrants) {
  std::string dir = root_ + "/d";
  ASSERT_TRUE(platform::makeDirs(dir));
  const std::string system = "*S-1-5-18:(OI)(CI)F", admins = "*S-1-5-32-544:(OI)(CI)F";
  struct Case {
    std::vector<std::string> grants;
    mode_t want;
  } cases[] = {
      {{system, admins, "*S-1-5-32-545:(OI)(CI)RX"}, 0755},
      {{system, admins, "*S-1-5-32-545:(OI)(IO)RX"}, 0711},
      {{system, admins}, 0700},
      {{"*S-1-5-32-545:(OI)(IO)F"}, 0711},
  };
  // One folder serves all cases, so each mode must be worked out afresh from the new grants. With
  // (IO) a grant applies to what is inside and not to the folder itself, so even F gives only
  // 0711, against 0755 for an RX that applies to the folder.
  for (const auto& c : cases) {
    std::vector<std::string> args = {dir, "/inheritance:r", "/grant:r"};
    args.insert(args.end(), c.grants.begin(), c.grants.end());
    ASSERT_EQ(tool("icacls.exe", args).error, "") << c.grants.back();
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.want) << c.grants.back();
  }
}

TEST_F(StandIn, IcaclsErrors) {
  std::string dir = root_ + "/d";
  ASSERT_TRUE(platform::makeDirs(dir));
  auto missing = tool("icacls.exe", {root_ + "/none", "/setowner", "*S-1-5-32-544"});
  EXPECT_EQ(missing.error, "exit status 2");
  EXPECT_TRUE(
      missing.output.starts_with(root_ + "/none: The system cannot find the file specified."))
      << missing.output;
  // Near misses of the accepted forms, such as a SID without its star, an unsupported right or
  // inheritance flags in another order: (OI)(IO) is accepted above, (IO)(OI) is not. These exit
  // with 1, a missing folder with 2.
  const std::vector<std::vector<std::string>> usage = {
      {},
      {dir},
      {dir, "/grant:r", "*S-1-5-18:(OI)(CI)F"},
      {dir, "/inheritance:r", "/grant:r"},
      {dir, "/inheritance:r", "/grant:r", "S-1-5-18:(OI)(CI)F"},
      {dir, "/inheritance:r", "/grant:r", "*S-1-5-18:(OI)(CI)M"},
      {dir, "/inheritance:r", "/grant:r", "*S-1-5-18:F"},
      {dir, "/inheritance:r", "/grant:r", "*S-1-5-18:(IO)(OI)RX"},
      {dir, "/inheritance:r", "/grant:r", "*S-1-5-18:(CI)(IO)RX"},
      {dir, "/setowner", "Administrators"},
      {dir, "/setowner", "*S-1-5-32-544", "extra"},
  };
  for (const auto& args : usage) {
    EXPECT_EQ(tool("icacls.exe", args).error, "exit status 1") << args.size();
  }
  EXPECT_FALSE(platform::fileSize(sim("acl.txt")));
}

// Eight processes update one acl.txt at the same time. An update overwritten by another would show
// up as a missing line.
TEST_F(StandIn, IcaclsKeepsEveryLineWhenRunConcurrently) {
  constexpr int kCount = 8;
  std::vector<std::string> dirs;
  for (int i = 0; i < kCount; ++i) {
    dirs.push_back(root_ + "/dir" + std::to_string(i));
    ASSERT_TRUE(platform::makeDirs(dirs.back()));
  }
  std::vector<std::thread> threads;
  // Sized before the threads start, so each one writes its own element and the vector never moves.
  std::vector<std::string> errors(kCount);
  for (int i = 0; i < kCount; ++i) {
    // The index is captured by value because the loop changes i while the threads run.
    threads.emplace_back([&, i] {
      errors[i] = tool("icacls.exe", {dirs[i], "/setowner", "*S-1-5-32-544"}).error;
    });
  }
  // Joining comes before errors and acl.txt are read, and a std::thread destroyed while still
  // joinable would end the program.
  for (auto& t : threads) t.join();
  std::string acl = read(sim("acl.txt"));
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(errors[i], "");
    EXPECT_NE(acl.find(dirs[i] + "\tgrants=\towner=*S-1-5-32-544\n"), std::string::npos) << i;
  }
}

TEST_F(StandIn, PrepareDataDirSetsAccessListAndOwner) {
  ASSERT_TRUE(prepareDataDir());
  std::string dir = root_ + "/Sorvane Snapshots";
  EXPECT_TRUE(platform::isDirectory(dir));
  // With grants for SYSTEM and Administrators only, nobody else gets access, hence the mode 0700
  // below.
  EXPECT_EQ(read(sim("acl.txt")),
            dir + "\tgrants=*S-1-5-18:(OI)(CI)F *S-1-5-32-544:(OI)(CI)F\towner=*S-1-5-32-544\n");
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(prepareDataDir());  // an existing folder is fine
}

TEST_F(StandIn, PrepareDataDirReportsEitherIcaclsCall) {
  struct Case {
    std::string arg;
    bool grantsRecorded;
  } cases[] = {{"/grant:r", false}, {"/setowner", true}};
  // The order of the cases matters because acl.txt is kept between them. Grants are set first, so
  // failing /grant:r records nothing, while failing /setowner comes after the grants are stored.
  // Run the other way round, the first case's grants would still be there.
  for (const auto& c : cases) {
    machine("Fail\tCall=icacls.exe\tArg=" + c.arg + "\n");
    auto r = prepareDataDir();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "icacls.exe: exit status 1: ERROR: injected failure");
    EXPECT_TRUE(platform::isDirectory(dataDir()));  // the folder stays
    EXPECT_EQ(read(sim("acl.txt")).find("grants=*S-1-5-18") != std::string::npos, c.grantsRecorded)
        << c.arg;
    EXPECT_EQ(read(sim("acl.txt")).find("owner=*"), std::string::npos);
  }
}

TEST_F(StandIn, PrepareDataDirStopsWhenTheFolderCannotBeMade) {
  // A plain file with the folder's name makes creating the folder fail. That acl.txt is absent at
  // the end shows no access list or owner was recorded after that.
  ASSERT_TRUE(platform::writeFile(root_ + "/Sorvane Snapshots", "a file in the way"));
  auto r = prepareDataDir();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("Sorvane Snapshots"), std::string::npos);
  EXPECT_FALSE(platform::fileSize(sim("acl.txt")));
}

}  // namespace
