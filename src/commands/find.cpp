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

#include "commands/command_words.h"
#include "commands/commands.h"
#include "commands/copy_hold.h"
#include "commands/progress_line.h"
#include "commands/shared.h"
#include "core/format.h"
#include "core/text.h"
#include "core/words.h"
#include "find_walk.h"
#include "platform/fs.h"
#include "platform/snapfiles_read.h"
#include "platform/system.h"
#include "platform/tree_list.h"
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
  Result<CommandWords> words =
      readCommandWords(args, {"-in"}, {"-thorough"}, "one pattern at a time", kUsage);
  if (!words) return fail(words.error());
  if (!words->Subject || words->Subject->empty()) return fail(Error(std::string(kUsage)));
  const FindOptions o{*words->Subject, words->value("-in"), words->flag("-thorough")};
  if (o.Pattern.find_first_of("\\/") != std::string::npos) {
    return fail(
        errorf("the pattern \"%s\" holds a path: it matches names only; give the folder "
               "to search with -in FOLDER",
               o.Pattern));
  }
  return o;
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
  scope.Path = pathBelow(*root, joinList(scope.Place.Names, "/"));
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

// What a search has found so far, and what it could not do.
struct Search {
  Scope Where;
  std::vector<Shadow> Copies;          // of the drive, newest first
  std::map<std::string, Found> Paths;  // by the path in upper case
  std::map<std::string, Unread> Unreadable;
  std::vector<std::string> Gone;  // snapshots deleted while find ran
  std::vector<size_t> Searched;   // those that hold the folder, newest first
  size_t Without = 0;             // those that do not hold it

  void unreadable(const std::string& path, const Error& why) {
    ++Unreadable.try_emplace(path, Unread{why, 0}).first->second.Snapshots;
  }
};

// Walks each snapshot's tree below the folder for the names that match.
void walkSnapshots(Search& search, const FindOptions& options, ProgressLine& progress, Time now) {
  FindWalk walk(options.Pattern, options.Thorough);
  const std::vector<std::string>& names = search.Where.Place.Names;
  for (size_t i = 0; i < search.Copies.size(); ++i) {
    const Shadow& copy = search.Copies[i];
    // Held against the hourly run's pruning while it is read.
    Result<CopyHold> hold = holdCopy(copy.ID);
    if (!hold) {
      search.unreadable(search.Where.Path, hold.error());
      continue;
    }
    Result<platform::FileFacts> top = platform::factsInCopy(copy.DeviceObject, names);
    if (!top && isNotExist(top.error())) {
      search.Gone.push_back(format("%s (%s)", when(copy.Created, now), copy.ID));
      continue;
    }
    if (!top) {
      search.unreadable(search.Where.Path, top.error());
      continue;
    }
    if (!top->Folder || !top->Link.empty()) {
      ++search.Without;
      continue;
    }
    Result<platform::TreeLister> lister = platform::listInCopy(copy.DeviceObject, names);
    if (!lister) {
      search.unreadable(search.Where.Path, lister.error());
      continue;
    }
    search.Searched.push_back(i);
    FindSource source;
    source.list = [&](const std::string& relative) { return lister->list(relative); };
    source.identify = [&](const std::string& relative) { return lister->identify(relative); };
    FindReport report;
    report.found = [&](const FoundName& name) {
      std::string key = toUpper(name.Path);
      if (search.Paths.contains(key)) return;
      search.Paths.emplace(std::move(key), Found{name.Path, name.Folder, i, {}, 0, std::nullopt});
    };
    report.visiting = [&](const std::string& relative) {
      progress.update([&] {
        return format("snapshot %d of %d, %s: %s", i + 1, search.Copies.size(),
                      plural(search.Paths.size(), "found", "found"),
                      pathBelow(search.Where.Path, relative));
      });
    };
    for (const auto& [path, why] : walk.walk(source, report)) {
      search.unreadable(pathBelow(search.Where.Path, path), why);
    }
  }
}

// Opens each path found in each snapshot: a file's versions are told apart
// by its own facts, never by a listing that may have been reused.
void countVersions(Search& search, ProgressLine& progress, Time now) {
  size_t done = 0;
  for (size_t i : search.Searched) {
    const Shadow& copy = search.Copies[i];
    Result<CopyHold> hold = holdCopy(copy.ID);
    if (!hold) {
      search.unreadable(search.Where.Path, hold.error());
      continue;
    }
    if (Result<platform::FileFacts> root = platform::factsInCopy(copy.DeviceObject, {});
        !root && isNotExist(root.error())) {
      search.Gone.push_back(format("%s (%s)", when(copy.Created, now), copy.ID));
      continue;
    }
    ++done;
    size_t opened = 0;
    for (auto& [key, f] : search.Paths) {
      ++opened;
      progress.update([&] {
        return format("versions in snapshot %d of %d: %d of %d paths", done, search.Searched.size(),
                      opened, search.Paths.size());
      });
      std::vector<std::string> names = search.Where.Place.Names;
      for (std::string& name : namesOf(f.Path)) names.push_back(std::move(name));
      Result<platform::FileFacts> facts = platform::factsInCopy(copy.DeviceObject, names);
      if (!facts) {
        search.unreadable(pathBelow(search.Where.Path, f.Path), facts.error());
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
}

// Each path found with what it is now, its versions, the newest snapshot
// holding it and the command to use next; then what could not be searched.
std::string searchText(const Search& search, const FindOptions& options, Time now) {
  const std::string searched = snapshotCount(static_cast<int64_t>(search.Searched.size()));
  std::string out;
  for (const auto& [key, f] : search.Paths) {
    out += "\n";
    const std::string path = pathBelow(search.Where.Path, f.Path);
    Result<platform::FileFacts> current = platform::factsNow(path);
    const std::string nowText = !current                            ? "not readable now"
                                : current->Found || current->Folder ? "exists now"
                                                                    : "gone now";
    const Shadow& newest = search.Copies[f.Newest.value_or(f.FirstSeen)];
    const std::string holding = format("in %d of %s", f.Holding, searched);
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
  const std::string without =
      search.Without == 0
          ? std::string()
          : format("%s of the drive did not hold %s.\n",
                   snapshotCount(static_cast<int64_t>(search.Without)), search.Where.Path);
  if (search.Paths.empty()) {
    out += format("No name matching \"%s\" in the snapshots.\n", options.Pattern) + without;
  } else {
    out += format("%s found in %s", plural(search.Paths.size(), "path", "paths"), searched) +
           (without.empty() ? std::string(".\n") : "; " + without);
  }
  for (const std::string& g : search.Gone) {
    out += format("The snapshot of %s was deleted while find ran; it was not searched.\n", g);
  }
  if (!search.Unreadable.empty()) {
    out += "\nCould not be read; what they held was not searched:\n";
    for (const auto& [path, u] : search.Unreadable) {
      out += format("    %s: %v (in %s)\n", path, u.Why,
                    snapshotCount(static_cast<int64_t>(u.Snapshots)));
    }
  }
  return out;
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
  Search search;
  search.Where = std::move(*scope);
  for (const Shadow& s : *listed) {
    if (equalFold(s.VolumeName, search.Where.Place.Volume) && !s.DeviceObject.empty()) {
      search.Copies.push_back(s);
    }
  }
  if (search.Copies.empty()) {
    return fail(errorf("%s is on a drive with no snapshots (volume %s)", search.Where.Path,
                       search.Where.Place.Volume));
  }
  std::stable_sort(search.Copies.begin(), search.Copies.end(),
                   [](const Shadow& a, const Shadow& b) { return a.Created > b.Created; });
  const Time now = Time::now();
  platform::writeOut(
      format("Names matching \"%s\" in %s and every folder below it, in the %s of "
             "its drive%s:\n",
             options->Pattern, search.Where.Path,
             snapshotCount(static_cast<int64_t>(search.Copies.size())),
             options->Thorough ? ", every folder listed" : ""));

  {
    ProgressLine progress;
    walkSnapshots(search, *options, progress, now);
    if (search.Searched.empty() && search.Unreadable.empty()) {
      if (!search.Gone.empty()) {
        return fail(
            errorf("every snapshot that held %s was deleted while find ran", search.Where.Path));
      }
      return fail(errorf("no snapshot holds the folder %s", search.Where.Path));
    }
    countVersions(search, progress, now);
  }
  platform::writeOut(searchText(search, *options, now));

  const size_t unreadable = search.Unreadable.size();
  logOnlyf(
      "find \"%s\" in %s%s: %s in %s%s", options->Pattern, search.Where.Path,
      options->Thorough ? " (thorough)" : "", plural(search.Paths.size(), "path", "paths"),
      snapshotCount(static_cast<int64_t>(search.Searched.size())),
      unreadable == 0 ? std::string() : format(", %s could not be read", countText(unreadable)));
  if (unreadable > 0) {
    return fail(
        errorf("%s could not be read in the snapshots (named above); the rest was "
               "searched",
               plural(unreadable, "folder or file", "folders or files")));
  }
  return {};
}

}  // namespace commands
