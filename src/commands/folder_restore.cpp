/*
 * Copies a folder's tree out of a shadow copy into a target folder and reports the result. The
 * tree is measured first, and those totals drive the room check, the progress line and, at the
 * end, the tally of what is missing. While the platform layer walks the tree, it reports back
 * through callbacks that fill local lists and the progress counters. The summary for the log and
 * the returned error are both built from these afterwards, so the order is measure, check room,
 * make the folder, restore, report.
 */
#include "commands/folder_restore.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "commands/progress_line.h"
#include "core/format.h"
#include "core/text.h"
#include "platform/fs.h"
#include "platform/restore_rules.h"
#include "platform/snapfiles_read.h"
#include "platform/snapfiles_write.h"
#include "platform/system.h"
#include "state.h"
#include "window.h"

namespace commands {

namespace {

// What a folder's restore has done so far, on the console's progress line.
class Progress {
 public:
  Progress(uint64_t files, uint64_t bytes) : files_(files), bytes_(bytes) {}
  void fileDone(const std::string& file, uint64_t bytes) {
    ++doneFiles_;
    doneBytes_ += bytes;
    last_ = file;
    // The counters are raised before this call, so the text counts the file just finished.
    line_.update([&] {
      return format("%s of %s files, %s of %s: %s", countText(doneFiles_), countText(files_),
                    sizeText(doneBytes_), sizeText(bytes_), file);
    });
  }
  // Clears the line before anything else is written.
  void end() { line_.end(); }
  uint64_t doneFiles() const { return doneFiles_; }
  uint64_t doneBytes() const { return doneBytes_; }
  const std::string& last() const { return last_; }

 private:
  uint64_t files_, bytes_;
  ProgressLine line_;
  uint64_t doneFiles_ = 0, doneBytes_ = 0;
  std::string last_;
};

// "drive R" for the root of R:, else "drive".
std::string driveFolderName(const std::string& path) {
  // The letter goes through unsigned char because isalpha and toupper are undefined for negative
  // char values. "r:\" gives "drive R"; a path without a letter and colon in front gives plain
  // "drive".
  if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]))) {
    return std::string("drive ") +
           static_cast<char>(std::toupper(static_cast<unsigned char>(path[0])));
  }
  return "drive";
}

std::string joinedNames(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

}  // namespace

// The stamp and the number form a suffix that is handed over apart from the name, so the name is
// what gives way when the whole is too long. An empty stamp drops the parentheses too, and a
// number below 2 is not shown.
std::string restoredFolderName(const std::string& original, const std::string& stamp, int n) {
  // A folder's name has no extension: all of it may be cut.
  return fittedName(original,
                    (stamp.empty() ? std::string() : " (" + stamp + ")") +
                        (n > 1 ? " " + std::to_string(n) : std::string()),
                    "");
}

Done restoreFolder(const FileHistory& h, const Shadow& copy, platform::TargetFolder& folder,
                   bool stamped, bool snapshotsDrive) {
  const Time now = Time::now();
  const std::string taken = when(copy.Created, now);
  // Measured before anything is written: the same totals later tell how much did not come back.
  Result<platform::TreeSize> size = platform::sizeInCopy(copy.DeviceObject, h.Place.Names);
  if (!size) return fail(size.error());
  Result<uint64_t> free = platform::freeBytes(folder);
  if (!free) return fail(free.error());
  // This check stands before makeMissing, so a refusal for lack of room leaves no new folder
  // behind.
  if (*free < platform::roomNeeded(size->Bytes, snapshotsDrive)) {
    return fail(errorf("%s has room for %s and the folder needs %s%s: nothing was restored",
                       folder.Path, sizeText(*free), sizeText(size->Bytes),
                       snapshotsDrive ? roomForSnapshotsText() : std::string()));
  }
  // An empty name list means the root of the drive, which has no folder name of its own to reuse.
  const std::string name = h.Place.Names.empty() ? driveFolderName(h.Path) : h.Place.Names.back();
  // Asked before makeMissing, which changes what is missing; the text goes at the end of the
  // summary.
  const std::string made = madeText(folder);
  if (Done r = platform::makeMissing(folder); !r) {
    return fail(r.error());
  }
  const std::string stamp = stamped ? fileStamp(copy.Created) : std::string();

  Progress progress(size->Files, size->Bytes);
  // Stays empty until the restore reports that it has started a folder. The error path below
  // relies on that to tell whether there is a folder to speak of.
  std::string target;
  std::vector<std::string> links, onlineOnly, onlineFolders, streamsLeft, accessLost;
  std::vector<std::string> failures;  // "<path>: <why>"
  // The callbacks hold references to the locals above, so those must outlive the
  // restoreTreeFromCopy call.
  platform::TreeReport report;
  report.started = [&](const std::string& path) { target = path; };
  report.fileDone = [&](const std::string& file, uint64_t bytes) {
    progress.fileDone(file, bytes);
  };
  report.link = [&](const std::string& path) { links.push_back(path); };
  report.onlineOnly = [&](const std::string& path, bool isFolder) {
    (isFolder ? onlineFolders : onlineOnly).push_back(path);
  };
  // One file can land in both lists when it lost its streams and its access list.
  report.leftBehind = [&](const std::string& path, const platform::LeftBehind& left) {
    if (!left.Streams.empty()) streamsLeft.push_back(path);
    if (left.AccessList) accessLost.push_back(path);
  };
  // An empty path stands for the top of the tree and is shown as ".".
  report.failed = [&](const std::string& path, const Error& why) {
    failures.push_back(format("%s: %v", path.empty() ? "." : path, why));
  };
  Result<std::string> restored = platform::restoreTreeFromCopy(
      copy.DeviceObject, h.Place.Names, folder,
      [&](int n) { return restoredFolderName(name, stamp, n); }, report);
  progress.end();
  // "120 of 3,923 files (1.2 MB of 2.3 GB)", or "3,923 files (2.3 GB)" when all came back.
  const bool whole = progress.doneFiles() == size->Files && size->Unlisted == 0;
  // Folders that could not be listed are not in the measured totals, so these become lower bounds:
  // "120 of at least 3,923 files (1.2 MB of at least 2.3 GB)".
  const std::string count =
      whole ? format("%s %s (%s)", countText(progress.doneFiles()),
                     progress.doneFiles() == 1 ? "file" : "files", sizeText(progress.doneBytes()))
            : format(size->Unlisted > 0 ? "%s of at least %s files (%s of at least %s)"
                                        : "%s of %s files (%s of %s)",
                     countText(progress.doneFiles()), countText(size->Files),
                     sizeText(progress.doneBytes()), sizeText(size->Bytes));
  if (!restored) {
    // No folder was started, so there is no progress to tell and the error goes out as it is.
    if (target.empty()) return fail(restored.error());
    const bool vanished = isNotExist(restored.error()), full = isNoSpace(restored.error());
    if (!vanished && !full) return fail(restored.error());
    // Windows deleted the copy meanwhile (it may, at any time), or the drive
    // is full: either ends the restore, and both the log and the console say
    // how far it got.
    std::string in = progress.last();
    // The last file's folder is named, not the file: "a\b\c.txt" gives "a\b". A path without a
    // separator, or no finished file at all, gives the top folder.
    const size_t cut = in.find_last_of(platform::pathSeparator());
    in = cut == std::string::npos ? std::string("its top folder") : in.substr(0, cut);
    const std::string why =
        vanished ? format("the snapshot of %s was deleted while the restore ran", taken)
                 : format("the drive of %s is full (%v); that file was not kept", target,
                          restored.error());
    logf("restore stopped: restored %s from the snapshot of %s to %s, then %s", count, taken,
         target, why);
    return fail(errorf("%s: %s files were restored into %s, the last of them in %s", why,
                       countText(progress.doneFiles()), target, in));
  }
  std::string summary =
      format("restored %s from the snapshot of %s to %s", count, taken, *restored);
  // "; 2 links not restored: a, b", one such part for each kind left out.
  auto leftOut = [&](const std::vector<std::string>& paths, const char* one, const char* many,
                     const std::string& what) {
    // An empty list adds nothing, so the summary names just the kinds that occurred.
    if (paths.empty()) return;
    summary += format("; %d %s %s: %s", static_cast<int64_t>(paths.size()),
                      paths.size() == 1 ? one : many, what, joinedNames(paths));
  };
  leftOut(links, "link", "links", "not restored");
  leftOut(onlineOnly, "online-only file", "online-only files",
          "not restored (their data was in the cloud)");
  leftOut(onlineFolders, "online-only folder", "online-only folders",
          "not restored (their contents were in the cloud)");
  leftOut(streamsLeft, "file", "files",
          format("restored without their named streams, which the drive of %s cannot hold",
                 folder.Path));
  leftOut(accessLost, "file", "files",
          format("restored without their own access lists, which the drive of %s cannot hold "
                 "(whoever can open that drive can read them)",
                 folder.Path));
  summary += made;
  // What did not come back, counted from the measure taken before writing.
  std::string missing;
  // min keeps the unsigned subtraction from wrapping when more was restored than measured. With
  // 3,923 files measured and 3,920 done, 3 are missing.
  if (!whole) {
    const uint64_t files = size->Files - std::min(size->Files, progress.doneFiles());
    const uint64_t bytes = size->Bytes - std::min(size->Bytes, progress.doneBytes());
    if (files > 0) {
      missing =
          format("%s %s (%s)", countText(files), files == 1 ? "file" : "files", sizeText(bytes));
    }
    // This can be the only part, when each measured file came back but a folder could not be
    // listed; ", and " is added just when a file count stands before it.
    if (size->Unlisted > 0) {
      missing += format("%swhat %d %s that could not be listed held (of unknown size)",
                        missing.empty() ? "" : ", and ", size->Unlisted,
                        size->Unlisted == 1 ? "folder" : "folders");
    }
    summary += "; not restored: " + missing;
  }
  logf("%s", summary);
  // Both tests count: a failure can be reported although the file count is complete, and the count
  // can fall short without a reported failure. Entries in the left-out lists do not by themselves
  // turn the result into an error.
  if (failures.empty() && whole) return {};
  for (const std::string& f : failures) platform::writeErr("could not restore " + f + "\n");
  // The missing text is empty when failures were reported but the counts match, hence the vaguer
  // "some files".
  return fail(errorf("%s could not be restored; the rest is in %s",
                     missing.empty() ? std::string("some files") : missing, *restored));
}

}  // namespace commands
