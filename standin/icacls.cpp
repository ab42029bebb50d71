// Stand-in for the Windows access-control tool: records the grants and the
// owner of each path in acl.txt in the simulated machine's folder.
#include <sys/stat.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/format.h"
#include "core/text.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "standin.h"

namespace {

int usage() {
  standin::print(
      "Invalid parameter.\n"
      "Usage: icacls <path> /inheritance:r /grant:r <*SID>:(OI)<(CI)|(IO)><F|RX>...\n"
      "       icacls <path> /setowner <*SID>\n");
  return 1;
}

bool isSid(std::string_view text) {
  if (!text.starts_with("*S-1-") || text.size() == 5) return false;
  for (char c : text.substr(5)) {
    if (!(c >= '0' && c <= '9') && c != '-') return false;
  }
  return text.back() != '-';
}

// "*S-1-...:(OI)(CI)F" or "...RX": passed on to files and folders inside and
// in force on the folder itself; "(OI)(IO)" instead: passed on to files only,
// inherit-only (nothing on the folder itself).
struct Grant {
  std::string_view Sid;
  bool InheritOnly = false;
};

std::optional<Grant> parseGrant(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || !isSid(text.substr(0, colon))) return std::nullopt;
  std::string_view rights = text.substr(colon + 1);
  Grant grant{text.substr(0, colon)};
  if (rights.starts_with("(OI)(IO)")) {
    grant.InheritOnly = true;
  } else if (!rights.starts_with("(OI)(CI)")) {
    return std::nullopt;
  }
  rights.remove_prefix(8);
  if (rights != "F" && rights != "RX") return std::nullopt;
  return grant;
}

// The permission bits a folder gets from its grants: the owner everything;
// group and others read and execute when an account besides SYSTEM and
// Administrators has a right on the folder itself, only passing through to a
// file inside (execute) when its grants are all inherit-only, else nothing.
mode_t folderMode(const std::vector<Grant>& grants) {
  mode_t others = 0;
  for (const Grant& g : grants) {
    if (g.Sid == "*S-1-5-18" || g.Sid == "*S-1-5-32-544") continue;
    others |= g.InheritOnly ? 01 : 05;
  }
  return 0700 | (others << 3) | others;
}

struct Entry {
  std::string Grants;
  std::string Owner;
};

// acl.txt: "<path>\tgrants=<grant> <grant>...\towner=<sid>", one line per path.
std::vector<std::pair<std::string, Entry>> readAcl(const std::string& path) {
  std::vector<std::pair<std::string, Entry>> out;
  auto data = platform::readFile(path);
  if (!data) return out;
  for (std::string_view line : standin::fileLines(*data)) {
    if (line.empty()) continue;
    auto fields = standin::splitTabs(line);
    Entry e;
    for (size_t i = 1; i < fields.size(); ++i) {
      if (fields[i].starts_with("grants=")) e.Grants = std::string(fields[i].substr(7));
      if (fields[i].starts_with("owner=")) e.Owner = std::string(fields[i].substr(6));
    }
    out.emplace_back(std::string(fields[0]), std::move(e));
  }
  return out;
}

bool updateAcl(const std::string& target, const std::string* grants, const std::string* owner) {
  // The lock keeps two calls from losing each other's line; the rename keeps
  // readers from ever seeing half a file.
  auto lock = platform::lockFile(standin::folderFile("acl.lock"), 60);
  std::string path = standin::folderFile("acl.txt");
  auto entries = readAcl(path);
  Entry* entry = nullptr;
  for (auto& [p, e] : entries) {
    if (p == target) entry = &e;
  }
  if (entry == nullptr) entry = &entries.emplace_back(target, Entry{}).second;
  if (grants != nullptr) entry->Grants = *grants;
  if (owner != nullptr) entry->Owner = *owner;
  std::string text;
  for (const auto& [p, e] : entries)
    text += format("%s\tgrants=%s\towner=%s\n", p, e.Grants, e.Owner);
  return standin::writeAtomically(path, text);
}

int done(const std::string& target) {
  standin::print(format(
      "processed file: %s\nSuccessfully processed 1 files; Failed processing 0 files\n", target));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  standin::traceCall("icacls.exe", args);
  if (standin::injectedFailure("icacls.exe", args)) {
    standin::print("ERROR: injected failure\n");
    return 1;
  }
  if (args.size() < 3) return usage();
  const std::string& target = args[0];
  bool setOwner = args.size() == 3 && toLower(args[1]) == "/setowner" && isSid(args[2]);
  bool grant =
      args.size() >= 4 && toLower(args[1]) == "/inheritance:r" && toLower(args[2]) == "/grant:r";
  std::vector<Grant> grants;
  for (size_t i = 3; grant && i < args.size(); ++i) {
    std::optional<Grant> parsed = parseGrant(args[i]);
    grant = parsed.has_value();
    if (parsed) grants.push_back(*parsed);
  }
  if (!setOwner && !grant) return usage();

  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) {
    standin::print(
        format("%s: The system cannot find the file specified.\n"
               "Successfully processed 0 files; Failed processing 1 files\n",
               target));
    return 2;
  }
  bool ok;
  if (grant) {
    std::string text;
    for (size_t i = 3; i < args.size(); ++i) text += (i > 3 ? " " : "") + args[i];
    ok = updateAcl(target, &text, nullptr);
    if (S_ISDIR(st.st_mode)) ::chmod(target.c_str(), folderMode(grants));
  } else {
    ok = updateAcl(target, nullptr, &args[2]);
  }
  if (!ok) {
    standin::print(format("%s: Access is denied.\n", target));
    return 5;
  }
  return done(target);
}
