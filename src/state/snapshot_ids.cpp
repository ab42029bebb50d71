#include "state/snapshot_ids.h"

#include <algorithm>
#include <map>
#include <set>

#include "core/text.h"
#include "platform/fs.h"
#include "state/data_folder.h"
#include "state/drive_files.h"
#include "state/drive_list.h"
#include "state/file_names.h"

namespace {

constexpr std::string_view kFirstList = "snapshots.txt";
constexpr std::string_view kFirstVolumes = "snapshots-volumes.txt";
constexpr std::string_view kListPrefix = kCopyListPrefix;

std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return out;
}

// The ID a line starts with (before a tab), or "" when it has none.
std::string_view idOf(std::string_view line) {
  std::string_view id = trimSpace(line.substr(0, line.find('\t')));
  return isSnapshotID(id) ? id : std::string_view();
}

// What follows the ID on its line, after the tab.
std::string_view restOf(std::string_view line) {
  const size_t tab = line.find('\t');
  return tab == std::string_view::npos ? std::string_view() : trimSpace(line.substr(tab + 1));
}

// One list file as it stands: its lines, or none when it is not there.
struct ListFile {
  std::string name;
  std::vector<std::string> lines;
};

Result<ListFile> readList(std::string_view name) {
  ListFile file{std::string(name), {}};
  auto path = verifiedFile(name);
  Result<std::string> data = path ? platform::readFile(*path) : fail(path.error());
  if (!data) {
    if (isNotExist(data.error())) return file;
    return fail(data.error());
  }
  for (std::string_view line : linesOf(*data)) file.lines.emplace_back(line);
  return file;
}

std::string listName(const std::string& volumeID) {
  return std::string(kListPrefix) + volumeGuid(volumeID) + ".txt";
}

std::string volumeOfList(std::string_view name) {
  return "\\\\?\\Volume" + std::string(name.substr(kListPrefix.size(), 38)) + "\\";
}

// The further volumes' lists in the data folder.
Result<std::vector<std::string>> volumeLists() {
  auto dir = verifiedFile(".");
  if (!dir) {
    if (isNotExist(dir.error())) return std::vector<std::string>();
    return fail(dir.error());
  }
  auto names = platform::folderEntries(*dir);
  if (!names) return fail(names.error());
  std::vector<std::string> lists;
  for (const std::string& name : *names) {
    if (isCopyListName(name)) lists.push_back(name);
  }
  std::sort(lists.begin(), lists.end());
  return lists;
}

}  // namespace

Result<std::vector<OwnCopy>> ownCopies() {
  std::vector<OwnCopy> copies;
  // The place of each ID taken so far: one that a crash left in two files
  // counts once. (snapshots.txt is read as it stands, repeats and all.)
  std::map<std::string, size_t> at;  // by upper-case ID
  auto add = [&](std::string_view id, std::string_view volume, bool once) {
    auto [it, added] = at.try_emplace(toUpper(id), copies.size());
    if (added || !once) {
      copies.push_back(OwnCopy{std::string(id), std::string(volume)});
    } else if (copies[it->second].VolumeID.empty()) {
      copies[it->second].VolumeID = volume;
    }
  };
  Result<ListFile> volumesFile = readList(kFirstVolumes);
  if (!volumesFile) return fail(volumesFile.error());
  std::map<std::string, std::string> volumeByID;
  for (const std::string& line : volumesFile->lines) {
    std::string_view id = idOf(line), volume = restOf(line).substr(0, restOf(line).find('\t'));
    if (!id.empty() && isVolumeGuidPath(volume)) volumeByID[toUpper(id)] = std::string(volume);
  }
  Result<ListFile> first = readList(kFirstList);
  if (!first) return fail(first.error());
  for (const std::string& line : first->lines) {
    std::string_view id = idOf(line);
    if (id.empty()) continue;
    // A volume after the ID on its own line: the form of a build from before
    // snapshots-volumes.txt, read once and written anew.
    std::string_view volume = restOf(line);
    if (!isVolumeGuidPath(volume)) volume = "";
    if (volume.empty()) {
      if (auto it = volumeByID.find(toUpper(id)); it != volumeByID.end()) volume = it->second;
    }
    add(id, volume, false);
  }
  Result<std::vector<std::string>> lists = volumeLists();
  if (!lists) return fail(lists.error());
  for (const std::string& name : *lists) {
    Result<ListFile> file = readList(name);
    if (!file) return fail(file.error());
    const std::string volume = volumeOfList(name);
    for (const std::string& line : file->lines) {
      if (std::string_view id = idOf(line); !id.empty()) add(id, volume, true);
    }
  }
  return copies;
}

Done saveOwnCopies(const std::vector<OwnCopy>& copies) {
  const std::string first = firstVolumeID();
  auto fileOf = [&first](const OwnCopy& c) {
    return c.VolumeID.empty() || equalFold(c.VolumeID, first) ? std::string(kFirstList)
                                                              : listName(c.VolumeID);
  };
  // Every list there is now, and every one a copy goes to.
  Result<std::vector<std::string>> lists = volumeLists();
  if (!lists) return fail(lists.error());
  std::set<std::string> names(lists->begin(), lists->end());
  names.insert(std::string(kFirstList));
  names.insert(std::string(kFirstVolumes));
  for (const OwnCopy& c : copies) names.insert(fileOf(c));

  struct Rewrite {
    std::string name;
    std::string text;
    bool gains = false;  // holds an ID the file does not hold yet
    bool empty = false;
  };
  std::vector<Rewrite> rewrites;
  for (const std::string& name : names) {
    Result<ListFile> old = readList(name);
    if (!old) return fail(old.error());
    const bool volumes = name == kFirstVolumes;
    std::map<std::string, std::string> oldLine;  // by upper-case ID
    std::vector<std::string> kept;               // lines this version does not understand
    for (const std::string& line : old->lines) {
      std::string_view id = idOf(line);
      if (!id.empty()) {
        oldLine.try_emplace(toUpper(id), line);
      } else if (!trimSpace(line).empty()) {
        kept.push_back(line);
      }
    }
    Rewrite w{name, "", false, false};
    for (const OwnCopy& c : copies) {
      const bool here = fileOf(c) == (volumes ? std::string(kFirstList) : name);
      if (!here || (volumes && c.VolumeID.empty())) continue;
      auto it = oldLine.find(toUpper(c.ID));
      if (it == oldLine.end()) w.gains = true;
      if (volumes) {
        w.text += c.ID + "\t" + c.VolumeID + "\r\n";
      } else if (name != kFirstList && it != oldLine.end() && !restOf(it->second).empty()) {
        // Fields a later version keeps after the ID stay with it.
        w.text += it->second + "\r\n";
      } else {
        w.text += c.ID + "\r\n";
      }
    }
    for (const std::string& line : kept) w.text += line + "\r\n";
    w.empty = w.text.empty();
    rewrites.push_back(w);
  }
  // Gaining files first, snapshots-volumes.txt before snapshots.txt: an ID
  // is in its new place, with its volume, before it leaves the old one.
  std::stable_sort(rewrites.begin(), rewrites.end(), [](const Rewrite& a, const Rewrite& b) {
    auto rank = [](const Rewrite& w) { return w.gains ? (w.name == kFirstList ? 1 : 0) : 2; };
    return rank(a) < rank(b);
  });
  for (const Rewrite& w : rewrites) {
    auto path = verifiedFile(w.name);
    if (!path) return fail(path.error());
    if (w.empty && w.name != kFirstList) {
      if (auto r = platform::removeFile(*path); !r && !isNotExist(r.error())) return r;
      continue;
    }
    if (auto r = platform::replaceFile(*path, w.text, keepFor(*path)); !r) return r;
  }
  return {};
}
