/*
 * Keeps, reads and drops the folder trees that hold the contents of simulated shadow copies.
 * keepTree copies a source tree below the Copies folder, restores the last-write times and then,
 * outside Windows, has keepIds note the source's inode numbers in a tree named after the copy with
 * ".ids" added. keptIds reads one folder's notes back, and dropTree deletes both trees. The copy's
 * path is what ties the two trees together, so the string that keepTree returns is the one to hand
 * to the others.
 */
#include "sim/simcopies.h"

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <system_error>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "core/format.h"
#include "core/text.h"
#include "platform/fs.h"
#include "sim/simmachine.h"

namespace sim {

namespace {

namespace fs = std::filesystem;

fs::path pathOf(const std::string& utf8) {
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string textOf(const fs::path& path) {
  std::u8string u = path.u8string();
  return std::string(u.begin(), u.end());
}

std::string copiesFolder() {
  return folder() + platform::pathSeparator() + "Copies";
}

// Each kept folder's IDs, in "<copy>.ids/<folder>/.sim-ids": beside the copy,
// never in it, so that nothing that lists or restores the copy meets them.
constexpr const char* kIdsName = ".sim-ids";

std::string idsFileOf(const std::string& device, const std::string& folder) {
  std::string path = device + ".ids";
  if (!folder.empty()) path += platform::pathSeparator() + folder;
  // Starts after the device text, which stays as given: device "X" and folder "a/b" give
  // "X.ids/a/b/.sim-ids", with the platform's separator throughout.
  std::replace(path.begin() + static_cast<std::ptrdiff_t>(device.size()), path.end(), '/',
               platform::pathSeparator());
  return path + platform::pathSeparator() + kIdsName;
}

// Notes the live inode of every entry below `from` (links left out) for
// keptIds, and each folder's own, the top's too, as its entry ".".
Done keepIds(const fs::path& from, const std::string& device) {
#ifdef _WIN32
  (void)from, (void)device;
  return {};
#else
  std::map<std::string, std::string> lines;  // folder -> "inode name" lines
  struct stat top {};
  // This follows a link, unlike the lstat below, so a root that is itself a link is noted with the
  // inode of the folder it leads to.
  if (::stat(from.c_str(), &top) == 0) lines[""] = std::to_string(top.st_ino) + " .\n";
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(from, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    const fs::path rel = fs::relative(it->path(), from);
    const std::string inode = std::to_string(st.st_ino);
    // An entry directly below the top has an empty parent path and so lands in the top's own list.
    lines[textOf(rel.parent_path())] += inode + " " + textOf(rel.filename()) + "\n";
    // A folder is noted twice: "a/b" with inode 7 adds "7 b" to the list of "a" and "7 ." to its
    // own. An empty folder thus still gets a list.
    if (S_ISDIR(st.st_mode)) lines[textOf(rel)] += inode + " .\n";
  }
  if (ec) return fail(Error(format("walk %s: %s", textOf(from), ec.message())));
  for (const auto& [folder, text] : lines) {
    const std::string file = idsFileOf(device, folder);
    fs::create_directories(pathOf(file).parent_path(), ec);
    if (ec) return fail(Error(format("create %s: %s", file, ec.message())));
    if (auto r = platform::writeFile(file, text); !r) return r;
  }
  return {};
#endif
}

}  // namespace

Result<std::string> keepTree(const std::string& root, const std::string& id) {
  const std::string target = copiesFolder() + platform::pathSeparator() + id;
  std::error_code ec;
  fs::create_directories(pathOf(target), ec);
  if (ec) return fail(Error(format("create %s: %s", target, ec.message())));
  const fs::path from = pathOf(root), to = pathOf(target);
  // Without an overwrite option, a file already present in the target is an error, so an ID can't
  // be filled twice with the same files.
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) return fail(Error(format("copy %s to %s: %s", root, target, ec.message())));
  // The copy holds the files as they were, last-write times included.
  for (auto it = fs::recursive_directory_iterator(from, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Setting a time through a copied link would change the file it points to, perhaps one in the
    // live tree.
    if (it->is_symlink()) continue;
    const fs::path copy = to / fs::relative(it->path(), from);
    std::error_code ignored;
    fs::last_write_time(copy, fs::last_write_time(it->path(), ignored), ignored);
  }
  if (ec) return fail(Error(format("walk %s: %s", root, ec.message())));
  // The top's own time too, which the copying into it changed.
  std::error_code unread, ignored;
  const fs::file_time_type topWritten = fs::last_write_time(from, unread);
  if (!unread) fs::last_write_time(to, topWritten, ignored);
  // The IDs must come from the source, because the copied files have new inodes.
  if (auto r = keepIds(from, textOf(to)); !r) return fail(r.error());
  return textOf(to);
}

std::map<std::string, uint64_t> keptIds(const std::string& device, const std::string& folder) {
  std::map<std::string, uint64_t> ids;
  auto text = platform::readFile(idsFileOf(device, folder));
  if (!text) return ids;
  size_t start = 0;
  while (start < text->size()) {
    size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    const std::string_view line(text->data() + start, end - start);
    start = end + 1;
    // Only the first blank separates, so "12 my file.txt" yields the name "my file.txt".
    const size_t blank = line.find(' ');
    if (blank == std::string_view::npos) continue;
    const Parsed<uint64_t> inode = parseUint64(line.substr(0, blank));
    if (inode.ok()) ids[std::string(line.substr(blank + 1))] = inode.value;
  }
  return ids;
}

void dropTree(const std::string& deviceObject) {
  // A copy made without a kept tree has an empty DeviceObject, which fails this test, so nothing
  // is deleted for it.
  const std::string prefix = copiesFolder() + platform::pathSeparator();
  if (!deviceObject.starts_with(prefix)) return;
  std::error_code ignored;
  fs::remove_all(pathOf(deviceObject), ignored);
  fs::remove_all(pathOf(deviceObject + ".ids"), ignored);
}

}  // namespace sim
