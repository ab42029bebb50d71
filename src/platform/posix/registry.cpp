// The stand-in registry: a folder per key in the simulated machine, a file per
// value, replaced by a rename so that a reader sees one whole value. The
// folders and files may be read by everyone, as the key's Users read allows.
#include "platform/registry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "core/format.h"
#include "platform/fs.h"
#include "platform/posix/fd.h"
#include "sim/simmachine.h"

namespace platform {

namespace {

std::string keyFolder(const std::string& key) {
  std::string path = sim::folder() + "/Registry/HKLM";
  std::string part;
  for (char c : key + "\\") {
    if (c != '\\') {
      part += c;
      continue;
    }
    if (!part.empty()) path += "/" + part;
    part.clear();
  }
  return path;
}

}  // namespace

Done setMachineStrings(const std::string& key, const std::string& value,
                       const std::vector<std::string>& strings) {
  const std::string folder = keyFolder(key);
  if (auto r = makeDirs(folder); !r) return r;
  std::string text;
  for (const std::string& s : strings) text += s + "\n";
  const std::string path = folder + "/" + value + ".txt";
  const std::string tmp = path + ".tmp";
  if (auto r = writeFile(tmp, text); !r) return r;
  ::chmod(tmp.c_str(), 0644);
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    const int code = errno;
    ::unlink(tmp.c_str());
    return fail(posix::pathError("rename", tmp, code));
  }
  return {};
}

Result<std::vector<std::string>> machineStrings(const std::string& key, const std::string& value) {
  auto text = readFile(keyFolder(key) + "/" + value + ".txt");
  if (!text) return fail(text.error());
  std::vector<std::string> strings;
  size_t start = 0;
  while (start < text->size()) {
    size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    strings.push_back(text->substr(start, end - start));
    start = end + 1;
  }
  return strings;
}

Done removeMachineKey(const std::string& key) {
  std::error_code ec;
  std::filesystem::remove_all(keyFolder(key), ec);
  if (ec) return fail(Error(format("remove the registry key %s: %s", key, ec.message())));
  return {};
}

}  // namespace platform
