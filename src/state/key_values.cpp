/*
 * Turns text files of "key = value" lines into a map and back. Reading puts keys in lower case and
 * skips blank lines, "#" lines and lines without "=". Writing replaces the whole file with the
 * given header and the pairs in key order, so other comments in the old file do not survive a
 * rewrite.
 */
#include "state/key_values.h"

#include "core/format.h"
#include "core/text.h"
#include "platform/fs.h"
#include "state/data_folder.h"

namespace {

constexpr size_t kMaxLine = 65535;

}  // namespace

Time parseTime(const std::string& text) {
  auto t = Time::parseRFC3339(text);
  return t ? *t : Time();
}

int64_t parseSigned(const std::string& text) {
  auto p = parseInt64(text);
  // Only a syntax error becomes 0; with another error, the value parseInt64 returned is still
  // used.
  return p.error == NumError::Syntax ? 0 : p.value;
}

uint64_t parseUnsigned(const std::string& text) {
  auto p = parseUint64(text);
  return p.error == NumError::Syntax ? 0 : p.value;
}

std::string valueOf(const KeyValues& kv, const std::string& key) {
  auto it = kv.find(key);
  return it == kv.end() ? std::string() : it->second;
}

WithError<KeyValues> readKV(const std::string& path) {
  auto data = platform::readFile(path);
  if (!data) {
    WithError<KeyValues> result;
    result.error = data.error();
    return result;
  }
  return parseKV(*data, path);
}

WithError<KeyValues> parseKV(std::string_view text, const std::string& path) {
  WithError<KeyValues> result;
  std::string_view rest = text;
  int64_t lineNo = 0;
  while (!rest.empty()) {
    ++lineNo;
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // The last line may lack a line break: npos + 1 would wrap to 0, nothing would be removed and
    // the loop would never end.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    // Measured before trimming, so spaces and a carriage return count. The pairs read up to here
    // stay in the result beside the error.
    if (line.size() > kMaxLine) {
      result.error = Error(format("read %s: line %d is longer than %d bytes", path, lineNo,
                                  static_cast<int64_t>(kMaxLine)));
      return result;
    }
    std::string_view text = trimSpace(line);
    if (text.empty() || text.front() == '#') continue;
    size_t eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    // The first "=" splits the line, so "a = b=c" gives a the value "b=c"; when a key is repeated,
    // its last line wins.
    result.value[toLower(trimSpace(text.substr(0, eq)))] =
        std::string(trimSpace(text.substr(eq + 1)));
  }
  return result;
}

std::vector<std::string> kvLines(const KeyValues& values) {
  // std::map orders keys by their bytes (char_traits compares as unsigned char).
  std::vector<std::string> lines;
  for (const auto& [key, value] : values) lines.push_back(format("%s = %s", key, value));
  return lines;
}

Done writeKV(const std::string& path, const KeyValues& values, std::string_view header) {
  // The header must end in a line break, or the first pair would run on from its last comment line
  // and be skipped when read.
  std::string text(header);
  for (const std::string& line : kvLines(values)) text += line + "\r\n";
  // The protection follows from the file's name: one that isPrivateFile does not know is written
  // as a SharedFile.
  return platform::replaceFile(path, text, keepFor(path));
}
