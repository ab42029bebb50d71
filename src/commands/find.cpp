// find PATTERN [-in FOLDER] [-thorough]: where files and folders of a name
// are in the drive's snapshots, and how to get each back. Reads only; one
// line in log.txt says what was searched.
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/commands.h"
#include "commands/copy_hold.h"
#include "commands/progress_line.h"
#include "core/format.h"
#include "core/text.h"
#include "core/words.h"
#include "find_walk.h"
#include "platform/fs.h"
#include "platform/snapfiles.h"
#include "platform/system.h"
#include "state.h"
#include "state/activity_log.h"
#include "wmi.h"

namespace commands {

namespace {

constexpr std::string_view kUsage =
    "usage: sorvane-snapshots find PATTERN [-in FOLDER] [-thorough]";

struct FindOptions {
  std::string Pattern;
  std::optional<std::string> In;
  bool Thorough = false;
};

Result<FindOptions> parseFind(const std::vector<std::string>& args) {
  FindOptions o;
  bool havePattern = false;
  for (size_t i = 0; i < args.size(); ++i) {
    // Options, like every command's, are read without regard to case.
    const std::string word = toLower(args[i]);
    if (word == "-in") {
      if (i + 1 >= args.size()) return fail(errorf("%s needs a value; %s", args[i], kUsage));
      if (o.In) return fail(errorf("%s is given twice; %s", word, kUsage));
      o.In = args[++i];
    } else if (word == "-thorough") {
      if (o.Thorough) return fail(errorf("%s is given twice; %s", word, kUsage));
      o.Thorough = true;
    } else if (!args[i].empty() && args[i][0] == '-') {
      return fail(errorf("unknown option %s; %s", args[i], kUsage));
    } else if (!havePattern) {
      o.Pattern = args[i];
      havePattern = true;
    } else {
      return fail(errorf("one pattern at a time, not also \"%s\"; %s", args[i], kUsage));
    }
  }
  if (!havePattern || o.Pattern.empty()) return fail(Error(std::string(kUsage)));
  if (o.Pattern.find_first_of("\\/") != std::string::npos) {
    return fail(
        errorf("the pattern \"%s\" holds a path: it matches names only; give the folder "
               "to search with -in FOLDER",
               o.Pattern));
  }
  return o;
}

// `relative` (names joined by '/') below `top`, with the platform's separator.
std::string fullPath(const std::string& top, std::string_view relative) {
  const char sep = platform::pathSeparator();
  std::string out = top;
  if (relative.empty()) return out;
  if (!out.empty() && out.back() != sep) out += sep;
  for (char c : relative) out += c == '/' ? sep : c;
  return out;
}

std::vector<std::string> namesOf(std::string_view relative) {
  std::vector<std::string> names;
  for (size_t start = 0; start <= relative.size();) {
    size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    if (end > start) names.emplace_back(relative.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

// What is searched: the folder as people write it and where it lies.
struct Scope {
  std::string Path;
  platform::VolumePlace Place;
};

// -in FOLDER, or else the whole drive of the current folder: an elevated
// prompt starts in the system folder, where a user's files never are.
Result<Scope> scopeOf(const std::optional<std::string>& in) {
  std::string given;
  if (in) {
    given = *in;
    Result<platform::FileFacts> now = platform::factsNow(given);
    if (!now) return fail(now.error());
    if (now->Found) return fail(errorf("-in takes a folder, and %s is a file", given));
  } else {
    Result<std::string> current = platform::currentFolder();
    if (!current) return fail(current.error());
    given = *current;
  }
  Scope scope;
  Result<platform::VolumePlace> place = platform::placeOnVolume(given);
  if (!place) return fail(place.error());
  scope.Place = std::move(*place);
  if (!in) scope.Place.Names.clear();
  Result<std::string> root = platform::volumeRoot(scope.Place.Volume);
  if (!root) return fail(root.error());
  scope.Path = fullPath(*root, joinList(scope.Place.Names, "/"));
  return scope;
}

// One distinct path found, case aside as Windows compares names.
struct Found {
  std::string Path;  // relative; its spelling in the newest snapshot that has it
  bool Folder = false;
  size_t FirstSeen = 0;  // the newest snapshot the walk found it in
  // From opening it in each snapshot: the distinct versions of a file (by
  // last-write time and size), the snapshots that hold it, the newest of them.
  std::vector<std::pair<Time, uint64_t>> Versions;
  size_t Holding = 0;
  std::optional<size_t> Newest;
};

// What could not be read, by path: why, the first time, and in how many snapshots.
struct Unread {
  Error Why;
  size_t Snapshots = 0;
};

std::string plural(size_t n, const char* one, const char* many) {
  return format("%s %s", countText(n), n == 1 ? one : many);
}

}  // namespace

Done cmdFind(const std::vector<std::string>& args) {
  Result<FindOptions> options = parseFind(args);
  if (!options) return fail(options.error());
  // log.txt only in the program's own folder; find goes on without it.
  (void)verifyDataDir();
  Result<Scope> scope = scopeOf(options->In);
  if (!scope) return fail(scope.error());

  Result<wmi> conn = openWMI();
  if (!conn) return fail(conn.error());
  Result<std::vector<Shadow>> listed = conn->shadows(true);
  if (!listed) return fail(listed.error());
  std::vector<Shadow> copies;
  for (const Shadow& s : *listed) {
    if (equalFold(s.VolumeName, scope->Place.Volume) && !s.DeviceObject.empty()) {
      copies.push_back(s);
    }
  }
  if (copies.empty()) {
    return fail(
        errorf("%s is on a drive with no snapshots (volume %s)", scope->Path, scope->Place.Volume));
  }
  std::stable_sort(copies.begin(), copies.end(),
                   [](const Shadow& a, const Shadow& b) { return a.Created > b.Created; });
  const Time now = Time::now();
  platform::writeOut(
      format("Names matching \"%s\" in %s and every folder below it, in the %s of "
             "its drive%s:\n",
             options->Pattern, scope->Path, snapshotCount(static_cast<int64_t>(copies.size())),
             options->Thorough ? ", every folder listed" : ""));

  std::map<std::string, Found> found;  // by the path in upper case
  std::map<std::string, Unread> unread;
  auto noteUnread = [&](const std::string& path, const Error& why) {
    ++unread.try_emplace(path, Unread{why, 0}).first->second.Snapshots;
  };
  std::vector<std::string> gone;  // snapshots deleted while find ran
  std::vector<size_t> searched;   // those that hold the folder, newest first
  size_t without = 0;             // those that do not hold it

  ProgressLine progress;
  FindWalk walk(options->Pattern, options->Thorough);
  for (size_t i = 0; i < copies.size(); ++i) {
    const Shadow& copy = copies[i];
    const std::string taken = when(copy.Created, now);
    // Held against the hourly run's pruning while it is read.
    Result<CopyHold> hold = holdCopy(copy.ID);
    if (!hold) {
      noteUnread(scope->Path, hold.error());
      continue;
    }
    Result<platform::FileFacts> top = platform::factsInCopy(copy.DeviceObject, scope->Place.Names);
    if (!top && isNotExist(top.error())) {
      gone.push_back(format("%s (%s)", taken, copy.ID));
      continue;
    }
    if (!top) {
      noteUnread(scope->Path, top.error());
      continue;
    }
    if (!top->Folder || !top->Link.empty()) {
      ++without;
      continue;
    }
    Result<platform::TreeLister> lister =
        platform::listInCopy(copy.DeviceObject, scope->Place.Names);
    if (!lister) {
      noteUnread(scope->Path, lister.error());
      continue;
    }
    searched.push_back(i);
    FindSource source;
    source.list = [&](const std::string& relative) { return lister->list(relative); };
    source.identify = [&](const std::string& relative) { return lister->identify(relative); };
    FindReport report;
    report.found = [&](const FoundName& name) {
      std::string key = toUpper(name.Path);
      if (found.contains(key)) return;
      found.emplace(std::move(key), Found{name.Path, name.Folder, i, {}, 0, std::nullopt});
    };
    report.visiting = [&](const std::string& relative) {
      progress.update([&] {
        return format("snapshot %d of %d, %s: %s", i + 1, copies.size(),
                      plural(found.size(), "found", "found"), fullPath(scope->Path, relative));
      });
    };
    for (const auto& [path, why] : walk.walk(source, report)) {
      noteUnread(fullPath(scope->Path, path), why);
    }
  }

  if (searched.empty()) {
    progress.end();
    if (!gone.empty())
      return fail(errorf("every snapshot that held %s was deleted while find ran", scope->Path));
    if (unread.empty()) return fail(errorf("no snapshot holds the folder %s", scope->Path));
  }

  // Each path opened in each snapshot: a file's versions are told apart by
  // its own facts, never by a listing that may have been reused.
  size_t done = 0;
  for (size_t i : searched) {
    const Shadow& copy = copies[i];
    Result<CopyHold> hold = holdCopy(copy.ID);
    if (!hold) {
      noteUnread(scope->Path, hold.error());
      continue;
    }
    if (Result<platform::FileFacts> root = platform::factsInCopy(copy.DeviceObject, {});
        !root && isNotExist(root.error())) {
      gone.push_back(format("%s (%s)", when(copy.Created, now), copy.ID));
      continue;
    }
    ++done;
    size_t opened = 0;
    for (auto& [key, f] : found) {
      ++opened;
      progress.update([&] {
        return format("versions in snapshot %d of %d: %d of %d paths", done, searched.size(),
                      opened, found.size());
      });
      std::vector<std::string> names = scope->Place.Names;
      for (std::string& name : namesOf(f.Path)) names.push_back(std::move(name));
      Result<platform::FileFacts> facts = platform::factsInCopy(copy.DeviceObject, names);
      if (!facts) {
        noteUnread(fullPath(scope->Path, f.Path), facts.error());
        continue;
      }
      const bool holds = f.Folder ? facts->Folder && facts->Link.empty() : facts->Found;
      if (!holds) continue;
      ++f.Holding;
      if (!f.Newest) f.Newest = i;
      const std::pair<Time, uint64_t> version{facts->LastWrite, facts->Size};
      if (!f.Folder &&
          std::find(f.Versions.begin(), f.Versions.end(), version) == f.Versions.end()) {
        f.Versions.push_back(version);
      }
    }
  }
  progress.end();

  std::string out;
  for (const auto& [key, f] : found) {
    out += "\n";
    const std::string path = fullPath(scope->Path, f.Path);
    Result<platform::FileFacts> current = platform::factsNow(path);
    const std::string nowText = !current                            ? "not readable now"
                                : current->Found || current->Folder ? "exists now"
                                                                    : "gone now";
    const Shadow& newest = copies[f.Newest.value_or(f.FirstSeen)];
    const std::string holding =
        format("in %d of %s", f.Holding, snapshotCount(static_cast<int64_t>(searched.size())));
    if (f.Folder) {
      out += format(
          "%s\n    folder, %s; %s; newest snapshot holding it: %s %s\n"
          "    sorvane-snapshots restore \"%s\" -from %s\n",
          path, nowText, holding, when(newest.Created, now), newest.ID, path, newest.ID);
    } else {
      out += format(
          "%s\n    file, %s; %s %s; newest snapshot holding it: %s %s\n"
          "    sorvane-snapshots versions \"%s\"\n",
          path, nowText, plural(f.Versions.size(), "version", "versions"), holding,
          when(newest.Created, now), newest.ID, path);
    }
  }
  out += "\n";
  if (found.empty()) {
    out += format("No name matching \"%s\" in the snapshots.\n", options->Pattern);
  } else {
    out += format("%s found", plural(found.size(), "path", "paths"));
  }
  if (!found.empty()) {
    out += format(" in %s", snapshotCount(static_cast<int64_t>(searched.size())));
    out += without > 0 ? format("; %s of the drive did not hold %s.\n",
                                snapshotCount(static_cast<int64_t>(without)), scope->Path)
                       : std::string(".\n");
  } else if (without > 0) {
    out += format("%s of the drive did not hold %s.\n",
                  snapshotCount(static_cast<int64_t>(without)), scope->Path);
  }
  for (const std::string& g : gone) {
    out += format("The snapshot of %s was deleted while find ran; it was not searched.\n", g);
  }
  if (!unread.empty()) {
    out += format("\nCould not be read; what they held was not searched:\n");
    for (const auto& [path, u] : unread) {
      out += format("    %s: %v (in %s)\n", path, u.Why,
                    snapshotCount(static_cast<int64_t>(u.Snapshots)));
    }
  }
  platform::writeOut(out);

  logOnlyf(
      "find \"%s\" in %s%s: %s in %s%s", options->Pattern, scope->Path,
      options->Thorough ? " (thorough)" : "", plural(found.size(), "path", "paths"),
      snapshotCount(static_cast<int64_t>(searched.size())),
      unread.empty() ? std::string() : format(", %s could not be read", countText(unread.size())));
  if (!unread.empty()) {
    return fail(
        errorf("%s could not be read in the snapshots (named above); the rest was "
               "searched",
               plural(unread.size(), "folder or file", "folders or files")));
  }
  return {};
}

}  // namespace commands
