#include "commands/file_copies.h"

#include <algorithm>
#include <cstdio>

#include "commands/shared.h"
#include "core/format.h"
#include "core/text.h"
#include "platform/restore_rules.h"
#include "window.h"

namespace commands {

Result<FileHistory> fileHistory(const wmi& conn, const std::string& path, bool folders,
                                const std::optional<platform::VolumePlace>& place) {
  FileHistory h;
  h.Path = path;
  if (place) {
    h.Place = *place;
  } else {
    Result<platform::VolumePlace> found = platform::placeOnVolume(path);
    if (!found) return fail(found.error());
    h.Place = *found;
  }
  Result<platform::FileFacts> now = platform::factsNow(path);
  if (!now) return fail(now.error());
  h.Now = *now;
  if (h.Now.Folder && !folders) {
    return fail(errorf("%s is a folder; versions takes a file", path));
  }

  Result<std::vector<Shadow>> listed = conn.shadows(true);
  if (!listed) return fail(listed.error());
  for (const Shadow& s : *listed) {
    if (equalFold(s.VolumeName, h.Place.Volume)) h.Copies.push_back(s);
  }
  if (h.Copies.empty()) {
    return fail(errorf("%s is on a drive with no snapshots (volume %s)", path, h.Place.Volume));
  }
  h.Folder = h.Now.Folder;
  std::stable_sort(h.Copies.begin(), h.Copies.end(),
                   [](const Shadow& a, const Shadow& b) { return a.Created > b.Created; });
  for (size_t i = 0; i < h.Copies.size(); ++i) {
    platform::FileFacts facts;
    if (!h.Copies[i].DeviceObject.empty()) {
      Result<platform::FileFacts> in =
          platform::factsInCopy(h.Copies[i].DeviceObject, h.Place.Names);
      if (!in) return fail(errorf("snapshot %s: %w", h.Copies[i].ID, in.error()));
      facts = *in;
    }
    h.InCopy.push_back(facts);
    if (facts.Folder && !h.Now.Found) h.Folder = true;
    if (!facts.Found) continue;
    auto same = std::find_if(h.Versions.begin(), h.Versions.end(), [&](const FileVersion& v) {
      return v.LastWrite == facts.LastWrite && v.Size == facts.Size;
    });
    if (same == h.Versions.end()) {
      h.Versions.push_back(FileVersion{facts.LastWrite, facts.Size, facts.OnlineOnly, {}});
      same = h.Versions.end() - 1;
    }
    same->Copies.push_back(i);
  }
  return h;
}

std::string foldersHeld(const FileHistory& h, Time now) {
  std::string holding;
  for (size_t i = 0; i < h.Copies.size(); ++i) {
    if (!h.InCopy[i].Folder) continue;
    holding += format("\n  %s  %s", when(h.Copies[i].Created, now), h.Copies[i].ID);
  }
  return holding;
}

bool differsFromNow(const FileHistory& h, size_t copy) {
  const platform::FileFacts& f = h.InCopy[copy];
  return f.Found && (!h.Now.Found || f.LastWrite != h.Now.LastWrite || f.Size != h.Now.Size);
}

std::string fileStamp(Time t) {
  std::string text = minuteText(t);
  std::replace(text.begin(), text.end(), ':', '.');  // no colon in a file name
  return text;
}

namespace {

size_t units(const std::string& text) {
  return toUtf16(text).size();
}

// Drops the last character (never half of one).
void dropLast(std::string& text) {
  size_t cut = text.size() - 1;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.erase(cut);
}

}  // namespace

std::string fittedName(std::string stem, const std::string& suffix, std::string extension) {
  auto fits = [&] { return units(stem) + units(suffix) + units(extension) <= 255; };
  // The stem first, down to one character; then the extension, down to its
  // dot; the suffix that tells the restored file apart always stays whole.
  while (!fits() && units(stem) > 1) dropLast(stem);
  while (!fits() && extension.size() > 1) dropLast(extension);
  while (!fits() && !stem.empty()) dropLast(stem);
  return stem + suffix + extension;
}

std::string restoredName(const std::string& original, const std::string& stamp, int n) {
  size_t dot = original.rfind('.');
  if (dot == 0 || dot == std::string::npos) dot = original.size();
  return fittedName(original.substr(0, dot),
                    (stamp.empty() ? std::string() : " (" + stamp + ")") +
                        (n > 1 ? format(" %d", n) : std::string()),
                    original.substr(dot));
}

std::string madeText(const platform::TargetFolder& folder) {
  if (folder.Missing.empty()) return std::string();
  return format(folder.Missing.size() == 1 ? "; made the folder %s" : "; made the folders of %s",
                folder.Path);
}

std::string roomForSnapshotsText() {
  return format(", with %s left free for the drive's snapshots",
                formatGB(platform::kKeepFreeForSnapshots));
}

std::string leftBehindText(const platform::LeftBehind& left, const std::string& folder) {
  std::string text;
  if (!left.Streams.empty()) {
    std::string names;
    for (const std::string& s : left.Streams) names += (names.empty() ? "" : ", ") + s;
    text += format("; its named %s %s %s left behind: the drive of %s keeps none",
                   left.Streams.size() == 1 ? "stream" : "streams", names,
                   left.Streams.size() == 1 ? "was" : "were", folder);
  }
  if (left.AccessList) {
    text += format(
        "; its own access list was not kept: the drive of %s keeps none, so whoever can open "
        "that drive can read it",
        folder);
  }
  return text;
}

}  // namespace commands
