#include "state.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>

#include "core/text.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/program.h"
#include "platform/registry.h"
#include "platform/system.h"

namespace {

constexpr size_t kMaxLine = 65535;
constexpr std::string_view kSettingsHeader =
    "# Sorvane Snapshots. Run \"sorvane-snapshots install\" again after editing.\r\n";

// Nobody but SYSTEM and the administrators may open what the data directory
// holds: a user who can open a file can also hold it open without sharing,
// or take an opportunistic lock on it, and so stall every hourly run. Users
// read the status record where the program publishes it (the registry).
constexpr std::string_view kPrivateFiles[] = {"settings.txt", "snapshots.txt", "task.xml",
                                              "lock",         "lost.txt",      "status.txt",
                                              "log.txt",      "forecast.txt"};
// And one file per shadow copy that a restore holds: hold-{ID}.
constexpr std::string_view kHoldPrefix = "hold-";

#ifdef _WIN32
constexpr std::string_view kDefaultRoot = "C:\\ProgramData";
#else
constexpr std::string_view kDefaultRoot = "/var/lib";
#endif

bool isAsciiLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

Time parseTime(const std::string& text) {
  auto t = Time::parseRFC3339(text);
  return t ? *t : Time();
}

int64_t parseSigned(const std::string& text) {
  auto p = parseInt64(text);
  return p.error == NumError::Syntax ? 0 : p.value;
}

uint64_t parseUnsigned(const std::string& text) {
  auto p = parseUint64(text);
  return p.error == NumError::Syntax ? 0 : p.value;
}

std::string valueOf(const KeyValues& kv, const std::string& key) {
  auto it = kv.find(key);
  return it == kv.end() ? std::string() : it->second;
}

// File names compare as the platform's file system compares them.
bool sameName(std::string_view a, std::string_view b) {
#ifdef _WIN32
  return equalFold(a, b);
#else
  return a == b;
#endif
}

bool isPrivateFile(std::string_view name) {
  for (std::string_view own : kPrivateFiles) {
    if (sameName(name, own)) return true;
  }
  return isHoldFileName(name);
}

platform::Keep keepFor(std::string_view path) {
  return isPrivateFile(baseName(path)) ? platform::Keep::PrivateFile : platform::Keep::SharedFile;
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
  return isHoldFileName(name);
}

// The installed copy, its temporary name while it is put in place, and the
// copies moved aside to be deleted later.
bool isProgramFileName(std::string_view name) {
  const std::string program = platform::installedProgramName();
  return sameName(name, program) || sameName(name, program + ".tmp") || isLeftoverCopyName(name);
}

}  // namespace

std::string holdFileName(std::string_view id) {
  return std::string(kHoldPrefix) + toUpper(id);
}

bool isHoldFileName(std::string_view name) {
  return name.size() > kHoldPrefix.size() &&
         sameName(name.substr(0, kHoldPrefix.size()), kHoldPrefix) &&
         isSnapshotID(name.substr(kHoldPrefix.size()));
}

bool isSnapshotID(std::string_view text) {
  static constexpr std::string_view kShape = "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}";
  if (text.size() != kShape.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (kShape[i] == 'x' ? !isHexDigit(text[i]) : text[i] != kShape[i]) return false;
  }
  return true;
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
  // The hold files, named by the copy each stands for.
  auto names = platform::folderEntries(dir);
  if (!names) return fail(names.error());
  std::vector<std::string_view> holds;
  for (const std::string& name : *names) {
    if (isHoldFileName(name)) holds.push_back(name);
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

WithError<KeyValues> readKV(const std::string& path) {
  auto data = platform::readFile(path);
  if (!data) {
    WithError<KeyValues> result;
    result.error = data.error();
    return result;
  }
  return parseKV(*data, path);
}

WithError<KeyValues> parseKV(std::string_view text, const std::string& path) {
  WithError<KeyValues> result;
  std::string_view rest = text;
  int64_t lineNo = 0;
  while (!rest.empty()) {
    ++lineNo;
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (line.size() > kMaxLine) {
      result.error = Error(format("read %s: line %d is longer than %d bytes", path, lineNo,
                                  static_cast<int64_t>(kMaxLine)));
      return result;
    }
    std::string_view text = trimSpace(line);
    if (text.empty() || text.front() == '#') continue;
    size_t eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    result.value[toLower(trimSpace(text.substr(0, eq)))] =
        std::string(trimSpace(text.substr(eq + 1)));
  }
  return result;
}

std::vector<std::string> kvLines(const KeyValues& values) {
  // std::map orders keys by their bytes (char_traits compares as unsigned char).
  std::vector<std::string> lines;
  for (const auto& [key, value] : values) lines.push_back(format("%s = %s", key, value));
  return lines;
}

Done writeKV(const std::string& path, const KeyValues& values, std::string_view header) {
  std::string text(header);
  for (const std::string& line : kvLines(values)) text += line + "\r\n";
  return platform::replaceFile(path, text, keepFor(path));
}

Done Settings::validate() const {
  if (Volume.size() != 3 || Volume[1] != ':' || Volume[2] != '\\') {
    return fail(errorf("volume must look like C:\\, not %q", Volume));
  }
  if (KeepHours < 1 || KeepDays < 0) {
    return fail(Error("keephours must be at least 1 and keepdays at least 0"));
  }
  // Both are non-negative here, so their sum fits an unsigned 64-bit number.
  uint64_t sum = static_cast<uint64_t>(KeepHours) + static_cast<uint64_t>(KeepDays);
  if (sum > 56) {
    return fail(errorf(
        "keephours + keepdays is %d; keep it under 56, since Windows holds at most 64 snapshots "
        "per drive and deletes the oldest -- possibly a restore point -- when full",
        sum));
  }
  return {};
}

WithError<Settings> loadSettings() {
  WithError<Settings> result;
  Settings& s = result.value;
  auto path = verifiedFile("settings.txt");
  if (!path) {
    if (!isNotExist(path.error())) result.error = path.error();
    return result;
  }
  auto kv = readKV(*path);
  if (kv.error) {
    if (!isNotExist(*kv.error)) result.error = kv.error;
    return result;
  }
  const KeyValues& m = kv.value;
  if (auto it = m.find("volume"); it != m.end()) s.Volume = it->second;
  if (auto it = m.find("keephours"); it != m.end()) {
    auto p = parseInt64(it->second);
    if (!p.ok()) {
      result.error = errorf("settings.txt: keephours %q", it->second);
      return result;
    }
    s.KeepHours = p.value;
  }
  if (auto it = m.find("keepdays"); it != m.end()) {
    auto p = parseInt64(it->second);
    if (!p.ok()) {
      result.error = errorf("settings.txt: keepdays %q", it->second);
      return result;
    }
    s.KeepDays = p.value;
  }
  if (auto it = m.find("maxspace"); it != m.end()) s.MaxSpace = parseUnsigned(it->second);
  if (auto v = s.validate(); !v) result.error = v.error();
  return result;
}

Done saveSettings(const Settings& settings) {
  KeyValues kv{
      {"volume", settings.Volume},
      {"keephours", std::to_string(settings.KeepHours)},
      {"keepdays", std::to_string(settings.KeepDays)},
      {"maxspace", std::to_string(settings.MaxSpace)},
  };
  auto path = verifiedFile("settings.txt");
  if (!path) return fail(path.error());
  return writeKV(*path, kv, kSettingsHeader);
}

Result<std::vector<std::string>> ourIDs() {
  std::vector<std::string> ids;
  auto path = verifiedFile("snapshots.txt");
  Result<std::string> data = path ? platform::readFile(*path) : fail(path.error());
  if (!data) {
    if (isNotExist(data.error())) return ids;
    return fail(data.error());
  }
  std::string_view rest = *data;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view piece = trimSpace(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (isSnapshotID(piece)) ids.emplace_back(piece);
  }
  return ids;
}

Done saveIDs(const std::vector<std::string>& ids) {
  std::string text;
  for (const auto& id : ids) text += id + "\r\n";
  auto path = verifiedFile("snapshots.txt");
  if (!path) return fail(path.error());
  return platform::replaceFile(*path, text, keepFor(*path));
}

Done saveStatus(const Status& s) {
  KeyValues kv{
      {"last_attempt", s.LastAttempt.rfc3339()},
      {"last_error", s.LastError},
      {"seconds", formatFixed1(s.Seconds)},
      {"ours", std::to_string(s.Ours)},
      {"total", std::to_string(s.Total)},
      {"used", std::to_string(s.Used)},
      {"max", std::to_string(s.Max)},
      {"setmax", std::to_string(s.SetMax)},
      {"volume", s.Volume},
  };
  if (!s.LastOK.isZero()) kv["last_ok"] = s.LastOK.rfc3339();
  if (!s.Oldest.isZero()) kv["oldest"] = s.Oldest.rfc3339();
  if (s.Lost > 0) {
    kv["lost"] = std::to_string(s.Lost);
    kv["lost_last"] = s.LostLast.rfc3339();
    if (!s.LostAll.isZero()) kv["lost_all"] = s.LostAll.rfc3339();
  }
  if (s.ReachHours > 0) {
    kv["reach_hours"] = formatFixed1(s.ReachHours);
    kv["reach_wanted_hours"] = std::to_string(s.ReachWantedHours);
    kv["reach_since"] = s.ReachSince.rfc3339();
  }
  auto path = verifiedFile("status.txt");
  if (!path) return fail(path.error());
  if (auto r = writeKV(*path, kv, ""); !r) return r;
  // Users read the record there: no user may open the data folder's files.
  if (auto r = platform::setMachineStrings(std::string(kStatusKey), std::string(kStatusValue),
                                           kvLines(kv));
      !r) {
    return fail(errorf("publish the status for users: %w", r.error()));
  }
  return {};
}

WithError<Status> loadStatus() {
  WithError<Status> result;
  // By path, without verification: status and the window only show what it
  // says. A user who may not open it reads the copy published in the
  // registry; a missing file is no status, whatever was published.
  auto kv = readKV(dataFile("status.txt"));
  if (kv.error && isNotExist(*kv.error)) {
    result.error = kv.error;
    return result;
  }
  if (kv.error) {
    auto published = platform::machineStrings(std::string(kStatusKey), std::string(kStatusValue));
    if (!published) {
      result.error = kv.error;
      return result;
    }
    std::string text;
    for (const std::string& line : *published) text += line + "\n";
    kv = parseKV(text, "the published status");
    if (kv.error) {
      result.error = kv.error;
      return result;
    }
  }
  const KeyValues& m = kv.value;
  Status& s = result.value;
  // Each value is read as leniently as ever; text that gives no number or
  // time is also noted, so that status -json shows it as damaged, not as 0.
  auto note = [&](const char* key, bool readable) {
    if (!readable && m.contains(key)) s.Damaged.emplace_back(key);
  };
  auto time = [&](const char* key) {
    const std::string text = valueOf(m, key);
    note(key, Time::parseRFC3339(text).has_value());
    return parseTime(text);
  };
  auto signedValue = [&](const char* key) {
    const std::string text = valueOf(m, key);
    note(key, parseInt64(text).ok());
    return parseSigned(text);
  };
  auto unsignedValue = [&](const char* key) {
    const std::string text = valueOf(m, key);
    note(key, parseUint64(text).ok());
    return parseUnsigned(text);
  };
  auto real = [&](const char* key) {
    auto p = parseDouble(valueOf(m, key));
    note(key, p.ok() && std::isfinite(p.value));
    return p;
  };
  s.LastAttempt = time("last_attempt");
  s.LastOK = time("last_ok");
  s.LastError = valueOf(m, "last_error");
  auto seconds = real("seconds");
  s.Seconds = seconds.error == NumError::Syntax ? 0 : seconds.value;
  s.Ours = signedValue("ours");
  s.Total = signedValue("total");
  s.Oldest = time("oldest");
  s.Used = unsignedValue("used");
  s.Max = unsignedValue("max");
  s.SetMax = unsignedValue("setmax");
  s.Volume = valueOf(m, "volume");
  s.Lost = signedValue("lost");
  s.LostLast = time("lost_last");
  s.LostAll = time("lost_all");
  auto reach = real("reach_hours");
  s.ReachHours = reach.error == NumError::Syntax || !(reach.value > 0) ? 0 : reach.value;
  s.ReachWantedHours = signedValue("reach_wanted_hours");
  s.ReachSince = time("reach_since");
  return result;
}

LostTally loadLostTally() {
  LostTally tally;
  auto path = verifiedFile("lost.txt");
  if (!path) return tally;
  auto kv = readKV(*path);
  if (kv.error) return tally;
  tally.Lost = parseSigned(valueOf(kv.value, "lost"));
  tally.LostLast = parseTime(valueOf(kv.value, "lost_last"));
  tally.LostAll = parseTime(valueOf(kv.value, "lost_all"));
  return tally;
}

Done saveLostTally(const LostTally& tally) {
  auto path = verifiedFile("lost.txt");
  if (!path) return fail(path.error());
  KeyValues kv{{"lost", std::to_string(tally.Lost)}, {"lost_last", tally.LostLast.rfc3339()}};
  if (!tally.LostAll.isZero()) kv["lost_all"] = tally.LostAll.rfc3339();
  return writeKV(*path, kv, "");
}

Time loadForecastWarned() {
  auto path = verifiedFile("forecast.txt");
  if (!path) return Time();
  auto kv = readKV(*path);
  return kv.error ? Time() : parseTime(valueOf(kv.value, "warned"));
}

Done saveForecastWarned(Time warned) {
  auto path = verifiedFile("forecast.txt");
  if (!path) return fail(path.error());
  KeyValues kv;
  if (!warned.isZero()) kv["warned"] = warned.rfc3339();
  return writeKV(*path, kv, "");
}

namespace {

// A log.txt that this process could not append to (held open by a user, a
// full drive) is not tried again: every try waits for the file first.
std::string gUnwritableLog;

}  // namespace

void vlogf(std::string_view fmt, std::initializer_list<FormatArg> args) {
  std::string line = format("%s  %s", stampText(Time::now()), vformat(fmt, args));
  platform::writeOut(line + "\n");
  // Only into a data directory this command verified; else the line stays on the console.
  auto path = verifiedFile("log.txt");
  if (!path || *path == gUnwritableLog) return;
  auto appended = platform::appendFile(*path, line + "\r\n", platform::Keep::PrivateFile);
  if (!appended) {
    if (!isNotExist(appended.error())) gUnwritableLog = *path;
    return;
  }
  trimLog(*path);
}

void trimLog(const std::string& path) {
  auto size = platform::fileSize(path);
  if (!size || *size < kLogLimit) return;
  auto data = platform::readFile(path);
  if (!data) return;
  std::string_view kept = std::string_view(*data).substr(data->size() / 2);
  if (size_t nl = kept.find('\n'); nl != std::string_view::npos) kept.remove_prefix(nl + 1);
  (void)platform::writeFile(path, kept);
}
