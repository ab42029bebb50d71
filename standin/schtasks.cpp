// Stand-in for the Windows Task Scheduler's command-line tool: keeps task
// definitions as files in the simulated machine's folder and runs them on /Run.
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "args.h"
#include "core/format.h"
#include "core/text.h"
#include "platform/fs.h"
#include "standin.h"

extern char** environ;

namespace {

constexpr std::string_view kNotFound = "ERROR: The system cannot find the file specified.\n";
constexpr std::string_view kMalformed = "ERROR: The task XML is malformed.\n";
// The task schema's pathType allows a Command of at most 260 characters.
constexpr size_t kMaxCommand = 260;

int usage() {
  standin::print(
      "ERROR: Invalid syntax.\n"
      "Usage: schtasks /Create /TN <name> /XML <file> [/F]\n"
      "       schtasks /Query /TN <name>\n"
      "       schtasks /Delete /TN <name> /F\n"
      "       schtasks /Run /TN <name>\n");
  return 1;
}

struct Options {
  std::string verb;
  std::optional<std::string> name;
  std::optional<std::string> xml;
  bool force = false;
};

std::optional<Options> parse(const std::vector<std::string>& args) {
  if (args.empty()) return std::nullopt;
  Options o;
  o.verb = toLower(args[0]);
  for (size_t i = 1; i < args.size(); ++i) {
    std::string word = toLower(args[i]);
    if (word == "/f") {
      o.force = true;
    } else if ((word == "/tn" || word == "/xml") && i + 1 < args.size()) {
      (word == "/tn" ? o.name : o.xml) = args[++i];
    } else {
      return std::nullopt;
    }
  }
  return o;
}

// "\Name" and "Name" are the same task in the root folder; sub-folders are not kept.
std::optional<std::string> taskFile(std::string name) {
  if (name.starts_with("\\")) name.erase(0, 1);
  if (name.empty() || name.find_first_of("\\/") != std::string::npos || name == "." ||
      name == "..") {
    return std::nullopt;
  }
  return joinPath(standin::folderFile("Tasks"), name + ".xml", '/');
}

std::optional<std::string> decodeUtf16File(const std::string& bytes) {
  if (bytes.size() < 2 || static_cast<unsigned char>(bytes[0]) != 0xFF ||
      static_cast<unsigned char>(bytes[1]) != 0xFE || bytes.size() % 2 != 0) {
    return std::nullopt;
  }
  std::u16string units;
  for (size_t i = 2; i < bytes.size(); i += 2) {
    units += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                   (static_cast<unsigned char>(bytes[i + 1]) << 8));
  }
  return fromUtf16(units);
}

std::optional<std::string> unescapeXml(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    size_t amp = text.find('&');
    out += text.substr(0, amp);
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp);
    size_t semi = text.find(';');
    if (semi == std::string_view::npos) return std::nullopt;
    std::string_view entity = text.substr(1, semi - 1);
    text.remove_prefix(semi + 1);
    if (entity == "amp") {
      out += '&';
    } else if (entity == "lt") {
      out += '<';
    } else if (entity == "gt") {
      out += '>';
    } else if (entity == "quot") {
      out += '"';
    } else if (entity == "apos") {
      out += '\'';
    } else if (entity.starts_with("#")) {
      bool hex = entity.size() > 1 && (entity[1] == 'x' || entity[1] == 'X');
      std::string_view digits = entity.substr(hex ? 2 : 1);
      if (digits.empty()) return std::nullopt;
      uint32_t code = 0;
      for (char c : digits) {
        int d = (c >= '0' && c <= '9')          ? c - '0'
                : hex && (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : hex && (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                : -1;
        if (d < 0 || code > 0x10FFFF) return std::nullopt;
        code = code * (hex ? 16 : 10) + static_cast<uint32_t>(d);
      }
      if (code == 0 || code > 0x10FFFF) return std::nullopt;
      appendUtf8(out, static_cast<char32_t>(code));
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// The text of the one <tag>...</tag> inside `scope`, entities decoded.
std::optional<std::string> element(std::string_view scope, std::string_view tag) {
  std::string open = "<" + std::string(tag) + ">";
  std::string close = "</" + std::string(tag) + ">";
  size_t begin = scope.find(open);
  if (begin == std::string_view::npos) return std::nullopt;
  begin += open.size();
  size_t end = scope.find(close, begin);
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view inner = scope.substr(begin, end - begin);
  if (inner.find('<') != std::string_view::npos) return std::nullopt;
  return unescapeXml(inner);
}

struct Action {
  std::string Command;
  std::string Arguments;
};

// A task definition: one <Task> root whose <Exec> has a Command and Arguments.
std::optional<Action> taskAction(std::string_view xml) {
  std::string_view doc = trimSpace(xml);
  if (doc.starts_with("<?xml")) {
    size_t end = doc.find("?>");
    if (end == std::string_view::npos) return std::nullopt;
    doc = trimSpace(doc.substr(end + 2));
  }
  if (!doc.starts_with("<Task ") && !doc.starts_with("<Task>")) return std::nullopt;
  if (!doc.ends_with("</Task>")) return std::nullopt;
  size_t exec = doc.find("<Exec>");
  size_t execEnd = doc.find("</Exec>");
  if (exec == std::string_view::npos || execEnd == std::string_view::npos || execEnd < exec) {
    return std::nullopt;
  }
  std::string_view scope = doc.substr(exec, execEnd - exec);
  auto command = element(scope, "Command");
  auto arguments = element(scope, "Arguments");
  if (!command || !arguments || trimSpace(*command).empty()) return std::nullopt;
  return Action{*command, *arguments};
}

// Characters (code points) of UTF-8 text.
size_t characters(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// Line and column (from 1, in characters) of a byte offset, as the scheduler
// reports where a definition went wrong.
std::pair<size_t, size_t> position(std::string_view text, size_t offset) {
  std::string_view before = text.substr(0, offset);
  size_t lineStart = before.rfind('\n');
  lineStart = lineStart == std::string_view::npos ? 0 : lineStart + 1;
  size_t line = static_cast<size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
  return {line, characters(before.substr(lineStart)) + 1};
}

// A task's security descriptor, when the definition has one, must be SDDL:
// owner, group, DACL or SACL parts ("O:", "G:", "D:", "S:").
bool sddlAcceptable(std::string_view xml) {
  if (xml.find("<SecurityDescriptor") == std::string_view::npos) return true;
  auto sddl = element(xml, "SecurityDescriptor");
  if (!sddl) return false;
  std::string_view text = trimSpace(*sddl);
  return text.size() >= 2 && text[1] == ':' &&
         std::string_view("OGDS").find(text[0]) != std::string_view::npos;
}

int create(const Options& o) {
  if (!o.name || !o.xml) return usage();
  auto path = taskFile(*o.name);
  if (!path) {
    standin::print("ERROR: The filename, directory name, or volume label syntax is incorrect.\n");
    return 1;
  }
  auto bytes = platform::readFile(*o.xml);
  if (!bytes) {
    standin::print(kNotFound);
    return 1;
  }
  auto text = decodeUtf16File(*bytes);
  auto action = text ? taskAction(*text) : std::nullopt;
  if (!action || !sddlAcceptable(*text)) {
    standin::print(kMalformed);
    return 1;
  }
  if (characters(action->Command) > kMaxCommand) {
    auto [line, column] = position(*text, text->find("<Command>") + 9);
    standin::print(format(
        "ERROR: The task XML contains a value which is incorrectly formatted or out of range.\n"
        "(%d,%d):Command:%s\n",
        line, column, action->Command));
    return 1;
  }
  if (!o.force && platform::fileSize(*path)) {
    standin::print("ERROR: Cannot create a file when that file already exists.\n");
    return 1;
  }
  (void)platform::makeDirs(standin::folderFile("Tasks"));
  if (!standin::writeAtomically(*path, *text)) {
    standin::print(format("ERROR: %s\n", std::strerror(errno)));
    return 1;
  }
  standin::print(
      format("SUCCESS: The scheduled task %q has successfully been created.\n", *o.name));
  return 0;
}

int query(const Options& o) {
  if (!o.name) return usage();
  auto path = taskFile(*o.name);
  if (!path || !platform::fileSize(*path)) {
    standin::print(kNotFound);
    return 1;
  }
  standin::print(format("TaskName: %s\nStatus: Ready\n", *o.name));
  return 0;
}

int remove(const Options& o) {
  if (!o.name) return usage();
  auto path = taskFile(*o.name);
  if (!path || !platform::removeFile(*path)) {
    standin::print(kNotFound);
    return 1;
  }
  standin::print(format("SUCCESS: The scheduled task %q was successfully deleted.\n", *o.name));
  return 0;
}

// Runs the task's action in the caller's environment and console, and waits.
int run(const Options& o) {
  if (!o.name) return usage();
  auto path = taskFile(*o.name);
  if (!path) {
    standin::print(kNotFound);
    return 1;
  }
  auto text = platform::readFile(*path);
  auto action = text ? taskAction(*text) : std::nullopt;
  if (!action) {
    standin::print(kNotFound);
    return 1;
  }
  standin::print(format("SUCCESS: Attempted to run the scheduled task %q.\n", *o.name));
  std::vector<std::string> args = standin::splitWindowsArgs(action->Arguments);
  std::vector<char*> argv;
  argv.push_back(action->Command.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, action->Command.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) {
    standin::print(format("ERROR: %s: %s\n", action->Command, std::strerror(rc)));
    return 1;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  standin::traceCall("schtasks.exe", args);
  if (auto fault = standin::injectedFault("schtasks.exe", args)) {
    standin::print(fault->Text + "\n");
    return fault->Exit;
  }
  auto o = parse(args);
  if (!o) return usage();
  if (o->verb == "/create") return create(*o);
  if (o->verb == "/query") return query(*o);
  if (o->verb == "/delete") return remove(*o);
  if (o->verb == "/run") return run(*o);
  return usage();
}
