// The WMI operations against the simulated machine, and the simulation's own
// behaviour. Every test runs on its own ProgramData folder and checks at the
// end that no simulated object or value is left and the thread set-up is undone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "core/format.h"
#include "core/text.h"
#include "local_zone.h"
#include "sim/simmachine.h"
#include "sim/simobjects.h"
#include "test_support.h"
#include "wmi.h"

namespace {

// Raw strings, so each backslash stands once here; wqlEscaped doubles them where a query's string
// literal needs it. Both paths end in a backslash, as a Win32_Volume DeviceID does.
const std::string kC = R"(\\?\Volume{11111111-2222-3333-4444-555555555555}\)";
const std::string kD = R"(\\?\Volume{aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}\)";
// What one copy adds to UsedSpace when the volume line has no Sim.CopySize. Tests that need round
// figures set that field instead.
constexpr uint64_t kCopy = sim::kDefaultCopySize;

// Joins the parts with tabs into one machine line: {"A", "B"} gives "A\tB\n". The separator
// depends on whether the output is still empty, so an empty first part would get no tab after it.
std::string line(std::initializer_list<std::string> parts) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : "\t") + p;
  return out + "\n";
}

// The 10^12 capacity matters beyond this helper: CreateListDeleteAndNotFound expects a new storage
// row's MaxSpace to be 5% of it, 50000000000, and other tests compare both figures literally.
std::string volume(const std::string& letter, const std::string& id) {
  return line({"Win32_Volume", "DriveLetter=" + letter, "DeviceID=" + id, "Capacity=1000000000000",
               "FreeSpace=400000000000"});
}

// Adds simulation fields to the volume's own record. Several fields go into one call when the
// caller puts tabs between them, as in "Sim.NewStorageMax=12345\tSim.CopySize=1000".
std::string volumeWith(const std::string& letter, const std::string& id,
                       const std::string& fields) {
  std::string l = volume(letter, id);
  // The newline has to go first, or the extra fields would start a line of their own and no longer
  // belong to the volume.
  l.pop_back();
  return l + "\t" + fields + "\n";
}

// The Volume field holds the reference that sim::volumeReference builds from the DeviceID.
// shadowLine differs: its VolumeName is the bare DeviceID.
std::string storage(const std::string& id, uint64_t used, uint64_t allocated, uint64_t max) {
  return line({"Win32_ShadowStorage", "Volume=" + sim::volumeReference(id),
               "UsedSpace=" + std::to_string(used), "AllocatedSpace=" + std::to_string(allocated),
               "MaxSpace=" + std::to_string(max)});
}

// The date goes in unchecked, which lets ShadowsFailAsAWhole pass one that is a digit short.
std::string shadowLine(const std::string& id, const std::string& date,
                       const std::string& volumeID) {
  return line({"Win32_ShadowCopy", "ID=" + id, "InstallDate=" + date, "VolumeName=" + volumeID});
}

// A text as a WQL string literal holds it: each backslash doubled.
std::string wqlEscaped(const std::string& text) {
  std::string out;
  // Both arms are built as std::string because a conditional expression needs one common type.
  for (char ch : text) out += ch == '\\' ? std::string("\\\\") : std::string(1, ch);
  return out;
}

// The n-th of a series of copies, one minute apart, oldest first.
std::string seriesID(int n) {
  // The number fills the last GUID group, padded to 12 digits: n = 1 ends in 000000000001. With
  // braces that is 38 characters, so the buffer has room to spare.
  char buf[48];
  std::snprintf(buf, sizeof buf, "{00000000-0000-0000-0000-%012d}", n);
  return buf;
}
// Minutes carry into hours: n = 61 gives 20240101010100, one minute past one. The text stays a
// real time of day only for n from 0 to 1439; the largest series here ends at 63, which is 01:03.
std::string seriesDate(int n) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "20240101%02d%02d00.000000+000", n / 60, n % 60);
  return buf;
}

// Fixture for tests that run against a machine file. They write the file, act through a
// connection, then parse the file again to see what was really stored. Connections are locals of
// the test body, so they are closed before TearDown counts what is left.
class WmiSim : public testsupport::TempProgramData {
 protected:
  // The override hides the base's SetUp, so it has to be called here. Resetting the simulation's
  // process-wide state keeps one test's leftovers from reaching the next, since the tests share a
  // process.
  void SetUp() override {
    TempProgramData::SetUp();
    sim::resetProcessState();
  }
  // EXPECT rather than ASSERT, so that one leak does not hide the other two results. A connection
  // still open here would show up as a live object and as a thread depth above zero.
  void TearDown() override {
    TempProgramData::TearDown();
    EXPECT_EQ(sim::liveObjects(), 0);
    EXPECT_EQ(sim::liveValues(), 0);
    EXPECT_EQ(sim::threadInitDepth(), 0);
  }

  // Replaces the whole file, so a test can call it again for each case. Binary mode keeps LF and
  // CR exactly as given, and the temporary stream is flushed and closed before the function
  // returns.
  void writeMachine(const std::string& text) {
    std::filesystem::create_directories(sim::folder());
    std::ofstream(sim::machinePath(), std::ios::binary) << text;
  }
  // Reads the file anew on each call. If it cannot be opened, the result is an empty string and no
  // error is raised.
  std::string machineText() {
    std::ifstream in(sim::machinePath(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // A fresh snapshot parsed from disk, so checks see what was written back rather than what a
  // connection holds in memory. objects() hands out pointers into the snapshot, so keep it in a
  // local for as long as the rows are used.
  sim::Machine machine() { return sim::Machine::parse(machineText()); }
  // Counts the copies of the whole file, across volumes, including those that a listing leaves
  // out, such as copies made under Sim.HideNewCopies.
  size_t copies() { return machine().objects("Win32_ShadowCopy").size(); }
  // Returns the first row by value, since the pointers refer to the local snapshot that dies on
  // return. Tests with rows for several volumes go through machine() and index them instead.
  sim::Record storageRow() {
    sim::Machine m = machine();
    auto rows = m.objects("Win32_ShadowStorage");
    return rows.empty() ? sim::Record{} : *rows.front();
  }

  // Uses EXPECT because gtest's ASSERT macros need a function returning void. After a failure it
  // hands back a default wmi, so the test is marked failed but its body carries on.
  static wmi open() {
    Result<wmi> c = openWMI();
    EXPECT_TRUE(c.has_value()) << c.error().message();
    return c ? std::move(*c) : wmi();
  }
};

TEST_F(WmiSim, DefaultMachineWrittenOnFirstUse) {
  EXPECT_FALSE(std::filesystem::exists(sim::machinePath()));
  {
    wmi c = open();
    EXPECT_EQ(sim::threadInitDepth(), 1);
    WithError<VolumeInfo> info = c.volumeInfo("C:\\");
    ASSERT_FALSE(info.error) << info.error->message();
    EXPECT_EQ(info.value.DeviceID, R"(\\?\Volume{3f1c8d52-6a0e-4b7d-9e21-5c4a7b80d1e6}\)");
    // The shift counts in GiB: 500 << 30 is 536870912000 bytes. The ULL suffix is needed, as the
    // result does not fit a 32-bit int.
    EXPECT_EQ(info.value.Capacity, 500ULL << 30);
    EXPECT_EQ(info.value.FreeSpace, 200ULL << 30);
    EXPECT_FALSE(info.value.HasStorage);
  }
  // The inner block has closed the connection by now, and the default machine is on disk with one
  // volume, no copies and no storage row.
  EXPECT_EQ(machine().objects("Win32_Volume").size(), 1u);
  EXPECT_EQ(copies(), 0u);
  EXPECT_TRUE(machine().objects("Win32_ShadowStorage").empty());
}

TEST_F(WmiSim, OpenFailuresUndoTheThreadSetUp) {
  // The three stages of opening a connection, in the order they are called. A later failure leaves
  // more to undo: ConnectServer fails when the thread is already set up and the locator exists.
  const std::pair<const char*, const char*> cases[] = {
      {"Call=CoInitializeEx", "CoInitializeEx: Generic failure"},
      {"Call=WbemScripting.SWbemLocator", "WbemScripting.SWbemLocator: Generic failure"},
      {"Call=ConnectServer\tHResult=0x80070005\tDescription=denied",
       "ConnectServer: HRESULT 0x80070005 (denied)"},
  };
  for (const auto& [rule, message] : cases) {
    SCOPED_TRACE(rule);
    writeMachine(volume("C:", kC) + "Fail\t" + rule + "\n");
    // Calls openWMI directly, because the fixture's open() would count the expected failure as a
    // test failure.
    Result<wmi> c = openWMI();
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().message(), message);
    ASSERT_NE(c.error().inner(), nullptr);
    // Checked while the failed result is still in scope, so the clean-up must have happened inside
    // openWMI and not in some later destructor.
    EXPECT_EQ(sim::threadInitDepth(), 0);
    EXPECT_EQ(sim::liveObjects(), 0);
  }
}

// The Sim line's trace: each call served, in order, after this process's ID.
// The kill knob is left to the sweep, where the program is a child process.
TEST_F(WmiSim, TraceRecordsEachCallInOrder) {
  std::string trace = root_ + "/trace.txt";
  writeMachine(volume("C:", kC) + "Sim\tTrace=" + trace + "\n");
  {
    wmi c = open();
    (void)c.deleteShadow("{00000000-0000-0000-0000-000000000001}");  // a missing copy
  }
  std::ifstream in(trace);
  std::vector<std::string> got;
  for (std::string l; std::getline(in, l);) got.push_back(l);
  std::string pid = std::to_string(::getpid()) + "\t";
  std::vector<std::string> want = {pid + "CoInitializeEx", pid + "WbemScripting.SWbemLocator",
                                   pid + "ConnectServer"};
  // An ASSERT, because the lines below read the first four entries and would run past the end of a
  // shorter trace. Further lines are allowed.
  ASSERT_GE(got.size(), want.size() + 1);
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 3), want);
  EXPECT_EQ(got[3], pid + "Get\tWin32_ShadowCopy.ID=\"{00000000-0000-0000-0000-000000000001}\"");
}

TEST_F(WmiSim, CloseIsIdempotentAndMovesKeepOneOwner) {
  wmi c = open();
  // The move hands over the thread set-up and the services object. If both objects kept them, the
  // closes below would undo the set-up twice and the depth would miss zero.
  wmi moved = std::move(c);
  c.close();  // the moved-from connection owns nothing
  EXPECT_EQ(sim::threadInitDepth(), 1);
  EXPECT_EQ(sim::liveObjects(), 1);
  moved.close();
  // The second close must change nothing; a repeated undo would take the depth from 0 to -1.
  moved.close();
  EXPECT_EQ(sim::threadInitDepth(), 0);
  EXPECT_EQ(sim::liveObjects(), 0);
}

// The three copies have the same clock reading but different offsets, so a parser that ignored the
// offset would give them one instant. The suffix is in minutes: 14:30 at +060 is 13:30 UTC with
// offset 3600 seconds, and at -300 it is 19:30 UTC with offset -18000.
TEST_F(WmiSim, ShadowsKeepOrderAndOffsets) {
  writeMachine(
      volume("C:", kC) + volume("D:", kD) +
      shadowLine("{A0000000-0000-0000-0000-000000000001}", "20240315143000.000250+060", kC) +
      shadowLine("{B0000000-0000-0000-0000-000000000002}", "20240315143000.000250-300", kD) +
      shadowLine("{C0000000-0000-0000-0000-000000000003}", "20240315143000.000250+000", kC));
  wmi c = open();
  Result<std::vector<Shadow>> list = c.shadows();
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 3u);
  const struct {
    const char* id;
    int hour;
    int32_t offset;
    // A reference is fine here because kC and kD have static storage and outlive the table.
    const std::string& volume;
  } want[] = {
      {"{A0000000-0000-0000-0000-000000000001}", 13, 3600, kC},
      {"{B0000000-0000-0000-0000-000000000002}", 19, -18000, kD},
      {"{C0000000-0000-0000-0000-000000000003}", 14, 0, kC},
  };
  for (size_t i = 0; i < 3; ++i) {
    const Shadow& s = (*list)[i];
    EXPECT_EQ(s.ID, want[i].id);
    EXPECT_EQ(s.VolumeName, want[i].volume);
    EXPECT_EQ(s.Created.offset(), want[i].offset);
    // The fraction .000250 is 250 microseconds, written here as 250000 nanoseconds.
    CivilTime utc{2024, 3, 15, want[i].hour, 30, 0, 250000};
    // Compares instants only: the expected time has offset 0 while the first copy's is 3600, and
    // they must still be equal. That is why the offset has its own check above.
    EXPECT_EQ(s.Created, *Time::fromCivil(utc, 0)) << s.ID;
  }
}

TEST_F(WmiSim, ShadowsFailAsAWhole) {
  const std::string good =
      shadowLine("{A0000000-0000-0000-0000-000000000001}", "20240315143000.000000+060", kC);
  // In the first two cases a readable row comes before the bad one, so returning the rows read so
  // far would be caught. The first date has 13 digits before the dot instead of 14. In the second,
  // Skip=1 lets the first InstallDate through and fails the next. In the third the query itself
  // fails, and its text leads the message.
  const std::pair<std::string, std::string> cases[] = {
      {good + shadowLine("{B0000000-0000-0000-0000-000000000002}", "2024031514300.000000+060", kC),
       R"(not a WMI datetime: "2024031514300.000000+060")"},
      {good + good + "Fail\tCall=InstallDate\tSkip=1\n", "InstallDate: Generic failure"},
      {good + "Fail\tCall=ExecQuery\n",
       "SELECT ID, InstallDate, VolumeName FROM Win32_ShadowCopy: Generic failure"},
  };
  for (const auto& [extra, message] : cases) {
    SCOPED_TRACE(message);
    writeMachine(volume("C:", kC) + extra);
    wmi c = open();
    Result<std::vector<Shadow>> list = c.shadows();
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().message(), message);
  }
}

TEST_F(WmiSim, CreateListDeleteAndNotFound) {
  writeMachine(volume("C:", kC));
  wmi c = open();
  Result<std::string> id = c.createShadow("C:\\");
  ASSERT_TRUE(id) << id.error().message();
  // A GUID of 36 characters plus the two braces.
  ASSERT_EQ(id->size(), 38u);
  EXPECT_EQ(id->front(), '{');
  EXPECT_EQ(*id, toUpper(*id));

  Result<std::vector<Shadow>> list = c.shadows();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ID, *id);
  EXPECT_EQ((*list)[0].VolumeName, kC);

  // The first copy creates the storage row: 5% of the capacity, one copy in use.
  sim::Record row = storageRow();
  EXPECT_EQ(row.get("Volume"), sim::volumeReference(kC));
  EXPECT_EQ(row.get("MaxSpace"), "50000000000");
  EXPECT_EQ(row.get("UsedSpace"), std::to_string(kCopy));
  EXPECT_EQ(row.get("AllocatedSpace"), std::to_string(kCopy));

  // IDs match without regard to case; a second delete finds nothing and succeeds.
  ASSERT_TRUE(c.deleteShadow(toLower(*id)));
  // Deleting removes the copy's record, while the storage row stays and its UsedSpace drops back
  // to 0.
  EXPECT_EQ(copies(), 0u);
  EXPECT_EQ(storageRow().get("UsedSpace"), "0");
  EXPECT_TRUE(c.deleteShadow(*id));
  EXPECT_TRUE(c.deleteShadow("{00000000-0000-0000-0000-000000000000}"));
}

TEST_F(WmiSim, DeleteFailures) {
  const std::string id = "{A0000000-0000-0000-0000-000000000001}";
  // Delete fetches the object with Get and then calls Delete_ on it. The prefix of the message,
  // "Get" or "delete", tells at which of the two steps it failed.
  const std::pair<const char*, std::string> cases[] = {
      {"Call=Delete_", "delete " + id + ": Generic failure"},
      {"Call=Get\tHResult=0x80070005\tDescription=access denied",
       "Get " + id + ": HRESULT 0x80070005 (access denied)"},
  };
  for (const auto& [rule, message] : cases) {
    SCOPED_TRACE(rule);
    writeMachine(volume("C:", kC) + shadowLine(id, "20240315143000.000000+060", kC) + "Fail\t" +
                 rule + "\n");
    wmi c = open();
    Done d = c.deleteShadow(id);
    EXPECT_EQ(d.error().message(), message);
    // The message adds context around the COM error, which stays reachable as the inner error.
    EXPECT_NE(d.error().inner(), nullptr);
    EXPECT_EQ(copies(), 1u);
  }
}

// A translated Windows words WMI's errors in its own language: a copy that is
// already gone is recognised by WBEM_E_NOT_FOUND alone, from Get or Delete_.
// An English WMI's "Not found" in the text of a Get's error counts as well.
TEST_F(WmiSim, AlreadyGoneRecognisedByCode) {
  const std::string id = "{A0000000-0000-0000-0000-000000000001}";
  // Arg=ID= limits a rule to calls whose argument contains that text, which is true of a path such
  // as Win32_ShadowCopy.ID="..." but not of the bare class name. Text replaces the wording of the
  // error, while HResult sets the code that the caller can test.
  const std::pair<const char*, std::string> cases[] = {
      // rule, error ("": gone)
      {"Call=Get\tArg=ID=\tHResult=0x80041002\tText=Objekt nicht gefunden", ""},
      {"Call=Get\tArg=ID=\tHResult=0x80041002\tText=Introuvable\tDescription=Objet introuvable",
       ""},
      {"Call=Delete_\tHResult=0x80041002\tText=Objekt nicht gefunden", ""},
      // Another code in the same words is a failure.
      {"Call=Delete_\tHResult=0x80041001\tText=Objekt nicht gefunden",
       "delete " + id + ": Objekt nicht gefunden"},
      // Another code whose text says "Not found", in that case only.
      {"Call=Get\tArg=ID=\tHResult=0x80041001\tDescription=Not found", ""},
      {"Call=Get\tArg=ID=\tHResult=0x80041001\tText=not found", "Get " + id + ": not found"},
  };
  for (const auto& [rule, error] : cases) {
    SCOPED_TRACE(rule);
    writeMachine(volume("C:", kC) + shadowLine(id, "20240315143000.000000+060", kC) + "Fail\t" +
                 rule + "\n");
    sim::resetProcessState();
    wmi c = open();
    Done d = c.deleteShadow(id);
    // The empty text stands for success, so one comparison covers both outcomes. error() is
    // reached only when there is an error.
    EXPECT_EQ(d ? "" : d.error().message(), error);
  }
}

TEST_F(WmiSim, CreateReturnValues) {
  // Sim.CreateReturnValue makes the method call itself succeed and report this number. Codes
  // without a known meaning, here 13 and -1, still appear with their number.
  const std::pair<const char*, const char*> cases[] = {
      {"1", "Win32_ShadowCopy.Create returned 1 (access denied)"},
      {"8", "Win32_ShadowCopy.Create returned 8 (maximum number of shadow copies reached)"},
      {"12", "Win32_ShadowCopy.Create returned 12 (provider failure)"},
      {"13", "Win32_ShadowCopy.Create returned 13 (unknown error)"},
      {"-1", "Win32_ShadowCopy.Create returned -1 (unknown error)"},
  };
  for (const auto& [rv, message] : cases) {
    SCOPED_TRACE(rv);
    writeMachine(volumeWith("C:", kC, std::string("Sim.CreateReturnValue=") + rv));
    wmi c = open();
    Result<std::string> id = c.createShadow("C:\\");
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().message(), message);
    // A return value is not a COM failure, so there is no underlying error to wrap.
    EXPECT_EQ(id.error().inner(), nullptr);
    EXPECT_FALSE(isBusy(id.error())) << "only 9 is worth a wait";
    EXPECT_EQ(copies(), 0u);
  }
  // The field from the last case has to go, or Create would still return -1. This machine has only
  // C:, so E: gives 3.
  writeMachine(volume("C:", kC));
  wmi c = open();
  Result<std::string> id = c.createShadow("E:\\");
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "Win32_ShadowCopy.Create returned 3 (volume not found)");
  // Drive roots compare without regard to case.
  EXPECT_TRUE(c.createShadow("c:\\"));
}

// A fault at each call that createShadow makes, with the error text it gives.
TEST_F(WmiSim, CreateFaultAtEachCall) {
  const struct {
    const char* rule;
    const char* message;
    // Whether the COM error got a prefix and sits inside another error. The unwrapped steps pass
    // it on as it came, so its message does not name the call.
    bool wrapped;
    // Whether a copy exists in spite of the error. ReturnValue and ShadowID are read after
    // ExecMethod_ has run, so a fault there comes too late: the copy is on disk but its ID never
    // reaches the caller.
    bool copyMade;
  } cases[] = {
      {"Call=Get", "Get Win32_ShadowCopy: Generic failure", true, false},
      {"Call=Methods_", "Generic failure", false, false},
      {"Call=Item\tArg=Create", "Generic failure", false, false},
      {"Call=InParameters", "Generic failure", false, false},
      {"Call=SpawnInstance_", "Generic failure", false, false},
      {"Call=Volume\tDescription=quota", "Generic failure (quota)", false, false},
      {"Call=Context\tHResult=0x80070005", "HRESULT 0x80070005", false, false},
      {"Call=ExecMethod_\tArg=Create", "Win32_ShadowCopy.Create: Generic failure", true, false},
      {"Call=ReturnValue", "ReturnValue: Generic failure", true, true},
      {"Call=ShadowID\tHResult=0x80041002", "ShadowID: Not found", true, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.rule);
    writeMachine(volume("C:", kC) + "Fail\t" + tc.rule + "\n");
    {
      // The block keeps the connection open for the live-object count, so the temporaries of
      // createShadow must be released by then and not merely by close.
      wmi c = open();
      Result<std::string> id = c.createShadow("C:\\");
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().message(), tc.message);
      EXPECT_EQ(id.error().inner() != nullptr, tc.wrapped);
      EXPECT_EQ(sim::liveObjects(), 1);  // only the connection's services object
      EXPECT_EQ(sim::liveValues(), 0);
    }
    EXPECT_EQ(copies(), tc.copyMade ? 1u : 0u);
  }
}

TEST_F(WmiSim, VolumeInfoDriveLetterForms) {
  // D: comes first and has a storage row too, so picking a row by position instead of by volume
  // would give the wrong figures. C: has two rows, the second with 11, 21 and 31.
  writeMachine(volume("D:", kD) + storage(kD, 1, 2, 3) + volumeWith("C:", kC, "Sim.CopySize=7") +
               storage(kC, 10, 20, 30) + storage(kC, 11, 21, 31));
  wmi c = open();
  // The forms are one trailing backslash, none, two, and a lower-case letter. All of them must
  // lead to the same volume.
  for (const char* v : {"C:\\", "C:", "C:\\\\", "c:\\"}) {
    SCOPED_TRACE(v);
    WithError<VolumeInfo> info = c.volumeInfo(v);
    ASSERT_FALSE(info.error) << info.error->message();
    EXPECT_EQ(info.value.DeviceID, kC);
    EXPECT_EQ(info.value.Capacity, 1000000000000u);
    EXPECT_EQ(info.value.FreeSpace, 400000000000u);
    EXPECT_TRUE(info.value.HasStorage);
    // The last matching storage row wins.
    EXPECT_EQ(info.value.UsedSpace, 11u);
    EXPECT_EQ(info.value.AllocatedSpace, 21u);
    EXPECT_EQ(info.value.MaxSpace, 31u);
  }
  WithError<VolumeInfo> none = c.volumeInfo("Z:\\");
  ASSERT_TRUE(none.error);
  // The message shows the bare letter and colon: the trailing backslash is removed before the
  // lookup.
  EXPECT_EQ(none.error->message(), "no volume with drive letter Z:");
  EXPECT_FALSE(none.value.HasStorage);
}

TEST_F(WmiSim, StorageForMatchesByVolumeGuid) {
  writeMachine(volume("C:", kC) + volume("D:", kD) + storage(kC, 1, 1, 1) + storage(kD, 2, 2, 2) +
               storage(kC, 3, 3, 3));
  wmi c = open();
  // The expected lists name rows by their UsedSpace, in file order. D:'s row lies between the two
  // of C:, so {1, 3} shows that the walk skips it and goes on. Extra trailing backslashes still
  // match, and a GUID without a row is a success with no visits.
  const std::pair<std::string, std::vector<uint64_t>> cases[] = {
      {kC, {1, 3}},
      {kC + "\\\\", {1, 3}},
      {kD, {2}},
      {R"(\\?\Volume{99999999-2222-3333-4444-555555555555}\)", {}},
  };
  for (const auto& [id, want] : cases) {
    SCOPED_TRACE(id);
    std::vector<uint64_t> seen;
    Done d = c.storageFor(id, [&](const automation::Object& row) -> Done {
      Result<uint64_t> used = propU64(row, "UsedSpace");
      // A visitor reports trouble through its return value, and that error becomes the result of
      // the walk.
      if (!used) return fail(used.error());
      seen.push_back(*used);
      return {};
    });
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(seen, want);
  }
}

TEST_F(WmiSim, VolumeWithoutStorageAndMissingFigures) {
  writeMachine(line({"Win32_Volume", "DriveLetter=C:", "DeviceID=" + kC, "Capacity="}));
  wmi c = open();
  WithError<VolumeInfo> info = c.volumeInfo("C:\\");
  ASSERT_FALSE(info.error) << info.error->message();
  EXPECT_EQ(info.value.DeviceID, kC);
  EXPECT_EQ(info.value.Capacity, 0u);   // empty text
  EXPECT_EQ(info.value.FreeSpace, 0u);  // null
  EXPECT_FALSE(info.value.HasStorage);
  EXPECT_EQ(info.value.UsedSpace + info.value.AllocatedSpace + info.value.MaxSpace, 0u);

  // With no row to change, the call must report an error; success would suggest that a limit had
  // been set.
  Done d = c.setMaxStorage(kC, 500);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "no shadow storage on " + kC);
}

TEST_F(WmiSim, PropU64Texts) {
  // nullopt means the text parses. The first is 2^64 - 1, the largest uint64_t, and the next is
  // one more, which is reported as out of range rather than as bad syntax. Signs are refused, even
  // a plus, and so are inner spaces and a hex prefix.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"18446744073709551615", std::nullopt},
      {"18446744073709551616", R"(parsing "18446744073709551616": value out of range)"},
      {"-1", R"(parsing "-1": invalid syntax)"},
      {"+1", R"(parsing "+1": invalid syntax)"},
      {"1 2", R"(parsing "1 2": invalid syntax)"},
      {"0x10", R"(parsing "0x10": invalid syntax)"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    writeMachine(line({"Win32_Volume", "DriveLetter=C:", "DeviceID=" + kC,
                       std::string("Capacity=") + text, "FreeSpace=1"}));
    wmi c = open();
    WithError<VolumeInfo> info = c.volumeInfo("C:");
    if (message) {
      ASSERT_TRUE(info.error);
      EXPECT_EQ(info.error->message(), *message);
    } else {
      ASSERT_FALSE(info.error);
      // The expected number is fixed because only the first case has no message; another valid
      // text in the table would need its own value.
      EXPECT_EQ(info.value.Capacity, UINT64_MAX);
      EXPECT_EQ(info.value.FreeSpace, 1u);
    }
  }
}

TEST_F(WmiSim, SetMaxStorage) {
  writeMachine(volume("C:", kC) + storage(kC, 0, 0, 100) + volume("D:", kD) + storage(kD, 0, 0, 9));
  {
    wmi c = open();
    ASSERT_TRUE(c.setMaxStorage(kC, 500));
  }
  sim::Machine m = machine();
  auto rows = m.objects("Win32_ShadowStorage");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]->get("MaxSpace"), "500");
  // The row of D: must keep its limit, which shows that the change is confined to the matching
  // volume.
  EXPECT_EQ(rows[1]->get("MaxSpace"), "9");

  // The third fault hits while the rows are being matched, since the Volume property is what ties
  // a row to its volume.
  const std::pair<const char*, const char*> faults[] = {
      {"Call=MaxSpace", "set MaxSpace: Generic failure"},
      {"Call=Put_", "save MaxSpace: Generic failure"},
      {"Call=Volume", "Volume: Generic failure"},
  };
  for (const auto& [rule, message] : faults) {
    SCOPED_TRACE(rule);
    writeMachine(volume("C:", kC) + storage(kC, 0, 0, 100) + "Fail\t" + rule + "\n");
    wmi c = open();
    Done d = c.setMaxStorage(kC, 500);
    EXPECT_EQ(d.error().message(), message);
    // Setting the property changes only the object in hand; the file keeps 100 until Put_
    // succeeds. So a fault at any of these steps leaves the stored limit alone.
    EXPECT_EQ(storageRow().get("MaxSpace"), "100");
  }
}

TEST_F(WmiSim, LowerMaximumTrimsOldestCopies) {
  // Three copies of 100 use 300. A limit of 250 forces one out, and the remaining 200 fit. The
  // copies are listed as 2, 0, 1, so the oldest must be found by its date and not by its place in
  // the file.
  writeMachine(volumeWith("C:", kC, "Sim.CopySize=100") + storage(kC, 300, 300, 1000) +
               shadowLine(seriesID(2), seriesDate(2), kC) +
               shadowLine(seriesID(0), seriesDate(0), kC) +
               shadowLine(seriesID(1), seriesDate(1), kC));
  {
    wmi c = open();
    ASSERT_TRUE(c.setMaxStorage(kC, 250));
  }
  sim::Machine m = machine();
  auto left = m.objects("Win32_ShadowCopy");
  ASSERT_EQ(left.size(), 2u);
  // The survivors keep their order in the file, 2 before 1.
  EXPECT_EQ(left[0]->get("ID"), seriesID(2));
  EXPECT_EQ(left[1]->get("ID"), seriesID(1));
  EXPECT_EQ(storageRow().get("UsedSpace"), "200");
  EXPECT_EQ(storageRow().get("MaxSpace"), "250");
}

TEST_F(WmiSim, QueryForms) {
  writeMachine(volume("C:", kC) + volume("D:", kD) + volume("E:", kD + "x"));
  wmi c = open();
  // In order: an unknown class, a missing property list, a string without quotes and a clause that
  // is not supported. The message is the query, a colon and the reason, which explains the double
  // colon after C in the third.
  const std::pair<std::string, std::string> failures[] = {
      {"SELECT * FROM Win32_Nothing", "SELECT * FROM Win32_Nothing: Invalid class"},
      {"SELECT FROM Win32_Volume", "SELECT FROM Win32_Volume: Invalid query"},
      {"SELECT * FROM Win32_Volume WHERE DriveLetter=C:",
       "SELECT * FROM Win32_Volume WHERE DriveLetter=C:: Invalid query"},
      {"SELECT * FROM Win32_Volume ORDER BY Name",
       "SELECT * FROM Win32_Volume ORDER BY Name: Invalid query"},
  };
  int visits = 0;
  auto count = [&](const automation::Object&) -> Done {
    ++visits;
    return {};
  };
  for (const auto& [wql, message] : failures) {
    Done d = c.query(wql, count);
    ASSERT_FALSE(d) << wql;
    EXPECT_EQ(d.error().message(), message);
    ASSERT_NE(d.error().inner(), nullptr);
  }
  EXPECT_EQ(visits, 0);

  // A valid query without matches is a success with no visits, unlike the failures above.
  ASSERT_TRUE(c.query("SELECT * FROM Win32_Volume WHERE DriveLetter='Q:'", count));
  EXPECT_EQ(visits, 0);

  // Keywords, names and compared strings ignore case; unlisted properties read as null.
  std::vector<std::string> seen;
  Done d = c.query("select deviceid from WIN32_VOLUME where driveletter = 'd:'",
                   [&](const automation::Object& row) -> Done {
                     seen.push_back(*prop(row, "DeviceID"));
                     seen.push_back(*prop(row, "Capacity"));
                     return {};
                   });
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(seen, (std::vector<std::string>{kD, ""}));

  Result<std::string> unknown = [&]() -> Result<std::string> {
    // Starts as an error of its own, so a walk that visits no row cannot pass for the expected
    // one.
    Result<std::string> out = fail(Error("not visited"));
    Done q = c.query("SELECT * FROM Win32_Volume", [&](const automation::Object& row) -> Done {
      // The visitor keeps the result but returns success, so the walk itself does not fail and the
      // property's error comes back through out.
      out = prop(row, "NoSuchProperty");
      return {};
    });
    if (!q) return fail(q.error());
    return out;
  }();
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "NoSuchProperty: HRESULT 0x80020006");
}

// The form a lookup by volume GUID path sends: WQL escapes each backslash of a
// string literal with another. A volume without a letter reads it as null.
TEST_F(WmiSim, VolumeByEscapedDeviceID) {
  writeMachine(volume("C:", kC) +
               line({"Win32_Volume", "DeviceID=" + kD, "Capacity=5", "FreeSpace=4"}));
  wmi c = open();
  // Each entry is both input and expectation: the DeviceID to look up, then the letter and
  // capacity that the row must give. The second volume has no DriveLetter field and so reads as
  // empty text.
  const std::vector<std::string> cases[] = {{kC, "C:", "1000000000000"}, {kD, "", "5"}};
  for (const auto& want : cases) {
    SCOPED_TRACE(want[0]);
    std::vector<std::string> seen;
    Done d = c.query(
        "SELECT DeviceID, DriveLetter, Capacity, FreeSpace FROM Win32_Volume WHERE "
        "DeviceID='" +
            wqlEscaped(want[0]) + "'",
        [&](const automation::Object& row) -> Done {
          for (const char* name : {"DeviceID", "DriveLetter", "Capacity"}) {
            Result<std::string> value = prop(row, name);
            if (!value) return fail(value.error());
            seen.push_back(*value);
          }
          return {};
        });
    ASSERT_TRUE(d) << d.error().message();
    // Comparing the whole list also proves that exactly one row was visited, since a second match
    // would add three more values.
    EXPECT_EQ(seen, want);
  }
}

TEST_F(WmiSim, VisitorFailingOnSecondRow) {
  writeMachine(volume("C:", kC) + volume("D:", kD) + volume("E:", kD + "x"));
  wmi c = open();
  int visits = 0;
  Done d = c.query("SELECT * FROM Win32_Volume", [&](const automation::Object&) -> Done {
    // Fails on the second of three rows, so a count of 2 afterwards shows that the third was never
    // visited. The visitor's message comes back without a prefix.
    if (++visits == 2) return fail(Error("stop here"));
    return {};
  });
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "stop here");
  EXPECT_EQ(visits, 2);
  // Leaving the walk early must still release its rows and enumerator; the one object left belongs
  // to the open connection.
  EXPECT_EQ(sim::liveObjects(), 1);
  EXPECT_EQ(sim::liveValues(), 0);
}

// Errors of a query can arrive at the walk's fetches, after ExecQuery: every
// walk fails with that error instead of reading as fewer rows.
TEST_F(WmiSim, FailedFetchFailsTheWalk) {
  // One row of each class, so a complete walk takes two fetches: one for the row and one that
  // finds the end.
  const std::string base =
      volume("C:", kC) + storage(kC, 1, 2, 3) +
      shadowLine("{A0000000-0000-0000-0000-000000000001}", "20240315143000.000000+060", kC);
  const char* const rules[] = {
      "Fail\tCall=Next\tHResult=0x80070005\tText=Zugriff verweigert",          // the first fetch
      "Fail\tCall=Next\tSkip=1\tHResult=0x80070005\tText=Zugriff verweigert",  // at the end
  };
  // With Skip=1 the first walk gets its row and fails on the fetch that should find the end. The
  // rules have no Count and keep failing, so the two later calls on this connection see the error
  // as well.
  for (const char* rule : rules) {
    SCOPED_TRACE(rule);
    writeMachine(base + rule + "\n");
    sim::resetProcessState();
    wmi c = open();
    WithError<VolumeInfo> info = c.volumeInfo("C:\\");
    ASSERT_TRUE(info.error);
    EXPECT_EQ(info.error->message(), "Zugriff verweigert");
    EXPECT_TRUE(hasCode(*info.error, 0x80070005));
    Result<std::vector<Shadow>> list = c.shadows();
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().message(), "Zugriff verweigert");
    Done set = c.setMaxStorage(kC, 500);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().message(), "Zugriff verweigert");
  }
  // A fetch that fails later than the walk goes leaves it untouched.
  writeMachine(base + "Fail\tCall=Next\tSkip=2\n");
  // Skip must count from the first fetch of the connection opened next, not from fetches made in
  // the loop above.
  sim::resetProcessState();
  wmi c = open();
  int visits = 0;
  Done d = c.query("SELECT * FROM Win32_Volume", [&](const automation::Object&) -> Done {
    ++visits;
    return {};
  });
  EXPECT_TRUE(d) << d.error().message();
  EXPECT_EQ(visits, 1);
}

TEST_F(WmiSim, FailLineArgSkipAndCount) {
  const std::string id = "{A0000000-0000-0000-0000-000000000001}";
  // Skip=1 lets the first matching Get through, Count=1 then fails one, and later ones work again.
  // So of the three deletes below only the second fails.
  writeMachine(volume("C:", kC) + "Fail\tCall=Get\tArg=ID=\tSkip=1\tCount=1\n");
  wmi c = open();
  EXPECT_TRUE(c.deleteShadow(id));  // skipped: not found, so success
  Done second = c.deleteShadow(id);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "Get " + id + ": Generic failure");
  EXPECT_TRUE(c.deleteShadow(id));      // count used up
  EXPECT_TRUE(c.createShadow("C:\\"));  // "Get Win32_ShadowCopy" lacks the Arg text
}

TEST_F(WmiSim, SixtyFourCopiesAtMost) {
  // The largest possible MaxSpace rules out trimming by space, leaving the limit on the number of
  // copies as the only reason to remove one.
  std::string text = volume("C:", kC) + storage(kC, 64 * kCopy, 64 * kCopy, UINT64_MAX);
  for (int i = 0; i < 64; ++i) text += shadowLine(seriesID(i), seriesDate(i), kC);
  // As old as the oldest copy on C:, but on another volume. Trimming that ignored the volume could
  // remove it or count it towards the 64.
  text += shadowLine("{D0000000-0000-0000-0000-000000000001}", "20240101000000.000000+000", kD);
  writeMachine(text);
  wmi c = open();
  Result<std::string> id = c.createShadow("C:\\");
  ASSERT_TRUE(id) << id.error().message();
  sim::Machine m = machine();
  auto all = m.objects("Win32_ShadowCopy");
  ASSERT_EQ(all.size(), 65u);  // 64 on C:, the other volume's copy untouched
  // Copy 0 made room for the new one, which is added at the end. UsedSpace stays at 64 copies: one
  // left and one came.
  EXPECT_EQ(all[0]->get("ID"), seriesID(1));
  EXPECT_EQ(all.back()->get("ID"), *id);
  EXPECT_EQ(storageRow().get("UsedSpace"), std::to_string(64 * kCopy));
}

TEST_F(WmiSim, MaxSpaceTrimsOldestOnCreate) {
  // Two copies of 100 use 200, and a third would make 300 against a limit of 250. Copy 0 goes
  // although it is listed second, because it has the earlier date, and the result is 200 again.
  writeMachine(volumeWith("C:", kC, "Sim.CopySize=100") + storage(kC, 200, 200, 250) +
               shadowLine(seriesID(1), seriesDate(1), kC) +
               shadowLine(seriesID(0), seriesDate(0), kC));
  wmi c = open();
  Result<std::string> id = c.createShadow("C:\\");
  ASSERT_TRUE(id);
  sim::Machine m = machine();
  auto left = m.objects("Win32_ShadowCopy");
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0]->get("ID"), seriesID(1));
  EXPECT_EQ(left[1]->get("ID"), *id);
  EXPECT_EQ(storageRow().get("UsedSpace"), "200");
  EXPECT_EQ(storageRow().get("AllocatedSpace"), "200");
}

TEST_F(WmiSim, NewStorageMaxAndSpaceNeverBelowZero) {
  writeMachine(volumeWith("C:", kC, "Sim.NewStorageMax=12345\tSim.CopySize=1000"));
  wmi c = open();
  Result<std::string> id = c.createShadow("C:\\");
  ASSERT_TRUE(id);
  EXPECT_EQ(storageRow().get("MaxSpace"), "12345");
  EXPECT_EQ(storageRow().get("UsedSpace"), "1000");
  // Someone else shrank the figures; deleting must not wrap around.
  std::string text = machineText();
  // 14 is the length of "UsedSpace=1000". AllocatedSpace stays at 1000, so the delete below takes
  // 1000 from 10 in one field and from 1000 in the other; unsigned arithmetic would wrap in the
  // first, where 0 is expected.
  text.replace(text.find("UsedSpace=1000"), 14, "UsedSpace=10");
  // The connection is already open during this edit, so the delete has to work from the file's
  // present content.
  writeMachine(text);
  ASSERT_TRUE(c.deleteShadow(*id));
  EXPECT_EQ(storageRow().get("UsedSpace"), "0");
  EXPECT_EQ(storageRow().get("AllocatedSpace"), "0");
}

// A storage row that names no volume of the machine, or a volume whose
// DeviceID is not the usual form: Create makes one row for the volume and
// keeps using it, never crashes.
TEST_F(WmiSim, CreateWithStorageOfNoVolumeOrMangledDeviceID) {
  // Neither row belongs to C:. One refers to a volume that the machine does not have, the other
  // holds no valid reference. Both must stay as they are and must not be taken for C:'s row.
  const std::string others = storage(kD, 7, 7, 7) + "Win32_ShadowStorage\tVolume=junk\n";
  // After the usual form come IDs that lack the prefix, end in the middle of the GUID, or consist
  // of a quote and a backslash, which are special characters in a quoted reference.
  const std::string ids[] = {kC, "", R"(C\mangled\id)", R"(\\?\Volume{11111111)", "\"\\"};
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    writeMachine(volume("C:", id) + others);
    wmi c = open();
    // The first Create adds the storage row and the second must find it again. Two rows of one
    // copy each would give four rows in total and break the checks below.
    for (int i = 0; i < 2; ++i) {
      Result<std::string> made = c.createShadow("C:\\");
      ASSERT_TRUE(made) << made.error().message();
    }
    sim::Machine m = machine();
    auto rows = m.objects("Win32_ShadowStorage");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0]->get("UsedSpace"), "7");
    EXPECT_EQ(rows[1]->get("Volume"), "junk");
    EXPECT_EQ(rows[2]->get("Volume"), sim::volumeReference(id));
    EXPECT_EQ(rows[2]->get("UsedSpace"), std::to_string(2 * kCopy));
    EXPECT_EQ(copies(), 2u);
  }
}

TEST_F(WmiSim, WriteBackKeepsOtherLines) {
  // A comment, a blank line and a rule for a call that this test does not make: lines that Create
  // has no reason to touch.
  const std::string head = "# my test machine\n\nFail\tCall=schtasks.exe\tArg=/Create\n";
  writeMachine(head + volume("C:", kC));
  Result<std::string> id;
  {
    wmi c = open();
    id = c.createShadow("C:\\");
    ASSERT_TRUE(id);
  }
  std::string text = machineText();
  EXPECT_TRUE(text.starts_with(head + volume("C:", kC))) << text;
  // The tabs on both sides make sure that the ID stands as a whole field of a record.
  EXPECT_NE(text.find("\tID=" + *id + "\t"), std::string::npos);
  // The name used for writing the new content must not be left behind once the update is done.
  EXPECT_FALSE(std::filesystem::exists(sim::machinePath() + ".tmp"));
  sim::Machine reread = machine();
  EXPECT_EQ(reread.render(), text);
}

TEST_F(WmiSim, HiddenCopiesLeftOutOfThisProcessListing) {
  writeMachine(volumeWith("C:", kC, "Sim.HideNewCopies=1"));
  wmi c = open();
  Result<std::string> id = c.createShadow("C:\\");
  ASSERT_TRUE(id);
  // The file does contain the copy, so the empty listing below comes from hiding and not from a
  // failed Create.
  EXPECT_EQ(copies(), 1u);
  Result<std::vector<Shadow>> list = c.shadows();
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  // Get still finds it.
  ASSERT_TRUE(c.deleteShadow(*id));
  EXPECT_EQ(copies(), 0u);
}

TEST_F(WmiSim, LowerCaseShadowIDOnlyFromCreate) {
  writeMachine(volumeWith("C:", kC, "Sim.LowerCaseShadowID=1"));
  wmi c = open();
  Result<std::string> id = c.createShadow("C:\\");
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, toLower(*id));
  // Only the ID handed back by Create is in lower case; the file and the listing have it in upper
  // case. A caller that looks for its new copy in the listing must therefore ignore case.
  EXPECT_NE(machineText().find("\tID=" + toUpper(*id) + "\t"), std::string::npos);
  Result<std::vector<Shadow>> list = c.shadows();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ID, toUpper(*id));
}

// Get of an object path straight from the simulation: the failure's HRESULT.
std::optional<uint32_t> getFault(const std::string& path) {
  // Goes around the wmi class on purpose: deleteShadow turns "not found" into success, so the code
  // itself can only be seen here.
  sim::NodeRef locator = sim::newLocator();
  sim::Answer<sim::Var> svc = sim::invoke(*locator, "ConnectServer", sim::CallKind::Method, {});
  // A connection that fails gives a code of its own, so it is not mistaken for a successful Get or
  // for kNotFound.
  if (!svc || svc->object == nullptr) return sim::kGenericFailure;
  sim::Answer<sim::Var> got = sim::invoke(*svc->object, "Get", sim::CallKind::Method, {path});
  if (got) return std::nullopt;
  return got.error().Code;
}

// A disk not connected now: its volume, copies and storage row are out of
// sight, Create finds no volume and Get no copy, so nothing of it changes.
// With the field 0 or gone, all of it is back.
TEST_F(WmiSim, AbsentVolumeOutOfSightUntilBack) {
  const std::string onC = "{C0000000-0000-0000-0000-000000000001}";
  const std::string onD = "{D0000000-0000-0000-0000-000000000002}";
  const std::string refC = sim::volumeReference(kC), refD = sim::volumeReference(kD);
  const std::string rest = storage(kC, 1, 1, 100) +
                           line({"Win32_ShadowStorage", "Volume=" + refD, "DiffVolume=" + refD,
                                 "UsedSpace=2", "AllocatedSpace=2", "MaxSpace=200"}) +
                           shadowLine(onC, "20240315143000.000000+060", kC) +
                           shadowLine(onD, "20240315143000.000000+060", kD);
  // The field on D:'s line and whether the disk then counts as connected. The last case leaves the
  // field out altogether.
  const std::pair<const char*, bool> cases[] = {
      {"Sim.Absent=1", false}, {"Sim.Absent=0", true}, {"", true}};
  for (const auto& [field, present] : cases) {
    SCOPED_TRACE(field);
    const std::string text =
        volume("C:", kC) + (*field ? volumeWith("D:", kD, field) : volume("D:", kD)) + rest;
    writeMachine(text);
    wmi c = open();
    // Collects one property of each row in order. EXPECT is used because the lambda returns a
    // value; if the query fails, the rows gathered so far are returned and the comparison fails
    // too.
    auto column = [&](const std::string& wql, const char* name) {
      std::vector<std::string> out;
      Done d = c.query(wql, [&](const automation::Object& row) -> Done {
        Result<std::string> value = prop(row, name);
        if (!value) return fail(value.error());
        out.push_back(*value);
        return {};
      });
      EXPECT_TRUE(d) << d.error().message();
      return out;
    };
    using Texts = std::vector<std::string>;
    EXPECT_EQ(column("SELECT DeviceID FROM Win32_Volume", "DeviceID"),
              (present ? Texts{kC, kD} : Texts{kC}));
    EXPECT_EQ(column("SELECT * FROM Win32_ShadowStorage", "Volume"),
              (present ? Texts{refC, refD} : Texts{refC}));
    EXPECT_EQ(column("SELECT ID FROM Win32_ShadowCopy", "ID"),
              (present ? Texts{onC, onD} : Texts{onC}));
    EXPECT_EQ(
        column("SELECT ID FROM Win32_ShadowCopy WHERE VolumeName='" + wqlEscaped(kD) + "'", "ID"),
        present ? Texts{onD} : Texts{});

    // nullopt means that Get succeeds, so one comparison serves both states.
    const std::optional<uint32_t> gone =
        present ? std::nullopt : std::optional<uint32_t>(sim::kNotFound);
    EXPECT_EQ(getFault("Win32_ShadowCopy.ID=\"" + onD + "\""), gone);
    EXPECT_EQ(getFault(refD), gone);
    // Create takes a drive root or a volume GUID path; the absent disk must be refused under both
    // names.
    for (const std::string& name : {std::string("D:\\"), kD}) {
      Result<std::string> id = c.createShadow(name);
      if (present) {
        EXPECT_TRUE(id) << name;
      } else {
        ASSERT_FALSE(id) << name;
        EXPECT_EQ(id.error().message(), "Win32_ShadowCopy.Create returned 3 (volume not found)");
      }
    }
    // Taken as already gone while the disk is away: the copy stays.
    ASSERT_TRUE(c.deleteShadow(onD));
    // The delete succeeds in both states, but only a connected disk loses the copy. The comparison
    // reads: the ID is gone from the file exactly when the disk is present.
    EXPECT_EQ(machineText().find(onD) == std::string::npos, present);
    if (!present) {
      // The strongest check, possible only for the absent disk: with the disk present, the Creates
      // above have added copies.
      EXPECT_EQ(machineText(), text);
    }
  }
}

TEST_F(WmiSim, ConcurrentConnectionsLoseNoUpdate) {
  writeMachine(volume("C:", kC));
  std::vector<std::thread> threads;
  // The threads count failures here instead of using ASSERT, which would only leave the lambda. It
  // must be atomic because all four may add to it at once.
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // Each thread opens its own connection, so the updates meet only in the shared machine file.
      Result<wmi> c = openWMI();
      if (!c) {
        ++failures;
        return;
      }
      for (int i = 0; i < 6; ++i)
        if (!c->createShadow("C:\\")) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Four threads make six copies each, well under the limit of 64, so none is trimmed for number.
  // If two updates started from the same old file, one would be lost and the count or UsedSpace
  // would fall short.
  EXPECT_EQ(copies(), 24u);
  EXPECT_EQ(storageRow().get("UsedSpace"), std::to_string(24 * kCopy));
}

TEST(SimMachine, ParsesAndIgnoresWhatItCannotRead) {
  // Mixes CRLF and LF ends. The line without a known form and the volume with a field lacking "="
  // are both skipped without an error, which is why just one volume is found.
  sim::Machine m = sim::Machine::parse(
      "# comment\r\n\r\nWin32_Volume\tDriveLetter=C:\tDeviceID=x\r\nbroken line\r\n"
      "Win32_Volume\tnoequals\nFail\tCall=Get\tSkip=2\tCount=3\tHResult=0x80070005\t"
      "Description=a b\n");
  ASSERT_EQ(m.objects("win32_volume").size(), 1u);
  EXPECT_EQ(m.objects("Win32_Volume")[0]->get("driveletter"), "C:");
  auto rules = m.failRules();
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].Call, "Get");
  EXPECT_EQ(rules[0].Skip, 2);
  EXPECT_EQ(rules[0].Count, 3);
  EXPECT_EQ(rules[0].HResult, 0x80070005u);
  EXPECT_EQ(rules[0].Description, "a b");
  EXPECT_EQ(rules[0].Text, "");
  EXPECT_EQ(sim::Machine::parse("Fail\tCall=Next\tText=Zugriff verweigert\n").failRules()[0].Text,
            "Zugriff verweigert");
}

// Lines without a record go back byte for byte, however many CRs end them;
// object lines are written anew with LF ends, their values never ending in CR.
TEST(SimMachine, WriteBackKeepsUnreadLinesWhole) {
  // The last line has a value that is itself a CR, followed by a tab. Such a line does not count
  // as a record, so it is kept as it is and only the C: volume is found below.
  const std::string text =
      "# comment\r\r\r\nWin32_Volume\tnoequals\r\r\nFail\tCall=Get\tCount=1\r\n"
      "Win32_Volume\tDriveLetter=C:\r\r\n\r\r\nWin32_Volume\tA=\r\t\r\n";
  sim::Machine m = sim::Machine::parse(text);
  std::string once = m.render();
  // Up to the C: line the output equals the input, including the Fail line, which is read as a
  // rule but still keeps its CRLF. Only the C: line is rewritten with a plain LF.
  EXPECT_EQ(once, text.substr(0, text.find("Win32_Volume\tDriveLetter")) +
                      "Win32_Volume\tDriveLetter=C:\n\r\r\nWin32_Volume\tA=\r\t\r\n");
  // A second pass changes nothing, so repeated updates do not slowly alter the file.
  EXPECT_EQ(sim::Machine::parse(once).render(), once);
  auto rules = m.failRules();
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].Count, 1);
  ASSERT_EQ(m.objects("Win32_Volume").size(), 1u);
  EXPECT_EQ(m.objects("Win32_Volume")[0]->get("DriveLetter"), "C:");
}

TEST(SimMachine, ErrorTexts) {
  const std::pair<uint32_t, const char*> cases[] = {
      {sim::kGenericFailure, "Generic failure"}, {sim::kNotFound, "Not found"},
      {sim::kInvalidClass, "Invalid class"},     {sim::kInvalidQuery, "Invalid query"},
      {0x8004100E, "HRESULT 0x8004100E"},
  };
  // A code without a wording of its own is shown as eight upper-case hex digits.
  for (const auto& [hr, text] : cases) EXPECT_EQ(sim::comError(hr).message(), text);
  EXPECT_EQ(sim::comError(sim::kGenericFailure, "quota").message(), "Generic failure (quota)");
  Error translated = sim::comError(sim::kNotFound, "Objekt", "Nicht gefunden");
  // A given text takes the place of the code's own wording, and the description follows in
  // brackets. The code is still carried along, so callers can recognise the error whatever its
  // language.
  EXPECT_EQ(translated.message(), "Nicht gefunden (Objekt)");
  ASSERT_NE(translated.comCode(), nullptr);
  EXPECT_EQ(translated.comCode()->HResult, sim::kNotFound);
}

TEST(LocalZoneSimMachine, InstallDateAtLocalOffset) {
  REQUIRE_KNOWN_ZONE();
  std::string now = sim::wmiNow();
  // Fourteen digits of date and time, a dot, six digits of microseconds, then a sign and three
  // digits of offset: 14 + 1 + 6 + 4 = 25.
  ASSERT_EQ(now.size(), 25u);
  Result<Time> parsed = ParseCIMTime(now);
  ASSERT_TRUE(parsed) << parsed.error().message();
  // The offset starts after the 14 + 1 + 6 = 21 characters before it.
  std::string offset = now.substr(21);
  switch (localzone::current()) {
    case localzone::Zone::Berlin:
      // Berlin is 60 minutes ahead of UTC in winter and 120 in summer, and the test uses the
      // current time, so either is right. Kolkata stays at 5 hours 30 minutes, which is 330.
      EXPECT_TRUE(offset == "+060" || offset == "+120") << offset;
      break;
    case localzone::Zone::Kolkata:
      EXPECT_EQ(offset, "+330");
      break;
    default:
      EXPECT_EQ(offset, "+000");
  }
  // The local offset is taken for the parsed instant itself, so this also settles which of
  // Berlin's two offsets is the right one today.
  EXPECT_EQ(parsed->offset(), parsed->local().offset());
}

}  // namespace
