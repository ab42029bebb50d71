// restore PATH [-from ID|"YYYY-MM-DD HH:MM"] [-to FOLDER]: one file's earlier
// version, or a whole folder as one snapshot holds it, back as something new,
// beside the original or in another folder. Nothing that exists is
// overwritten, and nothing planted in the folder can redirect the write.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_words.h"
#include "commands/commands.h"
#include "commands/copy_hold.h"
#include "commands/file_copies.h"
#include "commands/folder_restore.h"
#include "core/format.h"
#include "core/text.h"
#include "platform/fs.h"
#include "platform/restore_rules.h"
#include "platform/snapfiles_read.h"
#include "platform/snapfiles_write.h"
#include "platform/system.h"
#include "state.h"
#include "window.h"
#include "wmi.h"

namespace commands {

namespace {

constexpr std::string_view kUsage =
    "usage: sorvane-snapshots restore PATH [-from ID|\"YYYY-MM-DD HH:MM\"] [-to FOLDER]";

struct RestoreOptions {
  std::string Path;
  std::optional<std::string> From;
  std::optional<std::string> To;
};

Result<RestoreOptions> parseRestore(const std::vector<std::string>& args) {
  Result<CommandWords> words =
      readCommandWords(args, {"-from", "-to"}, {}, "one file or folder at a time", kUsage);
  if (!words) return fail(words.error());
  if (!words->Subject || words->Subject->empty()) return fail(Error(std::string(kUsage)));
  return RestoreOptions{*words->Subject, words->value("-from"), words->value("-to")};
}

// Which copy to restore from, by the options.
Result<size_t> chooseCopy(const FileHistory& h, const std::optional<std::string>& from, Time now) {
  // What the chosen copy holds decides whether a file or a folder comes back:
  // a file now replaced by a folder of its name is still a file there.
  auto holding = [&](size_t i) -> Result<size_t> {
    if (h.InCopy[i].Folder || h.InCopy[i].Found) return i;
    return fail(errorf("the snapshot of %s (%s) does not hold %s", when(h.Copies[i].Created, now),
                       h.Copies[i].ID, h.Path));
  };
  if (!from && h.Folder) {
    // Which copy is from before the mistake is the user's choice for a tree.
    const std::string holding = foldersHeld(h, now);
    if (holding.empty()) return fail(errorf("no snapshot holds the folder %s", h.Path));
    return fail(
        errorf("%s is a folder: choose the snapshot from before the mistake with -from ID or -from "
               "\"YYYY-MM-DD HH:MM\". The snapshots that hold it, newest first:%s",
               h.Path, holding));
  }
  if (!from) {
    for (size_t i = 0; i < h.Copies.size(); ++i) {
      if (differsFromNow(h, i)) return i;
    }
    if (h.Now.Found) {
      return fail(
          errorf("no snapshot holds a version of %s other than the one it has now", h.Path));
    }
    return fail(errorf("no snapshot holds %s", h.Path));
  }
  Result<size_t> named = copyNamed(h.Copies, *from, "-from", h.Path);
  if (!named) return fail(named.error());
  return holding(*named);
}

// The last name of a path as given, trailing separators left out; empty for
// a drive's root.
std::string lastName(const std::string& path) {
  const std::string_view separators = platform::pathSeparator() == '\\' ? "\\/" : "/";
  std::string trimmed = path;
  while (trimmed.size() > 1 && separators.find(trimmed.back()) != std::string_view::npos) {
    trimmed.pop_back();
  }
  const size_t slash = trimmed.find_last_of(separators);
  std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  if (name.size() == 2 && name[1] == ':') return std::string();  // "C:"
  return name;
}

// A name with a stream suffix ("a.txt:s") would make a stream of an existing
// file, not a new file.
Done refuseStream(const std::string& path, std::string_view what) {
  const std::string name = lastName(path);
  if (name.find(':') == std::string::npos) return {};
  return fail(
      errorf("%s %s names a stream of a file (%s): give a name without \":\"", what, path, name));
}

}  // namespace

Done cmdRestore(const std::vector<std::string>& args) {
  Result<RestoreOptions> options = parseRestore(args);
  if (!options) return fail(options.error());
  if (Done r = refuseStream(options->Path, "restore"); !r) return r;
  if (options->To) {
    if (Done r = refuseStream(*options->To, "-to"); !r) return r;
  }
  platform::distrustUserJunctions();
  // log.txt only in the program's own folder; the restore goes on without it.
  (void)verifyDataDir();
  // The folder written into is held from here to the end: beside the
  // original, the file's own folder, reached once as the path reaches it;
  // with -to, that folder, never through a link of its own (made when it is
  // missing, just before anything is written).
  Result<platform::TargetFolder> target =
      options->To ? platform::holdFolder(*options->To) : platform::holdFolderOf(options->Path);
  if (!target && !options->To && isNotExist(target.error())) {
    return fail(errorf(
        "the folder of %s is gone too: restore the file into another folder with -to FOLDER, or "
        "restore the folder itself with \"sorvane-snapshots restore FOLDER -from ID\" (without "
        "-from it lists the snapshots that hold it)",
        options->Path));
  }
  if (!target) return fail(target.error());
  std::optional<platform::VolumePlace> place;
  if (!options->To && !target->Place.Volume.empty() && !lastName(options->Path).empty()) {
    place = target->Place;
    place->Names.push_back(lastName(options->Path));
  }
  Result<wmi> conn = openWMI();
  if (!conn) return fail(conn.error());
  Result<FileHistory> history = fileHistory(*conn, options->Path, true, place);
  if (!history) return fail(history.error());
  const FileHistory& h = *history;
  if (h.Place.Names.empty() && !options->To) {
    return fail(errorf("%s is the root of its drive: restore it into a folder with -to FOLDER",
                       options->Path));
  }
  const Time now = Time::now();
  Result<size_t> chosen = chooseCopy(h, options->From, now);
  if (!chosen) return fail(chosen.error());
  const Shadow& copy = h.Copies[*chosen];
  const platform::FileFacts& facts = h.InCopy[*chosen];
  const std::string taken = when(copy.Created, now);
  // Held against the hourly run's pruning from before it is first read to
  // the end; a copy the run deleted meanwhile is gone for good.
  Result<CopyHold> hold = holdCopy(copy.ID);
  if (!hold) return fail(hold.error());
  if (Result<platform::FileFacts> root = platform::factsInCopy(copy.DeviceObject, {});
      !root && isNotExist(root.error())) {
    return fail(
        errorf("the snapshot of %s (%s) was deleted a moment ago; choose another", taken, copy.ID));
  }
  // Restoring onto the copy's own drive uses the room its snapshots grow into.
  const bool snapshotsDrive = equalFold(target->Place.Volume, copy.VolumeName);
  if (facts.Folder) return restoreFolder(h, copy, *target, !options->To, snapshotsDrive);
  if (facts.OnlineOnly) {
    return fail(
        errorf("%s was an online-only file in the snapshot of %s: its data was in the "
               "cloud, not on the drive; get it from the cloud service's own version "
               "history",
               h.Path, taken));
  }

  const std::string name = h.Place.Names.back();
  if (!platform::isPlainName(name)) {
    return fail(errorf("\"%s\" is no name a file can be made with", name));
  }
  const std::string stamp = options->To ? std::string() : fileStamp(copy.Created);
  auto nameFor = [&](int n) { return restoredName(name, stamp, n); };

  Result<uint64_t> needed = platform::bytesInCopy(copy.DeviceObject, h.Place.Names);
  if (!needed) return fail(needed.error());
  Result<uint64_t> free = platform::freeBytes(*target);
  if (!free) return fail(free.error());
  if (*free < platform::roomNeeded(*needed, snapshotsDrive)) {
    return fail(errorf("%s has room for %s and the file needs %s%s: nothing was restored",
                       target->Path, sizeText(*free), sizeText(*needed),
                       snapshotsDrive ? roomForSnapshotsText() : std::string()));
  }
  const std::string made = madeText(*target);
  if (Done r = platform::makeMissing(*target); !r) return fail(r.error());
  Result<platform::RestoredFile> restored =
      platform::restoreFromCopy(copy.DeviceObject, h.Place.Names, *target, nameFor);
  if (!restored) {
    if (facts.Encrypted && restored.error().message().find("(EFS)") == std::string::npos) {
      return fail(
          errorf("%s is encrypted (EFS) in the snapshot, and this administrator cannot "
                 "decrypt it: %v",
                 h.Path, restored.error()));
    }
    return fail(restored.error());
  }
  // One line, on the console and in log.txt: which copy, and where it went.
  logf("restored %s as %s: the version last written %s (%s), from the snapshot of %s %s%s%s",
       h.Path, restored->Path, when(facts.LastWrite, now), sizeText(facts.Size), taken, copy.ID,
       made, leftBehindText(restored->Left, target->Path));
  return {};
}

}  // namespace commands
