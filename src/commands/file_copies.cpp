/*
 * Reads one path's facts in each shadow copy of its volume and groups equal ones into versions;
 * the other functions pick a copy, compare it with the present, or build names and message endings
 * for a restore. Copies and InCopy run in parallel, so an index from copyNamed over the same
 * Copies also fits InCopy and differsFromNow. Changing the order or length of one of them alone
 * breaks those indexes.
 */
#include "commands/file_copies.h"

#include <algorithm>
#include <cstdio>

#include "commands/shared.h"
#include "core/format.h"
#include "core/text.h"
#include "platform/restore_rules.h"
#include "state.h"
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
  // Must come before the loop, which stores positions in this order. Copies with equal times keep
  // the order they were listed in.
  std::stable_sort(h.Copies.begin(), h.Copies.end(),
                   [](const Shadow& a, const Shadow& b) { return a.Created > b.Created; });
  for (size_t i = 0; i < h.Copies.size(); ++i) {
    platform::FileFacts facts;
    // A copy without a device object cannot be opened; it still gets default facts, which keep
    // InCopy in step with Copies.
    if (!h.Copies[i].DeviceObject.empty()) {
      Result<platform::FileFacts> in =
          platform::factsInCopy(h.Copies[i].DeviceObject, h.Place.Names);
      // One copy that cannot be read fails the whole history, so an error is not mistaken for a
      // copy that lacks the file.
      if (!in) return fail(errorf("snapshot %s: %w", h.Copies[i].ID, in.error()));
      facts = *in;
    }
    h.InCopy.push_back(facts);
    // When no file is there now, a single copy with a folder at the path is enough, even if other
    // copies hold a file.
    if (facts.Folder && !h.Now.Found) h.Folder = true;
    if (!facts.Found) continue;
    // The search covers all versions so far, not just the previous one: a file that went from A to
    // B and back to A gives two versions, with A listing copies 0 and 2. Contents are not
    // compared.
    auto same = std::find_if(h.Versions.begin(), h.Versions.end(), [&](const FileVersion& v) {
      return v.LastWrite == facts.LastWrite && v.Size == facts.Size;
    });
    if (same == h.Versions.end()) {
      h.Versions.push_back(FileVersion{facts.LastWrite, facts.Size, facts.OnlineOnly, {}});
      // The iterator is taken anew because push_back may have moved the vector's storage.
      same = h.Versions.end() - 1;
    }
    same->Copies.push_back(i);
  }
  return h;
}

std::optional<Time> parseLocalMinute(std::string_view text) {
  // The exact length and the fixed separators also keep every substr below within the text.
  if (text.size() != 16 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':') {
    return std::nullopt;
  }
  auto number = [&](size_t at, size_t len) -> std::optional<int64_t> {
    const std::string_view digits = text.substr(at, len);
    // Digits only: "+026" is no year.
    if (digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    Parsed<int64_t> p = parseInt64(digits);
    return p.ok() ? std::optional<int64_t>(p.value) : std::nullopt;
  };
  auto y = number(0, 4), mo = number(5, 2), d = number(8, 2), h = number(11, 2), mi = number(14, 2);
  // The month's range is tested before daysInMonth is called, so that it gets only 1 to 12.
  if (!y || !mo || !d || !h || !mi || *mo < 1 || *mo > 12 || *d < 1 ||
      *d > daysInMonth(*y, static_cast<int>(*mo)) || *h > 23 || *mi > 59) {
    return std::nullopt;
  }
  CivilTime c;
  c.year = *y, c.month = static_cast<int>(*mo), c.day = static_cast<int>(*d);
  c.hour = static_cast<int>(*h), c.minute = static_cast<int>(*mi);
  // The local offset of that reading: the offset at a first guess, then at
  // the instant that guess gives (they differ only near a clock change).
  std::optional<Time> guess = Time::fromCivil(c, 0);
  if (!guess) return std::nullopt;
  // Two hours east of UTC, "15:00" is first read as 15:00 UTC; the offset there gives 13:00 UTC.
  // The second pass takes the offset at 13:00 UTC, which changes the result only if the clock
  // changed in between.
  for (int i = 0; i < 2; ++i) {
    std::optional<Time> next = Time::fromCivil(c, guess->local().offset());
    if (!next) return std::nullopt;
    guess = next;
  }
  return guess;
}

Result<size_t> copyNamed(const std::vector<Shadow>& copies, const std::string& given,
                         std::string_view option, const std::string& path) {
  if (isSnapshotID(given)) {
    for (size_t i = 0; i < copies.size(); ++i) {
      if (equalFold(copies[i].ID, given)) return i;
    }
    return fail(
        errorf("the drive of %s has no snapshot %s; \"sorvane-snapshots list\" shows "
               "them",
               path, given));
  }
  std::optional<Time> at = parseLocalMinute(given);
  if (!at) {
    // An ID typed without its braces is still refused, but with a message that shows the right
    // form.
    if (isSnapshotID("{" + given + "}")) {
      return fail(
          errorf("%s takes a snapshot ID in braces, as list shows it: {%s}", option, given));
    }
    return fail(
        errorf("%s takes a snapshot ID ({...}) or a local time as \"YYYY-MM-DD HH:MM\", not \"%s\"",
               option, given));
  }
  // Copies are newest first: the first taken at or before the time.
  for (size_t i = 0; i < copies.size(); ++i) {
    // The given minute counts to its end: for "15:00" a copy made at 15:00:42 qualifies, one made
    // at 15:01:00 does not.
    if (copies[i].Created <= at->add(kMinute - 1)) return i;
  }
  return fail(errorf("no snapshot of the drive of %s was taken at or before %s", path, given));
}

std::string foldersHeld(const FileHistory& h, Time now) {
  std::string holding;
  for (size_t i = 0; i < h.Copies.size(); ++i) {
    if (!h.InCopy[i].Folder) continue;
    // Each entry starts with its own line break, so the list can be put straight after a sentence.
    holding += format("\n  %s  %s", when(h.Copies[i].Created, now), h.Copies[i].ID);
  }
  return holding;
}

bool differsFromNow(const FileHistory& h, size_t copy) {
  const platform::FileFacts& f = h.InCopy[copy];
  // A copy without the file never differs; a file that is gone now differs from every copy that
  // has it. Equal write time and size count as the same version.
  return f.Found && (!h.Now.Found || f.LastWrite != h.Now.LastWrite || f.Size != h.Now.Size);
}

std::string fileStamp(Time t) {
  std::string text = minuteText(t);
  std::replace(text.begin(), text.end(), ':', '.');  // no colon in a file name
  return text;
}

namespace {

// Windows' limit counts UTF-16 units, not UTF-8 bytes: "é" is two bytes but one unit.
size_t units(const std::string& text) {
  return toUtf16(text).size();
}

// Drops the last character (never half of one).
void dropLast(std::string& text) {
  // The text must not be empty, or the subtraction wraps around; the loops in fittedName make sure
  // of that. UTF-8 continuation bytes have the form 10xxxxxx, so the cut steps back over them to
  // the character's first byte.
  size_t cut = text.size() - 1;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.erase(cut);
}

}  // namespace

// With a stem of 250 units, a stamp suffix of 19 and an extension of 5, the total is 274, so the
// stem is cut to 231 and the rest stays whole.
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
  // A name whose only dot comes first, such as ".profile", is all stem, so the stamp goes at its
  // end. For "a.tar.gz" just ".gz" is the extension.
  if (dot == 0 || dot == std::string::npos) dot = original.size();
  return fittedName(original.substr(0, dot),
                    (stamp.empty() ? std::string() : " (" + stamp + ")") +
                        (n > 1 ? format(" %d", n) : std::string()),
                    original.substr(dot));
}

std::string madeText(const platform::TargetFolder& folder) {
  if (folder.Missing.empty()) return std::string();
  // Where several folders were missing, the message names the full target path once, not each
  // folder.
  return format(folder.Missing.size() == 1 ? "; made the folder %s" : "; made the folders of %s",
                folder.Path);
}

std::string roomForSnapshotsText() {
  return format(", with %s left free for the drive's snapshots",
                formatGB(platform::kKeepFreeForSnapshots));
}

std::string leftBehindText(const platform::LeftBehind& left, const std::string& folder) {
  // Both losses can be reported together; each part opens with its own semicolon, so the text fits
  // after a finished clause.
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
