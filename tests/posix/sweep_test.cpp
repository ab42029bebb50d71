// The fault sweep: every WMI call and every outside program that install, run
// and uninstall make is failed once on purpose, and the program is killed once
// at each of them; the state files must stay whole, no foreign shadow copy may
// go, every copy made must be recorded, and the next clean run must repair the
// rest. Native build only: it rests on the stand-in machine's trace and kill
// knobs (SIGKILL, the simulated WMI and the stand-in tools exist only there).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "core/format.h"
#include "core/text.h"
#include "e2e/e2e_support.h"
#include "retention.h"
#include "sim/simmachine.h"
#include "state.h"

using e2e::guid;
using e2e::lines;
using e2e::Outcome;

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

struct Call {
  std::string Name;
  std::vector<std::string> Args;
  bool tool() const { return Name.ends_with(".exe"); }
};

// What the swept command started from.
struct Before {
  std::set<std::string> Foreign;  // upper-case IDs of copies the program did not make
  std::set<std::string> Copies;   // every copy
};

enum class Mode { Fail, Kill };

class Sweep : public e2e::Machine {
 protected:
  // Hundreds of short runs that each flush their files: keep them in memory
  // where the machine allows.
  void SetUp() override {
    Machine::SetUp();
    char shm[] = "/dev/shm/sorvane-sweep-XXXXXX";
    if (::access("/dev/shm", W_OK) != 0 || ::mkdtemp(shm) == nullptr) return;
    fs::remove_all(root_);
    root_ = shm;
    ::chmod(root_.c_str(), 0755);
  }

  std::string machineFile() const { return simDir() + "/machine.txt"; }
  std::string traceFile() const { return root_ + "/trace.txt"; }
  std::string templateDir() const { return root_ + "/.template"; }

  // machine.txt without Fail and Sim lines, plus `extra`.
  void setKnobs(const std::vector<std::string>& extra) const {
    std::string text;
    for (const auto& l : lines(read(machineFile()))) {
      if (l.starts_with("Fail\t") || l.starts_with("Sim\t")) continue;
      text += l + "\n";
    }
    for (const auto& l : extra) text += l + "\n";
    write(machineFile(), text);
  }

  std::vector<Call> traced() const {
    std::vector<Call> calls;
    for (const auto& l : lines(read(traceFile()))) {
      if (l.empty()) continue;
      std::vector<std::string> f;
      for (std::string_view part : sim::splitTabs(l)) f.emplace_back(part);
      Call c{f.size() > 1 ? f[1] : "", {}};
      if (f.size() > 2) c.Args.assign(f.begin() + 2, f.end());
      calls.push_back(std::move(c));
    }
    return calls;
  }

  void saveTemplate() const {
    fs::remove_all(templateDir());
    fs::create_directories(templateDir());
    for (const char* d : {"Sorvane Snapshots", "Simulated Windows", "Program Files"}) {
      if (fs::exists(root_ + "/" + d))
        fs::copy(root_ + "/" + d, templateDir() + "/" + d, fs::copy_options::recursive);
    }
  }
  void restoreTemplate() const {
    for (const char* d : {"Sorvane Snapshots", "Simulated Windows", "Program Files"}) {
      fs::remove_all(root_ + "/" + d);
      if (fs::exists(templateDir() + "/" + d))
        fs::copy(templateDir() + "/" + d, root_ + "/" + d, fs::copy_options::recursive);
    }
    fs::remove(traceFile());
  }

  // Every shadow copy of machine.txt by upper-case ID, with its creation time.
  std::map<std::string, Time> copies() const {
    std::map<std::string, Time> out;
    for (const auto& l : lines(read(machineFile()))) {
      if (!l.starts_with("Win32_ShadowCopy\t")) continue;
      std::string id, date;
      for (std::string_view f : sim::splitTabs(l)) {
        if (f.starts_with("ID=")) id = toUpper(f.substr(3));
        if (f.starts_with("InstallDate=")) date = f.substr(12);
      }
      Result<Time> t = ParseCIMTime(date);
      out[id] = t ? *t : Time();
    }
    return out;
  }

  // The product's own readers, pointed at this test's ProgramData.
  template <class F>
  auto withData(F f) const {
    std::optional<std::string> saved;
    if (const char* v = std::getenv("ProgramData")) saved = v;
    ::setenv("ProgramData", root_.c_str(), 1);
    (void)verifyDataDir();
    auto result = f();
    if (saved) {
      ::setenv("ProgramData", saved->c_str(), 1);
    } else {
      ::unsetenv("ProgramData");
    }
    return result;
  }

  std::set<std::string> recorded() const {
    auto copies = withData([] { return ownCopies(); });
    EXPECT_TRUE(copies.has_value()) << copies.error().message();
    std::set<std::string> out;
    if (copies) {
      for (const OwnCopy& c : *copies) out.insert(toUpper(c.ID));
    }
    return out;
  }

  Before before() const {
    Before b;
    std::set<std::string> ours = recorded();
    for (const auto& [id, t] : copies()) {
      b.Copies.insert(id);
      if (!ours.contains(id)) b.Foreign.insert(id);
    }
    return b;
  }

  // settings.txt, status.txt and snapshots.txt are whole CR LF text that
  // parses; no rewrite left its temporary file behind.
  void expectWholeFiles() const {
    for (const char* name : {"settings.txt", "status.txt", "snapshots.txt"}) {
      std::string path = dataDir() + "/" + name;
      if (!exists(path)) continue;
      std::string text = read(path);
      SCOPED_TRACE(name);
      EXPECT_TRUE(text.empty() || text.ends_with("\r\n")) << text;
      bool lineEnds = true;  // every CR starts a CR LF, every LF ends one
      for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) lineEnds = false;
        if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) lineEnds = false;
      }
      EXPECT_TRUE(lineEnds) << text;
    }
    if (exists(dataDir() + "/settings.txt")) {
      auto s = withData([] { return loadSettings(); });
      EXPECT_FALSE(s.error) << s.error->message();
    }
    if (exists(dataDir() + "/status.txt")) {
      auto s = withData([] { return loadStatus(); });
      EXPECT_FALSE(s.error) << s.error->message();
      EXPECT_FALSE(s.value.LastAttempt.isZero());
    }
    if (exists(dataDir())) {
      for (const auto& e : fs::directory_iterator(dataDir()))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
    }
  }

  // No foreign copy is gone; every copy that is not foreign is recorded,
  // except at most one made but never recorded when `orphanAllowed`.
  void expectCopiesAccounted(const Before& b, bool orphanAllowed) const {
    std::map<std::string, Time> now = copies();
    for (const auto& id : b.Foreign) EXPECT_TRUE(now.contains(id)) << "foreign copy gone: " << id;
    std::set<std::string> ours = recorded();
    int unrecorded = 0;
    for (const auto& [id, t] : now) {
      if (b.Foreign.contains(id) || ours.contains(id)) continue;
      ++unrecorded;
      EXPECT_FALSE(b.Copies.contains(id)) << "a recorded copy dropped out of the list: " << id;
    }
    EXPECT_LE(unrecorded, orphanAllowed ? 1 : 0);
  }

  // Every recorded copy exists and the retention rule deletes none of them.
  void expectRetentionSettled() const {
    std::map<std::string, Time> now = copies();
    std::vector<Snap> snaps;
    for (const auto& id : recorded()) {
      EXPECT_TRUE(now.contains(id)) << "recorded but gone: " << id;
      if (now.contains(id)) snaps.push_back(Snap{id, now[id]});
    }
    WithError<Settings> s = withData([] { return loadSettings(); });
    ASSERT_FALSE(s.error);
    std::vector<Snap> extra =
        SelectToDelete(snaps, Time::now(), s.value.KeepHours, s.value.KeepDays);
    EXPECT_TRUE(extra.empty()) << extra.size() << " copies the rule would still delete";
  }

  // The Fail line that fails exactly calls[k].
  static std::string failLine(const std::vector<Call>& calls, size_t k) {
    const Call& c = calls[k];
    if (!c.tool()) {
      int before = 0;
      for (size_t i = 0; i < k; ++i) before += equalFold(calls[i].Name, c.Name);
      return "Fail\tCall=" + c.Name + "\tSkip=" + std::to_string(before) + "\tCount=1";
    }
    // A stand-in fails every call one of whose arguments contains Arg: pick
    // an argument no other call of the same tool has.
    for (const auto& a : c.Args) {
      bool unique = true;
      for (size_t i = 0; i < calls.size() && unique; ++i) {
        if (i == k || calls[i].Name != c.Name) continue;
        for (const auto& b : calls[i].Args) unique = unique && b.find(a) == std::string::npos;
      }
      if (unique) return "Fail\tCall=" + c.Name + "\tArg=" + a;
    }
    ADD_FAILURE() << "no argument tells this call of " << c.Name << " from the others";
    return "Fail\tCall=" + c.Name;
  }

  // Takes away the folder that Sim.FolderAfterCreate puts in the way, and the
  // knob: an injected fault, not what the command left.
  void clearInTheWay() const {
    if (inTheWay_.empty()) return;
    fs::remove_all(inTheWay_);
    std::string text;
    for (const auto& l : lines(read(machineFile()))) {
      std::string line = l;
      if (size_t at = line.find("\tSim.FolderAfterCreate="); at != std::string::npos) {
        line.erase(at, line.find('\t', at + 1) - at);
      }
      text += line + "\n";
    }
    write(machineFile(), text);
  }

  // Sweeps `command` from the state the test prepared: learns its calls, then
  // fails each one, then kills the program at each one.
  void sweep(const std::string& command, const std::string& state) {
    auto started = std::chrono::steady_clock::now();
    saveTemplate();
    setKnobs({"Sim\tTrace=" + traceFile()});
    Outcome clean = run({command});
    // With a folder in the way of the new list, the command fails after its
    // copy is made, and deletes it again.
    ASSERT_EQ(clean.exitCode, inTheWay_.empty() ? 0 : 1) << clean.err;
    const std::vector<Call> calls = traced();
    ASSERT_FALSE(calls.empty());
    int killed = 0;
    for (Mode mode : {Mode::Fail, Mode::Kill}) {
      for (size_t k = 0; k < calls.size(); ++k) {
        const Call& c = calls[k];
        SCOPED_TRACE(format("%s on %s, %s at call %d: %s %s", command, state,
                            mode == Mode::Fail ? "failed" : "killed", k + 1, c.Name,
                            c.Args.empty() ? std::string() : c.Args.front()));
        restoreTemplate();
        Before b = before();
        if (mode == Mode::Fail) {
          setKnobs({failLine(calls, k), "Sim\tTrace=" + traceFile()});
        } else {
          setKnobs({"Sim\tTrace=" + traceFile() + "\tKillAt=" + std::to_string(k + 1)});
        }
        Outcome o = run({command});
        clearInTheWay();
        // A copy made but not recorded: the program died or failed between
        // the create call and writing its ID, or while deleting the copy it
        // could not record (whose error then names it).
        bool orphanAllowed =
            equalFold(c.Name, "ReturnValue") || equalFold(c.Name, "ShadowID") ||
            (!inTheWay_.empty() && (equalFold(c.Name, "Get") || equalFold(c.Name, "Delete_")));
        if (mode == Mode::Kill) {
          EXPECT_EQ(o.exitCode, 128 + SIGKILL) << o.err;
          EXPECT_EQ(traced().size(), k + 1);
          killed += o.exitCode == 128 + SIGKILL;
        } else {
          // The run reached the same call, so the Fail line met it.
          std::vector<Call> reached = traced();
          EXPECT_TRUE(reached.size() > k && reached[k].Name == c.Name);
          EXPECT_TRUE(o.exitCode == 0 || o.exitCode == 1) << o.exitCode;
          int errorLines = 0;
          for (const auto& l : lines(o.err)) errorLines += l.starts_with("error: ");
          EXPECT_EQ(errorLines, o.exitCode == 1 ? 1 : 0) << o.err;
          expectWholeFiles();
          expectCopiesAccounted(b, orphanAllowed);
        }
        setKnobs({});
        Outcome next = run({"run"});
        EXPECT_EQ(next.exitCode, 0) << next.err;
        expectWholeFiles();
        expectCopiesAccounted(b, orphanAllowed);
        expectRetentionSettled();
        if (HasFailure()) return;  // one broken point tells enough
      }
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("[  SWEPT   ] %s on %s: %zu calls failed, %d killed, %.1f s\n", command.c_str(),
                state.c_str(), calls.size(), killed, seconds);
  }

  // Where Sim.FolderAfterCreate puts a folder in the way, if anywhere.
  std::string inTheWay_;

  // An installed program on machine `extra` lines, with the copies of
  // `shadows` (ID, age) recorded as its own when `own` says so.
  void installWith(const std::vector<std::tuple<std::string, int64_t, bool>>& shadows) {
    writeMachine({});
    Outcome r = run({"install"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::string machine = read(machineFile());
    std::string ids = read(dataDir() + "/snapshots.txt");
    Time now = Time::now();
    for (const auto& [id, age, own] : shadows) {
      machine += shadowLine(id, now.add(-age)) + "\n";
      if (own) ids += id + "\r\n";
    }
    write(machineFile(), machine);
    write(dataDir() + "/snapshots.txt", ids);
  }
};

TEST_F(Sweep, InstallOnAFreshMachine) {
  writeMachine({});
  sweep("install", "a fresh machine");
}

// Defaults keep 36 hours and 14 days: copies well inside and outside both.
TEST_F(Sweep, RunWithPruningDue) {
  installWith({{guid(1), 2 * kHour, true},
               {guid(2), 40 * kHour, true},
               {guid(3), 3 * kDay, true},
               {guid(4), 3 * kDay + 2 * kHour, true},
               {guid(5), 20 * kDay, true},
               {guid(6), 30 * kDay, false}});
  // Recorded, but Windows no longer lists it.
  write(dataDir() + "/snapshots.txt", read(dataDir() + "/snapshots.txt") + guid(7) + "\r\n");
  sweep("run", "an installed machine with pruning due");
}

TEST_F(Sweep, RunWithForeignCopies) {
  installWith({{guid(1), 50 * kDay, false},
               {guid(2), 2 * kDay, false},
               {guid(3), 3 * kHour, true},
               {guid(4), kHour, false}});
  sweep("run", "an installed machine with foreign copies");
}

TEST_F(Sweep, InstallAgainWithForeignAndOwnCopies) {
  installWith(
      {{guid(1), 20 * kDay, false}, {guid(2), 3 * kHour, true}, {guid(3), 40 * kDay, true}});
  sweep("install", "an installed machine with foreign and own copies");
}

// The new copy cannot be recorded (a folder appears where the new list is
// written first): the run deletes it again, and each call of that delete is
// failed and killed too.
TEST_F(Sweep, RunWhoseCopyCannotBeRecorded) {
  installWith({{guid(1), 2 * kHour, true}, {guid(2), 3 * kDay, false}});
  inTheWay_ = dataDir() + "/snapshots.txt.tmp";
  addVolumeField("Sim.FolderAfterCreate=" + inTheWay_);
  sweep("run", "an installed machine where the new copy cannot be recorded");
}

TEST_F(Sweep, UninstallWithSeveralOwnCopies) {
  installWith({{guid(1), 2 * kHour, true},
               {guid(2), 5 * kHour, true},
               {guid(3), 2 * kDay, true},
               {guid(4), 3 * kDay, false}});
  sweep("uninstall", "an installed machine with several own copies");
}

// A line of exactly the reader's limit (65,535 bytes before the line feed)
// made of the bytes a hand-edited or damaged file may hold.
std::string hostileLine(std::string_view start) {
  static const std::string kBytes = std::string("\0\xff\xc3\r\xef\xbb\xbf=\t #\x80 ", 13);
  std::string line(start);
  while (line.size() < 65535) line += kBytes[line.size() % kBytes.size()];
  line.resize(65535);
  return line;
}

// State files holding NUL, invalid UTF-8, lone CRs, byte-order marks and lines
// up to the size limit: no command crashes, a file a command rewrites is whole
// CR LF text that reads back, settings problems are reported, and the other
// readers stay lenient.
class HostileState : public Sweep {};

TEST_F(HostileState, NoCommandCrashesOrWritesAMalformedFile) {
  const std::string bom = "\xef\xbb\xbf";
  const std::string hostileStatus =
      bom + "last_ok = 2024-01-01T00:00:00Z\r\nvolume = D\r:\\\0\r\nlast_attempt = \xff\r\n" +
      "seconds = 1e999\r\nours = \0\r\noldest = 2024-02-30T00:00:00Z\r\n"s +
      hostileLine("last_error = ") + "\n";
  struct Case {
    std::string file, text;
    std::string runError;  // start of run's "error:" line; "" when run succeeds
    std::string machineLine = "";
  } cases[] = {
      {"settings.txt", bom + "volume = D:\\\r\n" + hostileLine("keepdays") + "\n", ""},
      {"settings.txt", hostileLine("volume = C:\\") + "x\r\n",
       "error: settings: read " + dataDir() + "/settings.txt: line 1 is longer"},
      {"settings.txt", "keephours = 1\0\r\n"s, "error: settings: settings.txt: keephours \"1"},
      {"settings.txt", "volume = C:\\\r\nkeepdays = \xef\xbc\x93\r\n",
       "error: settings: settings.txt: keepdays"},
      {"settings.txt", "volume = \xff:\\\r\n", "error: settings: volume must look like C:\\"},
      {"status.txt", hostileStatus, ""},
      // A failed run keeps what the old record said.
      {"status.txt", hostileStatus, "error: create: ", "Fail\tCall=ExecMethod_"},
      {"status.txt", "\r\r\r" + hostileLine("total = 9") + "9\n", ""},
      {"snapshots.txt",
       bom + guid(1) + "\r\n" + guid(2) + "\r" + guid(3) + "\r\n\0" + guid(4) + "\n" +
           hostileLine(guid(5)) + "\r\n" + guid(6) + "\xff\r\n",
       ""},
      {"snapshots.txt", hostileLine("") + "x\r\n" + guid(7) + "\r\n", ""},
  };
  writeMachine({});
  ASSERT_EQ(run({"install"}).exitCode, 0);
  saveTemplate();
  for (const auto& c : cases) {
    for (const std::string command : {"status", "run", "install", "uninstall"}) {
      SCOPED_TRACE(c.file + ", " + command + ", case starting " + c.text.substr(0, 20));
      restoreTemplate();
      std::string path = dataDir() + "/" + c.file;
      write(path, c.text);
      if (!c.machineLine.empty()) write(machineFile(), read(machineFile()) + c.machineLine + "\n");
      std::map<std::string, std::string> old;
      for (const char* name : {"settings.txt", "status.txt", "snapshots.txt"})
        old[name] = read(dataDir() + "/" + name);
      Outcome o = run({command});
      ASSERT_TRUE(o.exitCode == 0 || o.exitCode == 1) << o.exitCode << o.err;
      std::vector<std::string> errors;
      for (const auto& l : lines(o.err))
        if (l.starts_with("error: ")) errors.push_back(l);
      EXPECT_EQ(errors.size(), o.exitCode == 1 ? 1u : 0u) << o.err;
      if (command == "run") {
        EXPECT_EQ(o.exitCode, c.runError.empty() ? 0 : 1) << o.err;
        if (!c.runError.empty() && !errors.empty()) {
          EXPECT_TRUE(errors[0].starts_with(c.runError)) << errors[0];
        }
      }
      for (const auto& [name, before] : old) {
        std::string now = read(dataDir() + "/" + name);
        if (now == before) continue;
        SCOPED_TRACE(name + " rewritten");
        EXPECT_TRUE(now.empty() || now.ends_with("\r\n"));
        bool lineEnds = true;
        for (size_t i = 0; i < now.size(); ++i)
          if (now[i] == '\n' && (i == 0 || now[i - 1] != '\r')) lineEnds = false;
        EXPECT_TRUE(lineEnds);
        EXPECT_LE(now.size(), 2 * 65536u);
      }
      if (read(dataDir() + "/status.txt") != old["status.txt"]) {
        auto s = withData([] { return loadStatus(); });
        EXPECT_FALSE(s.error);
      }
      if (read(dataDir() + "/settings.txt") != old["settings.txt"]) {
        auto s = withData([] { return loadSettings(); });
        EXPECT_FALSE(s.error) << s.error->message();
      }
      EXPECT_TRUE(withData([] { return ownCopies(); }).has_value());
    }
  }
}

}  // namespace
