// Files that another process holds for a moment, fresh temporary files, the
// owner check of the data directory and the command lock.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/format.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/retry.h"
#include "platform/system.h"
#include "state.h"
#include "test_support.h"

#ifdef _WIN32
#include <windows.h>
// After windows.h, which they build on.
#include <aclapi.h>
#include <sddl.h>

#include "core/text.h"
#include "platform/win32/security.h"
#include "platform/win32/wide.h"
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

using std::chrono::milliseconds;

constexpr uint32_t kBusy = 32;   // the code a sharing violation has on Windows
constexpr uint32_t kOther = 87;  // any code that is not worth waiting for

// Records the pauses instead of sleeping.
struct PauseLog {
  std::vector<milliseconds> pauses;
  platform::Pause pause() {
    return [this](milliseconds d) { pauses.push_back(d); };
  }
  milliseconds total() const {
    milliseconds sum{0};
    for (auto d : pauses) sum += d;
    return sum;
  }
};

TEST(BusyRetry, AttemptsAndPauses) {
  struct Case {
    const char* name;
    std::vector<uint32_t> answers;  // the last one repeats
    uint32_t want;
    size_t wantAttempts;
  } cases[] = {
      {"done at once", {0}, 0, 1},
      {"busy twice, then done", {kBusy, kBusy, 0}, 0, 3},
      {"another error is not waited for", {kOther}, kOther, 1},
      {"busy, then another error", {kBusy, kOther}, kOther, 2},
  };
  for (const auto& c : cases) {
    PauseLog log;
    size_t attempts = 0;
    uint32_t got = platform::retryWhileBusy(
        [&] {
          ++attempts;
          return c.answers[std::min(attempts, c.answers.size()) - 1];
        },
        [](uint32_t code) { return code == kBusy; }, log.pause());
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(attempts, c.wantAttempts) << c.name;
    EXPECT_EQ(log.pauses.size(), attempts - 1) << c.name;
  }
}

TEST(BusyRetry, GivesUpAfterTheBoundedWait) {
  PauseLog log;
  size_t attempts = 0;
  uint32_t got = platform::retryWhileBusy([&] { return ++attempts, kBusy; },
                                          [](uint32_t code) { return code == kBusy; }, log.pause());
  EXPECT_EQ(got, kBusy);
  EXPECT_EQ(log.total(), platform::kBusyBudget);
  EXPECT_EQ(attempts, log.pauses.size() + 1);
  EXPECT_EQ(log.pauses.front(), milliseconds(10));
  for (auto d : log.pauses) EXPECT_LE(d, platform::kLongestBusyPause);
}

// A rename over an in-memory folder that a scanner blocks for `busyFor` attempts.
struct FakeFolder {
  std::map<std::string, std::string> files{{"snapshots.txt", "old"}, {"snapshots.txt.tmp", "new"}};
  int busyFor = 0;
  uint32_t rename() {
    if (busyFor-- > 0) return kBusy;
    files["snapshots.txt"] = files["snapshots.txt.tmp"];
    files.erase("snapshots.txt.tmp");
    return 0;
  }
};

TEST(BusyRetry, RenameBlockedByAScanner) {
  struct Case {
    int busyFor;
    uint32_t want;
    std::map<std::string, std::string> wantFiles;
  } cases[] = {
      {2, 0, {{"snapshots.txt", "new"}}},
      {1000, kBusy, {{"snapshots.txt", "old"}, {"snapshots.txt.tmp", "new"}}},
  };
  for (const auto& c : cases) {
    FakeFolder folder;
    folder.busyFor = c.busyFor;
    PauseLog log;
    uint32_t got = platform::retryWhileBusy(
        [&] { return folder.rename(); }, [](uint32_t code) { return code == kBusy; }, log.pause());
    EXPECT_EQ(got, c.want) << c.busyFor;
    EXPECT_EQ(folder.files, c.wantFiles) << c.busyFor;
    EXPECT_LE(log.total(), platform::kBusyBudget);
  }
}

using FreshFiles = testsupport::TempDir;

TEST_F(FreshFiles, LeftoverTemporaryFileIsReplaced) {
  std::string path = at("status.txt");
  ASSERT_TRUE(platform::writeFile(path + ".tmp", "a much longer leftover text"));
  ASSERT_TRUE(platform::replaceFile(path, "new"));
  EXPECT_EQ(*platform::readFile(path), "new");
  EXPECT_FALSE(platform::fileSize(path + ".tmp"));

  ASSERT_TRUE(platform::writeFile(at("task.xml"), "leftover"));
  ASSERT_TRUE(platform::writeFreshFile(at("task.xml"), "xml"));
  EXPECT_EQ(*platform::readFile(at("task.xml")), "xml");
}

TEST_F(FreshFiles, ProtectedDirAndItsOwner) {
  std::string dir = at("Sorvane Snapshots");
  ASSERT_TRUE(platform::makeProtectedDir(dir));
  ASSERT_TRUE(platform::makeProtectedDir(dir));  // an existing one is no error here
  auto owner = platform::ownerOf(dir);
  ASSERT_TRUE(owner) << owner.error().message();
  EXPECT_EQ(owner->kind, platform::PathOwner::Kind::Directory);
  // Wine keeps no owner of its own: it reports the account of the Unix owner
  // (S-1-5-21-0-0-0-1000 for the user running Wine, ANONYMOUS LOGON for any
  // other), for the folder made here and for its parent alike. So this folder
  // counts as ours because its parent's owner owns it, which is also what lets
  // a second install in the same Wine prefix use its own earlier folder.
  EXPECT_TRUE(owner->trusted) << owner->owner;
  EXPECT_FALSE(owner->owner.empty());
  std::printf("  (a folder made here is owned by %s)\n", owner->owner.c_str());

  ASSERT_TRUE(platform::writeFile(at("file"), "x"));
  EXPECT_EQ(platform::ownerOf(at("file"))->kind, platform::PathOwner::Kind::Other);
  auto missing = platform::ownerOf(at("missing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isNotExist(missing.error()));
  EXPECT_FALSE(platform::makeProtectedDir(at("missing") + platform::pathSeparator() + "deeper"));
}

#ifndef _WIN32
constexpr uid_t kNobody = 65534;

struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

TEST_F(FreshFiles, PlantedTemporaryFileOfAnotherUserDoesNotSurvive) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's file";
  struct Case {
    std::string name;
    std::function<Done(const std::string&)> write;
    std::string tmp;  // what the write uses as its temporary or fresh file
    mode_t wantMode;
  } cases[] = {
      {"status.txt", [](const std::string& p) { return platform::replaceFile(p, "new"); }, ".tmp",
       0644},
      {"task.xml", [](const std::string& p) { return platform::writeFreshFile(p, "new"); }, "",
       0600},
      {"snapshots.txt",
       [](const std::string& p) {
         return platform::replaceFile(p, "new", platform::Keep::PrivateFile);
       },
       ".tmp", 0600},
      {"log.txt",
       [](const std::string& p) {
         return platform::replaceFile(p, "new", platform::Keep::SharedFile);
       },
       ".tmp", 0644},
      {"prog", [](const std::string& p) { return platform::writeFreshFile(p, "new", true); }, "",
       0755},
  };
  for (const auto& c : cases) {
    std::string path = at(c.name);
    std::string planted = path + c.tmp;
    ASSERT_TRUE(platform::writeFile(planted, "planted"));
    ASSERT_EQ(::chown(planted.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chmod(planted.c_str(), 0666), 0);
    ASSERT_TRUE(c.write(path)) << c.name;
    EXPECT_EQ(*platform::readFile(path), "new");
    struct stat st = statOf(path);
    EXPECT_EQ(st.st_uid, 0u) << c.name;
    EXPECT_EQ(st.st_mode & 07777, c.wantMode) << c.name;
  }
}

TEST_F(FreshFiles, PlantedLinkIsNotFollowed) {
  std::string elsewhere = at("elsewhere.txt");
  ASSERT_TRUE(platform::writeFile(elsewhere, "keep"));
  std::string path = at("settings.txt");
  ASSERT_EQ(::symlink(elsewhere.c_str(), (path + ".tmp").c_str()), 0);
  ASSERT_TRUE(platform::replaceFile(path, "new"));
  EXPECT_EQ(*platform::readFile(path), "new");
  EXPECT_EQ(*platform::readFile(elsewhere), "keep");
  EXPECT_TRUE(S_ISREG(statOf(path).st_mode));
}

TEST_F(FreshFiles, OwnerOfLinksAndOtherUsersFolders) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make another user's folder";
  std::string theirs = at("theirs");
  ASSERT_TRUE(platform::makeProtectedDir(theirs));
  ASSERT_EQ(::chown(theirs.c_str(), kNobody, kNobody), 0);
  std::string link = at("link");
  ASSERT_EQ(::symlink(dir_.c_str(), link.c_str()), 0);
  struct Case {
    std::string path;
    platform::PathOwner::Kind kind;
    bool trusted;
  } cases[] = {
      {theirs, platform::PathOwner::Kind::Directory, false},
      {link, platform::PathOwner::Kind::Link, true},
      {dir_, platform::PathOwner::Kind::Directory, true},
  };
  for (const auto& c : cases) {
    auto owner = platform::ownerOf(c.path);
    ASSERT_TRUE(owner) << c.path;
    EXPECT_EQ(owner->kind, c.kind) << c.path;
    EXPECT_EQ(owner->trusted, c.trusted) << c.path;
  }
  EXPECT_EQ(platform::ownerOf(theirs)->owner, "nobody");
  EXPECT_EQ(platform::ownerOf(dir_)->owner, "root");
}

TEST_F(FreshFiles, CommandLockFileBelongsToRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "the lock file is made root's";
  std::string path = at("lock");
  ASSERT_TRUE(platform::writeFile(path, ""));
  ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  auto first = platform::commandLock(path, 0);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_NE(*first, nullptr);
  struct stat st = statOf(path);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto second = platform::commandLock(path, 0);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, nullptr);
  first->reset();

  // A link or a second name where the lock belongs is taken away, and what it
  // led to keeps its owner and mode.
  std::string other = at("other");
  ASSERT_TRUE(platform::writeFile(other, "keep"));
  ASSERT_EQ(::chown(other.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chmod(other.c_str(), 0666), 0);
  for (bool hard : {false, true}) {
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(hard ? ::link(other.c_str(), path.c_str()) : ::symlink(other.c_str(), path.c_str()),
              0);
    auto lock = platform::commandLock(path, 0);
    ASSERT_TRUE(lock) << lock.error().message();
    EXPECT_NE(*lock, nullptr);
    st = statOf(path);
    EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_nlink == 1) << hard;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << hard;
    st = statOf(other);
    EXPECT_EQ(st.st_uid, kNobody) << hard;
    EXPECT_EQ(st.st_mode & 07777, 0666u) << hard;
    EXPECT_EQ(*platform::readFile(other), "keep");
  }
}

TEST_F(FreshFiles, ProtectPathGivesEachPlainThingToRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's files";
  struct Case {
    std::string name;
    platform::Keep keep;
    bool folder;
    mode_t planted, want;
  } cases[] = {
      {"dir", platform::Keep::Folder, true, 0777, 0700},
      {"program", platform::Keep::OpenFolder, true, 0777, 0755},
      {"settings.txt", platform::Keep::SharedFile, false, 0666, 0644},
      {"log.txt", platform::Keep::SharedFile, false, 04777, 0644},
      {"lock", platform::Keep::PrivateFile, false, 0644, 0600},
  };
  for (const auto& c : cases) {
    std::string path = at(c.name);
    if (c.folder) {
      ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    } else {
      ASSERT_TRUE(platform::writeFile(path, "text"));
    }
    ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chmod(path.c_str(), c.planted), 0);
    auto r = platform::protectPath(path, c.keep);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    struct stat st = statOf(path);
    EXPECT_EQ(st.st_uid, 0u) << c.name;
    EXPECT_EQ(st.st_gid, 0u) << c.name;
    EXPECT_EQ(st.st_mode & 07777, c.want) << c.name;
    if (!c.folder) {
      EXPECT_EQ(*platform::readFile(path), "text") << c.name;
    }
  }
  EXPECT_TRUE(platform::protectPath(at("missing"), platform::Keep::SharedFile));
}

TEST_F(FreshFiles, ProtectPathRemovesLinksAndLeavesFolders) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's files";
  std::string target = at("target");
  ASSERT_TRUE(platform::writeFile(target, "keep"));
  ASSERT_EQ(::chown(target.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chmod(target.c_str(), 0666), 0);
  ASSERT_EQ(::symlink(target.c_str(), at("symbolic").c_str()), 0);
  ASSERT_EQ(::link(target.c_str(), at("hard").c_str()), 0);
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0666), 0);
  for (std::string name : {"symbolic", "hard", "fifo"}) {
    auto r = platform::protectPath(at(name), platform::Keep::SharedFile);
    ASSERT_TRUE(r) << name << ": " << r.error().message();
    struct stat st {};
    EXPECT_NE(::lstat(at(name).c_str(), &st), 0) << name;
  }
  struct stat st = statOf(target);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_mode & 07777, 0666u);

  // A folder where a file belongs is left for the file's writer to report.
  std::string folder = at("folder");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
  EXPECT_TRUE(platform::protectPath(folder, platform::Keep::SharedFile));
  EXPECT_EQ(statOf(folder).st_uid, kNobody);
  ASSERT_EQ(::symlink(folder.c_str(), at("folder link").c_str()), 0);
  for (std::string name : {"target", "folder link"}) {
    auto r = platform::protectPath(at(name), platform::Keep::Folder);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message(), "protect " + at(name) + ": not a folder");
  }
}
#endif

class DataDirCheck : public testsupport::TempProgramData {};

TEST_F(DataDirCheck, MissingOrOwnFolderPasses) {
  auto missing = verifyDataDir();
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_EQ(dataDirState(), DataDirState::Missing);
  ASSERT_TRUE(platform::makeProtectedDir(dataDir()));
  auto r = verifyDataDir();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
  EXPECT_EQ(dataDirState(), DataDirState::Verified);
}

TEST_F(DataDirCheck, FileInThePlaceIsRefused) {
  ASSERT_TRUE(platform::writeFile(dataDir(), "x"));
  auto r = verifyDataDir();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("the data directory " + dataDir() +
                                              " is not a folder (owner "))
      << r.error().message();
  EXPECT_TRUE(r.error().message().ends_with(
      "; run \"sorvane-snapshots uninstall\" first, then remove it and run \"sorvane-snapshots "
      "install\" again"))
      << r.error().message();
  EXPECT_EQ(dataDirState(), DataDirState::Unchecked);
}

TEST_F(FreshFiles, CommandLockBetweenProcesses) {
#ifndef _WIN32
  if (::geteuid() != 0) GTEST_SKIP() << "the lock file is made root's";
#endif
  std::string path = at("lock");
  std::string self = testsupport::selfPath();
  // A holder that ended without letting go (killed, or the task's time limit)
  // leaves the lock free: its handle or descriptor closed with the process.
  platform::ProcessOutcome ended = platform::runProcess(self, {"--child", "lock", path, "0"});
  ASSERT_FALSE(ended.error) << ended.error->message();
  auto mine = platform::commandLock(path, 0);
  ASSERT_TRUE(mine) << mine.error().message();
  ASSERT_NE(*mine, nullptr);
  // While this process holds it, another one waits and gives up.
  platform::ProcessOutcome waited = platform::runProcess(self, {"--child", "lock", path, "1"});
  ASSERT_TRUE(waited.error);
  EXPECT_EQ(waited.error->message(), "exit status 3");
  mine->reset();
  platform::ProcessOutcome free = platform::runProcess(self, {"--child", "lock", path, "0"});
  EXPECT_FALSE(free.error) << free.error->message();
}

#ifdef _WIN32

using testsupport::sddlOf;
using testsupport::wide;

// What a list grants everyone: the rights of its Everyone and Users entries,
// as SDDL puts them ("" for none).
std::vector<std::wstring> othersRights(const std::wstring& sddl) {
  std::vector<std::wstring> out;
  for (size_t at = sddl.find(L'('); at != std::wstring::npos; at = sddl.find(L'(', at + 1)) {
    std::wstring ace = sddl.substr(at + 1, sddl.find(L')', at) - at - 1);
    if (ace.ends_with(L";;;WD") || ace.ends_with(L";;;BU")) {
      size_t rights = ace.find(L';', ace.find(L';') + 1) + 1;
      out.push_back(ace.substr(rights, ace.find(L';', rights) - rights));
    }
  }
  return out;
}

// Wine runs every process as one administrator and enforces no access list,
// so a standard user being refused, or another account's file that only the
// backup and restore privileges open, can't be shown here. Nor does Wine keep
// a descriptor: it makes one up from the Unix owner and mode (owner the Unix
// user, SYSTEM and owner full, Everyone by the "other" bits) and turns a list
// it is given into the mode. What it shows is therefore what others may do:
// more than reading for everyone before, at most read and execute after (for
// the lock too: Wine leaves the "other" read bit when a list it is given
// grants others nothing, though it makes a file created with that list
// 0600). On Windows the whole list reads back as set.
TEST_F(FreshFiles, ProtectPathLeavesOnlyTheIntendedEntries) {
  // Extra entries an earlier hand left: Everyone full control, and a
  // different owner.
  PSECURITY_DESCRIPTOR loose = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
      L"O:WDD:(A;OICI;FA;;;WD)(A;OICI;FA;;;BU)", SDDL_REVISION_1, &loose, nullptr));
  PSID looseOwner = nullptr;
  PACL looseDacl = nullptr;
  BOOL present = FALSE, defaulted = FALSE;
  ASSERT_TRUE(GetSecurityDescriptorOwner(loose, &looseOwner, &defaulted));
  ASSERT_TRUE(GetSecurityDescriptorDacl(loose, &present, &looseDacl, &defaulted));
  const std::wstring readExecute = L"0x1200a9";
  struct Case {
    std::string name;
    platform::Keep keep;
    std::wstring want;
  } cases[] = {
      {"dir", platform::Keep::Folder, L"O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"},
      {"program", platform::Keep::OpenFolder,
       L"O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)"},
      {"settings.txt", platform::Keep::SharedFile,
       L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)"},
      {"lock", platform::Keep::PrivateFile, L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)"},
  };
  for (const auto& c : cases) {
    std::wstring path = wide(at(c.name));
    if (platform::isFolderKind(c.keep)) {
      ASSERT_TRUE(CreateDirectoryW(path.c_str(), nullptr));
    } else {
      ASSERT_TRUE(platform::writeFile(at(c.name), "text"));
    }
    // Set afterwards, so that no umask narrows it under Wine.
    ASSERT_EQ(SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION,
                                    looseOwner, nullptr, looseDacl, nullptr),
              static_cast<DWORD>(ERROR_SUCCESS));
    // Full control (Wine: 0x1301ff, what it makes of "other" rwx).
    ASSERT_NE(othersRights(sddlOf(at(c.name))), std::vector<std::wstring>{readExecute}) << c.name;
    auto r = platform::protectPath(at(c.name), c.keep);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    std::wstring after = sddlOf(at(c.name));
    if (after.starts_with(L"O:BA")) {
      EXPECT_EQ(after, c.want) << c.name;
    } else {
      for (const std::wstring& rights : othersRights(after))
        EXPECT_EQ(rights, readExecute) << c.name;
    }
  }
  LocalFree(loose);
  EXPECT_TRUE(platform::protectPath(at("missing"), platform::Keep::SharedFile));
}

TEST_F(FreshFiles, ProtectPathRemovesASecondNameOnly) {
  std::string target = at("target"), path = at("log.txt");
  ASSERT_TRUE(platform::writeFile(target, "keep"));
  std::wstring before = sddlOf(target);
  ASSERT_TRUE(CreateHardLinkW(wide(path).c_str(), wide(target).c_str(), nullptr));
  ASSERT_TRUE(platform::protectPath(path, platform::Keep::SharedFile));
  EXPECT_FALSE(platform::fileSize(path));
  EXPECT_EQ(*platform::readFile(target), "keep");
  EXPECT_EQ(sddlOf(target), before);

  // A folder where a file belongs is left for the file's writer to report.
  ASSERT_TRUE(CreateDirectoryW(wide(at("folder")).c_str(), nullptr));
  std::wstring folderBefore = sddlOf(at("folder"));
  EXPECT_TRUE(platform::protectPath(at("folder"), platform::Keep::SharedFile));
  EXPECT_EQ(sddlOf(at("folder")), folderBefore);
  auto r = platform::protectPath(target, platform::Keep::Folder);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "protect " + target + ": not a folder");
}

TEST_F(FreshFiles, CommandLockFileAdmitsOnlySystemAndAdministrators) {
  std::string path = at("lock");
  auto lock = platform::commandLock(path, 0);
  ASSERT_TRUE(lock) << lock.error().message();
  ASSERT_NE(*lock, nullptr);
  // Wine shows only that others get nothing (see above).
  std::wstring sddl = sddlOf(path);
  if (sddl.starts_with(L"O:BA")) {
    EXPECT_EQ(sddl, L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)");
  }
  EXPECT_EQ(othersRights(sddl), std::vector<std::wstring>{});
  // Held without sharing: nobody opens its data, whatever they may.
  HANDLE other = CreateFileW(wide(path).c_str(), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_EQ(other, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  if (other != INVALID_HANDLE_VALUE) CloseHandle(other);
}

class HeldFile : public FreshFiles {
 protected:
  // Another process's view of the file: open for reading, sharing everything.
  HANDLE holdOpen(const std::string& path) {
    return CreateFileW(wide(path).c_str(), GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  }
};

// Windows 10 1607 and later rename with POSIX semantics and replace the file
// at once. Wine answers that rename with ERROR_INVALID_PARAMETER, and its
// MoveFileExW, like Windows', is refused with ERROR_ACCESS_DENIED while any
// handle is open: then only the wait helps.
TEST_F(HeldFile, ReplacedOnceTheReaderLetsGo) {
  std::string path = at("snapshots.txt");
  ASSERT_TRUE(platform::writeFile(path, "old"));
  HANDLE reader = holdOpen(path);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  int pauses = 0;
  Done r = platform::replaceFile(path, "new", [&](milliseconds) {
    if (++pauses == 2) CloseHandle(std::exchange(reader, INVALID_HANDLE_VALUE));
  });
  if (reader != INVALID_HANDLE_VALUE) CloseHandle(reader);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*platform::readFile(path), "new");
  EXPECT_FALSE(platform::fileSize(path + ".tmp"));
  std::printf("  (replacing a held file took %d pauses)\n", pauses);
}

TEST_F(HeldFile, ReaderThatStaysGivesThePlatformErrorAfterTheWait) {
  std::string path = at("snapshots.txt");
  ASSERT_TRUE(platform::writeFile(path, "old"));
  HANDLE reader = holdOpen(path);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  PauseLog log;
  Done r = platform::replaceFile(path, "new", log.pause());
  CloseHandle(reader);
  if (r) {
    // A POSIX rename: the name now leads to the new file.
    EXPECT_TRUE(log.pauses.empty());
    EXPECT_EQ(*platform::readFile(path), "new");
    return;
  }
  EXPECT_EQ(r.error().message().rfind("rename " + path + ".tmp: ", 0), 0u) << r.error().message();
  EXPECT_EQ(log.total(), platform::kBusyBudget);
  EXPECT_EQ(*platform::readFile(path), "old");
  EXPECT_EQ(*platform::readFile(path + ".tmp"), "new");
}

// A reader of settings.txt or snapshots.txt waits out a holder that shares
// nothing for a moment, as a replacement does, and then gives the system's
// reason.
TEST_F(HeldFile, ReadWaitsForAHolderWithoutSharing) {
  std::string path = at("settings.txt");
  ASSERT_TRUE(platform::writeFile(path, "text"));
  HANDLE exclusive = CreateFileW(wide(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(exclusive, INVALID_HANDLE_VALUE);
  int pauses = 0;
  auto read = platform::readFile(path, [&](milliseconds) {
    if (++pauses == 2) CloseHandle(std::exchange(exclusive, INVALID_HANDLE_VALUE));
  });
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, "text");
  EXPECT_EQ(pauses, 2);

  exclusive = CreateFileW(wide(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(exclusive, INVALID_HANDLE_VALUE);
  PauseLog log;
  auto held = platform::readFile(path, log.pause());
  CloseHandle(exclusive);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message(),
            "open " + path + ": " + platform::win32::systemMessage(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(log.total(), platform::kBusyBudget);
  // A file that is not there is no reason to wait.
  PauseLog none;
  EXPECT_FALSE(platform::readFile(at("missing"), none.pause()));
  EXPECT_TRUE(none.pauses.empty());
}

// A process that holds a folder open without sharing refuses every other open
// of it for its data; on Windows that includes the open of the target's folder
// that the I/O manager makes for every rename, so every replacement in the
// folder fails while it is held. Wine enforces the first but opens no folder
// for a rename, so it cannot show the second. Giving users no right on the
// data folder itself is what keeps them from holding it; Wine enforces no
// access list, so that rests on the folder's list (the next test).
TEST_F(HeldFile, AFolderHeldWithoutSharingStopsReplacementsInIt) {
  std::string folder = at("data");
  ASSERT_TRUE(platform::makeProtectedDir(folder));
  std::string path = folder + "\\status.txt";
  ASSERT_TRUE(platform::writeFile(path, "old"));
  HANDLE holder = CreateFileW(wide(folder).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  HANDLE other = CreateFileW(wide(folder).c_str(), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  DWORD otherError = GetLastError();
  if (other != INVALID_HANDLE_VALUE) CloseHandle(other);
  PauseLog log;
  Done replaced = platform::replaceFile(path, "new", log.pause());
  CloseHandle(holder);
  EXPECT_EQ(other, INVALID_HANDLE_VALUE);
  EXPECT_EQ(otherError, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  if (replaced) {
    std::printf("  (Wine's rename opens no folder: a held folder does not stop it here)\n");
    EXPECT_EQ(*platform::readFile(path), "new");
    return;
  }
  EXPECT_EQ(replaced.error().message().rfind("rename " + path + ".tmp: ", 0), 0u)
      << replaced.error().message();
  EXPECT_EQ(log.total(), platform::kBusyBudget);
  EXPECT_EQ(*platform::readFile(path), "old");
}

// The list the program gives its data folder: SYSTEM and Administrators full
// control on the folder and all it holds, and nothing for Users, who could
// otherwise hold a file open or oplock it and stall every hourly run. Checked as the program hands
// it to Windows, since Wine keeps no descriptor (see above); a Windows machine reads a new folder's
// back too.
TEST_F(FreshFiles, UsersGetNoRightOnTheFolderNorInIt) {
  auto sd = platform::win32::protectedDescriptor(platform::Keep::Folder, "folder");
  ASSERT_TRUE(sd) << sd.error().message();
  PACL dacl = nullptr;
  BOOL present = FALSE, defaulted = FALSE;
  ASSERT_TRUE(GetSecurityDescriptorDacl(sd->get(), &present, &dacl, &defaulted));
  ASSERT_TRUE(present && dacl != nullptr);
  struct Want {
    WELL_KNOWN_SID_TYPE sid;
    BYTE flags;
    ACCESS_MASK rights;
  } wants[] = {
      {WinLocalSystemSid, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, FILE_ALL_ACCESS},
      {WinBuiltinAdministratorsSid, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, FILE_ALL_ACCESS},
  };
  ASSERT_EQ(dacl->AceCount, std::size(wants));
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* raw = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &raw));
    auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
    EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE) << i;
    EXPECT_TRUE(IsWellKnownSid(&ace->SidStart, wants[i].sid)) << i;
    EXPECT_EQ(ace->Header.AceFlags, wants[i].flags) << i;
    EXPECT_EQ(ace->Mask, wants[i].rights) << i;
  }
  std::string folder = at("folder");
  ASSERT_TRUE(platform::makeProtectedDir(folder));
  std::wstring sddl = sddlOf(folder);
  if (sddl.starts_with(L"O:BA")) {
    EXPECT_EQ(sddl, L"O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
  }
}

// A replacement's temporary file is created with the list of the file it
// replaces, which it keeps through the rename; task.xml is private from the
// first instant. Wine shows only that others get nothing on a private file.
TEST_F(FreshFiles, FilesAreCreatedWithTheirOwnList) {
  struct Case {
    std::string name;
    std::function<Done(const std::string&)> write;
    std::wstring want;
    bool othersNothing;
  } cases[] = {
      {"snapshots.txt",
       [](const std::string& p) {
         return platform::replaceFile(p, "x", platform::Keep::PrivateFile);
       },
       L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)", true},
      {"task.xml", [](const std::string& p) { return platform::writeFreshFile(p, "x"); },
       L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)", true},
      {"status.txt",
       [](const std::string& p) {
         return platform::replaceFile(p, "x", platform::Keep::SharedFile);
       },
       L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)", false},
  };
  for (const auto& c : cases) {
    std::string path = at(c.name);
    ASSERT_TRUE(c.write(path)) << c.name;
    ASSERT_TRUE(c.write(path)) << c.name;  // over the file it made
    std::wstring sddl = sddlOf(path);
    if (sddl.starts_with(L"O:BA")) {
      EXPECT_EQ(sddl, c.want) << c.name;
    } else if (c.othersNothing) {
      EXPECT_EQ(othersRights(sddl), std::vector<std::wstring>{}) << c.name;
    }
  }
}

TEST_F(HeldFile, AppendWaitsForAnExclusiveHolder) {
  std::string path = at("log.txt");
  ASSERT_TRUE(platform::writeFile(path, "one\r\n"));
  HANDLE exclusive = CreateFileW(wide(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(exclusive, INVALID_HANDLE_VALUE);
  int pauses = 0;
  Done r = platform::appendFile(path, "two\r\n", platform::Keep::PrivateFile, [&](milliseconds) {
    if (++pauses == 3) CloseHandle(std::exchange(exclusive, INVALID_HANDLE_VALUE));
  });
  if (exclusive != INVALID_HANDLE_VALUE) CloseHandle(exclusive);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(pauses, 3);
  EXPECT_EQ(*platform::readFile(path), "one\r\ntwo\r\n");
}
#endif

}  // namespace
