#include "sim/simcopies.h"

#include <filesystem>
#include <system_error>

#include "core/format.h"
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

}  // namespace

Result<std::string> keepTree(const std::string& root, const std::string& id) {
  const std::string target = copiesFolder() + platform::pathSeparator() + id;
  std::error_code ec;
  fs::create_directories(pathOf(target), ec);
  if (ec) return fail(Error(format("create %s: %s", target, ec.message())));
  const fs::path from = pathOf(root), to = pathOf(target);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) return fail(Error(format("copy %s to %s: %s", root, target, ec.message())));
  // The copy holds the files as they were, last-write times included.
  for (auto it = fs::recursive_directory_iterator(from, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_symlink()) continue;
    const fs::path copy = to / fs::relative(it->path(), from);
    std::error_code ignored;
    fs::last_write_time(copy, fs::last_write_time(it->path(), ignored), ignored);
  }
  if (ec) return fail(Error(format("walk %s: %s", root, ec.message())));
  return textOf(to);
}

void dropTree(const std::string& deviceObject) {
  const std::string prefix = copiesFolder() + platform::pathSeparator();
  if (!deviceObject.starts_with(prefix)) return;
  std::error_code ignored;
  fs::remove_all(pathOf(deviceObject), ignored);
}

}  // namespace sim
