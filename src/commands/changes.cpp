// changes FOLDER [-from ID|"YYYY-MM-DD HH:MM"] [-to ID|"YYYY-MM-DD HH:MM"|now]
// [-all] [-json]: what changed in a folder's tree between two snapshots, or a
// snapshot and the folder now, before choosing the hour to go back to.
// Reads only; one line in log.txt.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/changes_report.h"
#include "commands/command_words.h"
#include "commands/commands.h"
#include "commands/copy_hold.h"
#include "commands/file_copies.h"
#include "commands/progress_line.h"
#include "commands/tree_compare.h"
#include "core/format.h"
#include "core/text.h"
#include "platform/system.h"
#include "platform/tree_list.h"
#include "state.h"
#include "window.h"
#include "wmi.h"

namespace commands {

namespace {

constexpr std::string_view kUsage =
    "usage: sorvane-snapshots changes FOLDER [-from ID|\"YYYY-MM-DD HH:MM\"] "
    "[-to ID|\"YYYY-MM-DD HH:MM\"|now] [-all] [-json]";

struct ChangesOptions {
  std::string Folder;
  std::optional<std::string> From, To;
  bool All = false, Json = false;
};

Result<ChangesOptions> parseChanges(const std::vector<std::string>& args) {
  Result<CommandWords> words =
      readCommandWords(args, {"-from", "-to"}, {"-all", "-json"}, "one folder at a time", kUsage);
  if (!words) return fail(words.error());
  if (!words->Subject || words->Subject->empty()) return fail(Error(std::string(kUsage)));
  return ChangesOptions{*words->Subject, words->value("-from"), words->value("-to"),
                        words->flag("-all"), words->flag("-json")};
}

// One side of the comparison: a copy (its index), or the folder now.
struct Side {
  std::optional<size_t> Copy;
};

Result<Side> chooseFrom(const FileHistory& h, const std::optional<std::string>& given) {
  if (!given) return Side{0};  // the newest snapshot
  Result<size_t> named = copyNamed(h.Copies, *given, "-from", h.Path);
  if (!named) return fail(named.error());
  return Side{*named};
}

Result<Side> chooseTo(const FileHistory& h, const std::optional<std::string>& given) {
  if (!given || equalFold(*given, "now")) return Side{};
  Result<size_t> named = copyNamed(h.Copies, *given, "-to", h.Path);
  if (!named) return fail(named.error());
  return Side{*named};
}

// Lists one side's folder, an empty tree where that side does not hold it,
// and moves the progress line on with every folder.
ListFolder sideLister(std::optional<platform::TreeLister> lister, ProgressLine& progress,
                      uint64_t& folders) {
  auto shared = std::make_shared<std::optional<platform::TreeLister>>(std::move(lister));
  return [shared, &progress,
          &folders](const std::string& relative) -> Result<platform::FolderListing> {
    if (!*shared) return platform::FolderListing{};
    ++folders;
    progress.update([&] { return format("%s folders listed: %s", countText(folders), relative); });
    return (*shared)->list(relative);
  };
}

}  // namespace

Done cmdChanges(const std::vector<std::string>& args) {
  Result<ChangesOptions> options = parseChanges(args);
  if (!options) return fail(options.error());
  // log.txt only in the program's own folder; the comparison goes on without it.
  (void)verifyDataDir();
  Result<wmi> conn = openWMI();
  if (!conn) return fail(conn.error());
  Result<FileHistory> history = fileHistory(*conn, options->Folder, true);
  if (!history) return fail(history.error());
  const FileHistory& h = *history;
  if (!h.Folder) {
    if (h.Now.Found) {
      return fail(errorf(
          "%s is a file; changes compares a folder (\"sorvane-snapshots versions %s\" shows the "
          "versions of a file)",
          h.Path, h.Path));
    }
    return fail(errorf("%s is not there now, and no snapshot holds a folder of that name", h.Path));
  }
  Result<Side> from = chooseFrom(h, options->From);
  if (!from) return fail(from.error());
  Result<Side> to = chooseTo(h, options->To);
  if (!to) return fail(to.error());
  const Time now = Time::now();
  if (to->Copy && h.Copies[*to->Copy].Created < h.Copies[*from->Copy].Created) {
    return fail(errorf(
        "-to names the snapshot of %s, which is older than the one -from names (%s): give the "
        "earlier one with -from",
        when(h.Copies[*to->Copy].Created, now), when(h.Copies[*from->Copy].Created, now)));
  }
  const bool nowHolds = h.Now.Folder;
  auto holds = [&](const Side& s) { return s.Copy ? h.InCopy[*s.Copy].Folder : nowHolds; };
  if (!holds(*from) && !holds(*to)) {
    return fail(errorf("neither side holds the folder %s: %s", h.Path,
                       foldersHeld(h, now).empty()
                           ? std::string("no snapshot holds it")
                           : "the snapshots that hold it, newest first:" + foldersHeld(h, now)));
  }

  // Both copies are held against the hourly run's pruning while they are read.
  std::vector<CopyHold> holdsOnCopies;
  std::optional<platform::TreeLister> listers[2];
  const Side sides[2] = {*from, *to};
  for (int i = 0; i < 2; ++i) {
    if (!holds(sides[i])) continue;
    if (!sides[i].Copy) {
      Result<platform::TreeLister> lister = platform::listNow(h.Path);
      if (!lister) return fail(lister.error());
      listers[i] = std::move(*lister);
      continue;
    }
    const Shadow& copy = h.Copies[*sides[i].Copy];
    Result<CopyHold> hold = holdCopy(copy.ID);
    if (!hold) return fail(hold.error());
    holdsOnCopies.push_back(std::move(*hold));
    Result<platform::TreeLister> lister = platform::listInCopy(copy.DeviceObject, h.Place.Names);
    if (!lister && isNotExist(lister.error())) {
      return fail(errorf("the snapshot of %s (%s) was deleted a moment ago; choose another",
                         when(copy.Created, now), copy.ID));
    }
    if (!lister) return fail(lister.error());
    listers[i] = std::move(*lister);
  }

  ChangesReport report;
  report.Folder = h.Path;
  auto sideOf = [&](const Side& s) {
    return s.Copy ? ChangesSide{h.Copies[*s.Copy].ID, h.Copies[*s.Copy].Created}
                  : ChangesSide{"", now};
  };
  report.From = sideOf(*from);
  report.To = sideOf(*to);
  {
    ProgressLine progress;
    uint64_t folders = 0;
    report.Result = compareFolderTrees(sideLister(std::move(listers[0]), progress, folders),
                                       sideLister(std::move(listers[1]), progress, folders));
  }
  platform::writeOut(options->Json ? changesJson(report, now) + "\n"
                                   : changesText(report, options->All, now));
  logOnlyf("changes: %s", changesSummary(report, now));
  const size_t unreadable = report.Result.Unreadable.size();
  if (unreadable > 0) {
    return fail(errorf("%s %s could not be read (named %s); the rest was compared",
                       countText(unreadable), unreadable == 1 ? "entry" : "entries",
                       options->Json ? "in \"unreadable\"" : "above"));
  }
  return {};
}

}  // namespace commands
