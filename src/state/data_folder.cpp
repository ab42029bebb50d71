#include "state/data_folder.h"

#include <algorithm>
#include <span>

#include "core/format.h"
#include "core/text.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/program.h"
#include "platform/system.h"
#include "product.h"
#include "state/file_names.h"

namespace {

// Nobody but SYSTEM and the administrators may open what the data directory
// holds: a user who can open a file can also hold it open without sharing,
// or take an opportunistic lock on it, and so stall every hourly run. Users
// read the status record where the program publishes it (the registry).
constexpr std::string_view kPrivateFiles[] = {
    "settings.txt",         "snapshots.txt", "task.xml",     "lock",       "lost.txt",
    "status.txt",           "log.txt",       "forecast.txt", "drives.txt", "format.txt",
    "snapshots-volumes.txt"};

#ifdef _WIN32
constexpr std::string_view kDefaultRoot = "C:\\ProgramData";
#else
constexpr std::string_view kDefaultRoot = "/var/lib";
#endif

bool isAsciiLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool isPrivateFile(std::string_view name) {
  for (std::string_view own : kPrivateFiles) {
    if (sameName(name, own)) return true;
  }
  // And one file per shadow copy that a restore holds, hold-{ID}, and the
  // record and tallies of each further drive (see drive_files.h).
  return isHoldFileName(name) || isDriveFileName(name);
}

// A name the program keeps a file under in the data directory, or that file's
// temporary name.
bool isDataFileName(std::string_view name) {
  auto matches = [name](std::string_view own) {
    return sameName(name, own) || sameName(name, std::string(own) + ".tmp");
  };
  for (std::string_view own : kPrivateFiles) {
    if (matches(own)) return true;
  }
  if (name.ends_with(".tmp")) name.remove_suffix(4);
  return isHoldFileName(name) || isDriveFileName(name);
}

// The installed copy, its temporary name while it is put in place, and the
// copies moved aside to be deleted later.
bool isProgramFileName(std::string_view name) {
  const std::string program = platform::installedProgramName();
  return sameName(name, program) || sameName(name, program + ".tmp") || isLeftoverCopyName(name);
}

}  // namespace

platform::Keep keepFor(std::string_view path) {
  return isPrivateFile(baseName(path)) ? platform::Keep::PrivateFile : platform::Keep::SharedFile;
}

std::string_view baseName(std::string_view path) {
  size_t cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

bool isLeftoverCopyName(std::string_view name) {
  const std::string prefix = platform::installedProgramName() + ".";
  constexpr std::string_view kOld = ".old";
  return name.size() >= prefix.size() + kOld.size() - 1 &&
         sameName(name.substr(0, prefix.size()), prefix) &&
         sameName(name.substr(name.size() - kOld.size()), kOld);
}

std::string joinPath(std::string_view base, std::string_view name, char separator) {
  std::string p(base);
  // A base that already ends in a separator (a bare root such as "\") gets no
  // second one, which would read as the start of a network share.
  if (!p.empty() && !name.empty() && p.back() != separator && p.back() != '/') p += separator;
  p += name;
  if (p.empty()) return p;
  auto isSep = [separator](char c) { return c == separator || c == '/'; };

  // A drive ("C:") or share ("\\server\share") prefix stays as it is.
  std::string volume;
  size_t i = 0;
  bool rooted = false;
  if (separator == '\\') {
    if (p.size() >= 2 && isAsciiLetter(p[0]) && p[1] == ':') {
      volume = p.substr(0, 2);
      i = 2;
    } else if (p.size() > 2 && isSep(p[0]) && isSep(p[1]) && !isSep(p[2])) {
      size_t server = 2;
      size_t end = server;
      while (end < p.size() && !isSep(p[end])) ++end;
      size_t share = end + 1;
      size_t shareEnd = share;
      while (shareEnd < p.size() && !isSep(p[shareEnd])) ++shareEnd;
      volume = std::string(2, separator) + p.substr(server, end - server);
      if (share < shareEnd) volume += separator + p.substr(share, shareEnd - share);
      i = std::min(shareEnd, p.size());
      rooted = true;
    }
  }
  if (i < p.size() && isSep(p[i])) rooted = true;

  std::vector<std::string_view> parts;
  std::string_view rest = std::string_view(p).substr(i);
  while (!rest.empty()) {
    size_t len = 0;
    while (len < rest.size() && !isSep(rest[len])) ++len;
    std::string_view elem = rest.substr(0, len);
    rest.remove_prefix(len < rest.size() ? len + 1 : len);
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }

  std::string out = volume;
  if (rooted && !(volume.size() > 2 && volume[0] == separator && parts.empty())) out += separator;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += separator;
    out += parts[k];
  }
  if (out.empty() || out == volume) out += ".";
  return out;
}

std::string dataDir() {
  auto root = platform::getEnv("ProgramData");
  std::string base = root && !root->empty() ? *root : std::string(kDefaultRoot);
  return joinPath(base, ProductName, platform::pathSeparator());
}

std::string dataFile(std::string_view name) {
  return joinPath(dataDir(), name, platform::pathSeparator());
}

namespace {

// A folder of the right owner may still carry extra entries from an earlier
// hand, and a file in it another account's list: both go back to exactly ours.
// Cleaned first (cleanOwnFolder), since the folder's list is passed on.
Done protectDataDir(const std::string& dir) {
  using platform::Keep;
  if (auto r = platform::protectPath(dir, Keep::Folder); !r) return r;
  auto protectEach = [&dir](std::span<const std::string_view> names, Keep keep) -> Done {
    for (std::string_view name : names) {
      if (auto r = platform::protectPath(joinPath(dir, name, platform::pathSeparator()), keep);
          !r) {
        return r;
      }
    }
    return {};
  };
  if (auto r = protectEach(kPrivateFiles, Keep::PrivateFile); !r) return r;
  // The hold files, named by the copy each stands for, and the further
  // drives' records and tallies, named by their volumes.
  auto names = platform::folderEntries(dir);
  if (!names) return fail(names.error());
  std::vector<std::string_view> holds;
  for (const std::string& name : *names) {
    if (isHoldFileName(name) || isDriveFileName(name)) holds.push_back(name);
  }
  return protectEach(holds, Keep::PrivateFile);
}

// The outcome of this process's last check, for the path it checked: a
// command checks once, and tests move ProgramData between checks.
struct DataDirCheck {
  std::string path;
  DataDirState state = DataDirState::Unchecked;
};
DataDirCheck gChecked;

void remember(DataDirState state) {
  gChecked = {dataDir(), state};
}

}  // namespace

DataDirState dataDirState() {
  return gChecked.path == dataDir() ? gChecked.state : DataDirState::Unchecked;
}

Done checkOwnFolder(std::string_view what, const std::string& dir, std::string_view advice) {
  auto found = platform::ownerOf(dir);
  if (!found) return fail(found.error());
  using Kind = platform::PathOwner::Kind;
  std::string why;
  if (found->kind == Kind::Link) {
    why =
        format("is a junction or symbolic link (owner %s), not a folder of its own", found->owner);
  } else if (found->kind != Kind::Directory) {
    why = format("is not a folder (owner %s)", found->owner);
  } else if (!found->trusted) {
    why = format("is owned by %s, not by SYSTEM or Administrators", found->owner);
  } else {
    return {};
  }
  return fail(Error(format("the %s %s %s; %s", what, dir, why, advice)));
}

Done cleanOwnFolder(OwnFolder which, const std::string& dir, std::string_view advice,
                    platform::Strangers strangers) {
  bool data = which == OwnFolder::Data;
  auto cleaned =
      platform::cleanFolder(dir, data ? isDataFileName : isProgramFileName,
                            data ? platform::Keep::Folder : platform::Keep::OpenFolder, strangers);
  if (!cleaned) return fail(cleaned.error());
  const char* what = data ? "data directory" : "program folder";
  if (const auto& stuck = cleaned->stuck) {
    return fail(errorf(
        "the %s %s holds %s, which %s made and which could not be deleted (%v): a program "
        "of theirs may hold it open; sign %s out of Windows or restart the computer, then run "
        "\"sorvane-snapshots install\" again",
        what, dir, stuck->path, stuck->owner, stuck->why, stuck->owner));
  }
  if (cleaned->fullFolders.empty()) return {};
  return fail(Error(
      format("the %s %s holds a folder named %s where the program keeps a file, and it is not "
             "empty; %s",
             what, dir, cleaned->fullFolders.front(), advice)));
}

Result<bool> verifyDataDir(std::string_view advice, platform::Strangers strangers) {
  remember(DataDirState::Unchecked);
  std::string dir = dataDir();
  if (auto r = checkOwnFolder("data directory", dir, advice); !r) {
    if (!isNotExist(r.error())) return fail(r.error());
    remember(DataDirState::Missing);
    return false;
  }
  if (auto r = cleanOwnFolder(OwnFolder::Data, dir, advice, strangers); !r) return fail(r.error());
  if (auto r = protectDataDir(dir); !r) return fail(r.error());
  remember(DataDirState::Verified);
  return true;
}

// Creates `dir` (and its parents) protected from the first instant. Someone
// may have made it first, and could then change anything inside: an existing
// one must pass checkOwnFolder.
Done makeOwnFolder(OwnFolder which, const std::string& dir) {
  bool data = which == OwnFolder::Data;
  if (auto r = platform::makeDirs(joinPath(dir, "..", platform::pathSeparator())); !r) return r;
  if (auto r = platform::makeProtectedDir(
          dir, data ? platform::Keep::Folder : platform::Keep::OpenFolder);
      !r) {
    return r;
  }
  return checkOwnFolder(data ? "data directory" : "program folder", dir);
}

Done prepareDataDir() {
  remember(DataDirState::Unchecked);
  std::string dir = dataDir();
  if (auto r = makeOwnFolder(OwnFolder::Data, dir); !r) return r;
  // What others put in a folder that was there before is deleted, not
  // adopted: its content is not the program's.
  if (auto r = cleanOwnFolder(OwnFolder::Data, dir, kReinstallAdvice, platform::Strangers::Delete);
      !r) {
    return r;
  }
  if (auto r = protectDataDir(dir); !r) return r;
  remember(DataDirState::Verified);
  // Users get no right on the folder nor on anything in it.
  if (auto r = runQuiet("icacls.exe", {dir, "/inheritance:r", "/grant:r", "*S-1-5-18:(OI)(CI)F",
                                       "*S-1-5-32-544:(OI)(CI)F"});
      !r) {
    return r;
  }
  // A folder that an ordinary user created beforehand would stay theirs, and an
  // owner can always rewrite the access list: hand it to Administrators.
  return runQuiet("icacls.exe", {dir, "/setowner", "*S-1-5-32-544"});
}

Result<std::string> verifiedFile(std::string_view name) {
  switch (dataDirState()) {
    case DataDirState::Verified:
      return dataFile(name);
    case DataDirState::Missing:
      return fail(Error(format("the data directory %s did not exist when this command began; "
                               "%s is not used",
                               dataDir(), name),
                        Error::Cause::NotExist));
    case DataDirState::Unchecked:
      break;
  }
  return fail(
      Error(format("the data directory %s has not been checked; %s is not used", dataDir(), name)));
}

Done runQuiet(const std::string& program, const std::vector<std::string>& args) {
  platform::ProcessOutcome out = platform::runProcess(platform::systemTool(program), args);
  if (!out.error) return {};
  return fail(Error(format("%s: %v: %s", program, *out.error, trimSpace(out.output))));
}
