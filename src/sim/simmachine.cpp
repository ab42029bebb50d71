/*
 * Simulates a Windows machine's volumes, shadow storage and shadow copies as tab-separated records
 * in a text file. transact takes a lock shared between processes, loads the file into a Machine,
 * runs the caller's operation and replaces the file if something changed. Queries go through
 * parseQuery and runQuery, while createCopy and removeCopy keep the used space in step with the
 * copies. Fail lines in the same file make chosen calls fail; their counts and the hidden IDs
 * belong to the process, not the file. Record pointers lead into the Machine's lines and end with
 * the record.
 */
#include "sim/simmachine.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "core/format.h"
#include "core/text.h"
#include "core/time.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "retention.h"
#include "sim/simcopies.h"
#include "sim/trace.h"

namespace sim {

namespace {

// The machine lock: an exclusive lock on "machine.lock" beside machine.txt,
// shared by every process that uses the machine (flock here, LockFileEx on
// Windows), released when the holder goes.
class MachineLock {
 public:
  // Waits for as long as another holder has the lock. The local object owns the descriptor as soon
  // as it is open, so a failure to lock closes it on return.
  static Result<MachineLock> take(const std::string& path) {
    MachineLock lock;
#ifdef _WIN32
    std::u16string wide = toUtf16(path);
    // Full sharing lets other processes open the file while it is locked, so they wait at the lock
    // rather than fail here.
    lock.handle_ =
        CreateFileW(reinterpret_cast<const wchar_t*>(wide.c_str()), GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (lock.handle_ == INVALID_HANDLE_VALUE) return fail(lastError("open", path));
    OVERLAPPED at{};
    if (!LockFileEx(lock.handle_, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &at))
      return fail(lastError("lock", path));
#else
    lock.fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock.fd_ < 0) return fail(errnoError("open", path));
    // A signal can end the wait without the lock being held, so only that case tries again.
    while (::flock(lock.fd_, LOCK_EX) != 0) {
      if (errno != EINTR) return fail(errnoError("lock", path));
    }
#endif
    return lock;
  }
  // The members first get their empty values, so after the swap the moved-from object has nothing
  // to close and the lock is released just once.
  MachineLock(MachineLock&& other) noexcept {
    swap(other);
  }
  MachineLock& operator=(MachineLock&&) = delete;
  MachineLock(const MachineLock&) = delete;
  ~MachineLock() {
#ifdef _WIN32
    // Closing the handle releases its lock.
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
#else
    if (fd_ >= 0) ::close(fd_);
#endif
  }

 private:
  MachineLock() = default;
#ifdef _WIN32
  void swap(MachineLock& other) {
    std::swap(handle_, other.handle_);
  }
  static Error lastError(const char* op, const std::string& path) {
    return Error(format("%s %s: Win32 error %d", op, path, static_cast<unsigned>(GetLastError())));
  }
  HANDLE handle_ = INVALID_HANDLE_VALUE;
#else
  void swap(MachineLock& other) {
    std::swap(fd_, other.fd_);
  }
  static Error errnoError(const char* op, const std::string& path) {
    return Error(format("%s %s: %s", op, path, std::strerror(errno)));
  }
  int fd_ = -1;
#endif
};

// A line's text without its line end. Every CR at the end goes: a value can
// never end in one, so a record reads the same after it is written back.
std::string_view withoutCR(std::string_view line) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Writes the form that Machine::parse reads. Nothing is escaped, so a value must hold no tab or
// newline, or it would come back as something else.
std::string recordLine(const Record& r) {
  std::string out = r.Class;
  for (const auto& [key, value] : r.Fields) out += "\t" + key + "=" + value;
  return out;
}

// Absent or unreadable text gives the fallback. A number too large for the type does not: the
// value the parser delivers with its range error is used.
uint64_t numberField(const Record& r, std::string_view name, uint64_t fallback) {
  const std::string* v = r.find(name);
  if (v == nullptr) return fallback;
  Parsed<uint64_t> p = parseUint64(*v);
  return p.ok() || p.error == NumError::Range ? p.value : fallback;
}

uint64_t saturatingAdd(uint64_t a, uint64_t b) {
  // Tested before adding, since an unsigned sum would wrap: UINT64_MAX - 1 plus 2 stays at
  // UINT64_MAX.
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Volume{GUID} of a device ID: what ties storage rows to their volume.
std::string deviceKey(std::string_view deviceID) {
  // Both "\\?\Volume{x}\" and "\\.\Volume{x}" become "Volume{x}". Text without that part only
  // loses its trailing backslashes.
  size_t at = deviceID.find("Volume{");
  std::string_view key = at == std::string_view::npos ? deviceID : deviceID.substr(at);
  while (!key.empty() && key.back() == '\\') key.remove_suffix(1);
  return std::string(key);
}

// The device ID that a storage row's reference names, unescaped. Compared
// whole, so a volume with any DeviceID text finds the row made for it.
std::string referencedDeviceID(std::string_view ref) {
  if (size_t eq = ref.find('='); eq != std::string_view::npos) ref.remove_prefix(eq + 1);
  if (ref.size() >= 2 && ref.front() == '"' && ref.back() == '"')
    ref = ref.substr(1, ref.size() - 2);
  std::string out;
  for (size_t i = 0; i < ref.size(); ++i) {
    // A backslash takes the next character as it is, which undoes the doubling in volumeReference.
    // A single one at the very end is kept.
    if (ref[i] == '\\' && i + 1 < ref.size()) ++i;
    out += ref[i];
  }
  return out;
}

// One size holds for all copies of a volume, so what createCopy adds is what removeCopy takes off,
// as long as the field is not edited in between.
uint64_t copySize(const Record& volume) {
  return numberField(volume, "Sim.CopySize", kDefaultCopySize);
}

// hiddenInThisProcess and resetProcessState need no Machine and may run outside a transaction, so
// these containers have mutexes of their own instead of relying on the machine lock.
std::mutex gCountsMutex;
std::map<std::string, int64_t> gFailCounts;  // per process, by rule identity
std::mutex gHiddenMutex;
std::set<std::string> gHidden;  // upper-case IDs

}  // namespace

// The result has at least one part, even for an empty line, so callers may read the first without
// a check. Neighbouring tabs give empty parts: "a\t\tb" has three.
std::vector<std::string_view> splitTabs(std::string_view line) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    out.push_back(line.substr(start, tab == std::string_view::npos ? tab : tab - start));
    if (tab == std::string_view::npos) return out;
    start = tab + 1;
  }
}

// The simulation's own short text for a code, since Linux has no system
// message table.
static std::string shortText(uint32_t hresult) {
  switch (hresult) {
    case kGenericFailure:
      return "Generic failure";
    case kNotFound:
      return "Not found";
    case kInvalidClass:
      return "Invalid class";
    case kInvalidQuery:
      return "Invalid query";
    default: {
      char buf[32];
      std::snprintf(buf, sizeof buf, "HRESULT 0x%08X", static_cast<unsigned>(hresult));
      return buf;
    }
  }
}

// A given text replaces the short one, and a description follows in brackets, as in "Not found
// (x)". The code itself travels along in the ComCode, so callers need not read the message.
Error comError(uint32_t hresult, std::string_view description, std::string_view text) {
  std::string message = text.empty() ? shortText(hresult) : std::string(text);
  if (!description.empty()) message += format(" (%s)", description);
  return Error(message, ComCode{hresult, 0});
}

std::string folder() {
  // The same root as the program's data directory, so one ProgramData holds both.
#ifdef _WIN32
  constexpr const char* kDefaultRoot = "C:\\ProgramData";
#else
  constexpr const char* kDefaultRoot = "/var/lib";
#endif
  const char sep = platform::pathSeparator();
  std::optional<std::string> root = platform::getEnv("ProgramData");
  std::string base = root && !root->empty() ? *root : kDefaultRoot;
  while (base.size() > 1 && (base.back() == '/' || base.back() == sep)) base.pop_back();
  // The loop above leaves a lone "/" alone, and this test keeps it from being doubled: "/" gives
  // "/Simulated Windows", and "/srv/data//" gives "/srv/data/Simulated Windows".
  if (base.back() != '/' && base.back() != sep) base += sep;
  return base + "Simulated Windows";
}

std::string machinePath() {
  return folder() + platform::pathSeparator() + "machine.txt";
}

// Names compare without regard to case, and the first match counts. The pointer leads into Fields,
// so treat it as stale once set has added a field.
const std::string* Record::find(std::string_view name) const {
  for (const auto& [key, value] : Fields)
    if (equalFold(key, name)) return &value;
  return nullptr;
}

// An absent field and an empty one look the same here; use find where the difference matters.
std::string Record::get(std::string_view name) const {
  const std::string* v = find(name);
  return v != nullptr ? *v : std::string();
}

// An existing field keeps its place and the spelling of its name, so changing a value does not
// reorder the line in the file.
void Record::set(std::string_view name, std::string value) {
  for (auto& [key, old] : Fields) {
    if (equalFold(key, name)) {
      old = std::move(value);
      return;
    }
  }
  Fields.emplace_back(std::string(name), std::move(value));
}

// Turns each line into either a Record or raw text. A final newline makes no extra line, and a
// last line without one gains it in render.
Machine Machine::parse(std::string_view text) {
  Machine m;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // A line without a record is written back byte for byte, CR included.
    Line out{std::string(line), std::nullopt};
    line = withoutCR(line);
    std::vector<std::string_view> parts = splitTabs(line);
    std::string_view cls = parts[0];
    // Comments, blank lines, Fail lines and lines that start with a field instead of a class stay
    // raw. failRules later reads the Fail lines from that raw text.
    bool object = !line.empty() && line[0] != '#' && !cls.empty() && cls != "Fail" &&
                  cls.find('=') == std::string_view::npos;
    if (object) {
      Record r{std::string(cls), {}};
      for (size_t i = 1; i < parts.size() && object; ++i) {
        if (parts[i].empty()) continue;
        size_t eq = parts[i].find('=');
        if (eq == std::string_view::npos || eq == 0) {
          object = false;  // unreadable: kept verbatim, not used
          break;
        }
        // Using set rather than appending means that for a key given twice the last value wins, in
        // the place of the first.
        r.set(parts[i].substr(0, eq), std::string(parts[i].substr(eq + 1)));
      }
      // Written back, a record ending in CR would lose it: keep such a line as it is.
      if (object && !recordLine(r).ends_with('\r')) out.Object = std::move(r);
    }
    m.lines_.push_back(std::move(out));
  }
  return m;
}

// The volume has no storage row yet. The first createCopy adds one, with a twentieth of the
// capacity as its maximum: 26843545600 bytes for this drive.
Machine Machine::standard() {
  Machine m;
  m.lines_.push_back({"# Simulated Windows machine; see docs/simulated-wmi.md", std::nullopt});
  m.add(Record{"Win32_Volume",
               {{"DriveLetter", "C:"},
                {"DeviceID", "\\\\?\\Volume{3f1c8d52-6a0e-4b7d-9e21-5c4a7b80d1e6}\\"},
                {"Capacity", "536870912000"},
                {"FreeSpace", "214748364800"}}});
  return m;
}

// Records are rebuilt from their fields, so changes made through set reach the file, while other
// lines go out as they were read.
std::string Machine::render() const {
  std::string out;
  for (const Line& line : lines_) {
    if (line.Object) {
      out += recordLine(*line.Object);
    } else {
      out += line.Raw;
    }
    out += "\n";
  }
  return out;
}

// The pointers allow changes in place and last until their record is removed. Absent volumes and
// hidden copies are included; callers that must not see them have to filter.
std::vector<Record*> Machine::objects(std::string_view className) {
  std::vector<Record*> out;
  for (Line& line : lines_)
    if (line.Object && equalFold(line.Object->Class, className)) out.push_back(&*line.Object);
  return out;
}

std::vector<FailRule> Machine::failRules() const {
  std::vector<FailRule> rules;
  std::map<std::string, int> seen;
  for (const Line& line : lines_) {
    if (line.Object) continue;
    std::vector<std::string_view> parts = splitTabs(withoutCR(line.Raw));
    if (parts[0] != "Fail") continue;
    FailRule rule;
    // Two identical Fail lines end in 0 and 1 and so count separately. The identity is the text,
    // not the position: edits elsewhere in the file keep a count going, while editing the rule
    // itself starts a new one.
    rule.Identity = line.Raw + "\n" + std::to_string(seen[line.Raw]++);
    for (size_t i = 1; i < parts.size(); ++i) {
      size_t eq = parts[i].find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view key = parts[i].substr(0, eq), value = parts[i].substr(eq + 1);
      if (equalFold(key, "Call")) {
        rule.Call = value;
      } else if (equalFold(key, "Arg")) {
        rule.Arg = value;
      } else if (equalFold(key, "Skip")) {
        // A negative or unreadable number leaves the rule's default in place.
        if (auto p = parseInt64(value); p.ok() && p.value >= 0) rule.Skip = p.value;
      } else if (equalFold(key, "Count")) {
        if (auto p = parseInt64(value); p.ok() && p.value >= 0) rule.Count = p.value;
      } else if (equalFold(key, "HResult")) {
        // from_chars does not accept a "0x" prefix in base 16, so it is cut off first.
        if (value.starts_with("0x") || value.starts_with("0X")) value.remove_prefix(2);
        uint32_t hr = 0;
        auto r = std::from_chars(value.data(), value.data() + value.size(), hr, 16);
        // The whole value has to be hexadecimal; with anything left over, the default code stays.
        if (r.ec == std::errc() && r.ptr == value.data() + value.size() && !value.empty())
          rule.HResult = hr;
      } else if (equalFold(key, "Description")) {
        rule.Description = value;
      } else if (equalFold(key, "Text")) {
        rule.Text = value;
      }
    }
    if (!rule.Call.empty()) rules.push_back(std::move(rule));
  }
  return rules;
}

Record& Machine::add(Record record) {
  lines_.push_back({std::string(), std::move(record)});
  return *lines_.back().Object;
}

// Matches by address, so an equal record elsewhere survives. The caller's pointer is dead
// afterwards.
void Machine::remove(const Record* record) {
  lines_.remove_if([&](const Line& line) { return line.Object && &*line.Object == record; });
}

// Asking counts as a call, because firing advances the rule counters, so ask once for each call
// served.
std::optional<Error> Machine::injected(std::string_view call,
                                       const std::vector<std::string>& textArgs) {
  std::optional<FailRule> rule = firing(call, textArgs);
  if (!rule) return std::nullopt;
  return comError(rule->HResult, rule->Description, rule->Text);
}

std::optional<FailRule> Machine::firing(std::string_view call,
                                        const std::vector<std::string>& textArgs) {
  // Every call the simulation serves passes here, so the sweep sees them all.
  traceCall(traceKnobs(*this), call, textArgs, Served::ByProgram);
  std::lock_guard<std::mutex> lock(gCountsMutex);
  for (const FailRule& rule : failRules()) {
    if (!equalFold(rule.Call, call)) continue;
    // The call name is compared without regard to case, but Arg is an exact part of any one of the
    // arguments. Calls that fail this test don't use up Skip or Count.
    if (!rule.Arg.empty() && std::none_of(textArgs.begin(), textArgs.end(), [&](const auto& a) {
          return a.find(rule.Arg) != std::string::npos;
        }))
      continue;
    // With Skip 1 and Count 2, the first matching call passes, the second and third fail, and the
    // fourth passes again. A negative Count has no end. The first rule to fire ends the search, so
    // rules after it don't count that call.
    int64_t n = ++gFailCounts[rule.Identity];
    if (n > rule.Skip && (rule.Count < 0 || n - rule.Skip <= rule.Count)) return rule;
  }
  return std::nullopt;
}

// A disconnected volume takes its copies and storage rows with it, though they remain in the file
// and return when Sim.Absent is no longer "1".
bool Machine::absent(const Record& record) {
  auto disconnected = [](const Record& volume) { return volume.get("Sim.Absent") == "1"; };
  if (equalFold(record.Class, "Win32_Volume")) return disconnected(record);
  const bool copy = equalFold(record.Class, "Win32_ShadowCopy");
  const bool storage = equalFold(record.Class, "Win32_ShadowStorage");
  if (!copy && !storage) return false;
  for (Record* volume : objects("Win32_Volume")) {
    if (!disconnected(*volume)) continue;
    const std::string id = volume->get("DeviceID");
    if (copy && equalFold(record.get("VolumeName"), id)) return true;
    if (!storage) continue;
    // Either side is enough: a row disappears as well when only the volume that holds the storage
    // is disconnected.
    for (const char* field : {"Volume", "DiffVolume"}) {
      const std::string* ref = record.find(field);
      if (ref != nullptr && equalFold(deviceKey(referencedDeviceID(*ref)), deviceKey(id)))
        return true;
    }
  }
  return false;
}

// Accepts a drive root such as "C:\" or the full DeviceID. Disconnected volumes are passed over,
// so callers treat them like ones that don't exist.
Record* Machine::volumeByRoot(std::string_view name) {
  for (Record* v : objects("Win32_Volume")) {
    if (absent(*v)) continue;
    std::string letter = v->get("DriveLetter");
    // Without the check for an empty letter, a volume that has none would answer to the name "\".
    if (!letter.empty() && equalFold(letter + "\\", name)) return v;
    if (const std::string* id = v->find("DeviceID"); id != nullptr && equalFold(*id, name))
      return v;
  }
  return nullptr;
}

// Looks at Volume and not DiffVolume: the row belongs to the volume being copied, wherever its
// storage lies.
Record* Machine::storageOf(const Record& volume) {
  std::string key = deviceKey(volume.get("DeviceID"));
  for (Record* s : objects("Win32_ShadowStorage"))
    if (equalFold(deviceKey(referencedDeviceID(s->get("Volume"))), key)) return s;
  return nullptr;
}

// Gives the copies oldest first, which is why the callers that make room remove the front one.
std::vector<Record*> Machine::copiesOf(const Record& volume) {
  std::string id = volume.get("DeviceID");
  std::vector<std::pair<Time, Record*>> found;
  for (Record* c : objects("Win32_ShadowCopy")) {
    if (!equalFold(c->get("VolumeName"), id)) continue;
    Result<Time> t = ParseCIMTime(c->get("InstallDate"));
    found.emplace_back(t ? *t : Time(), c);  // unreadable dates count as oldest
  }
  // Equal times keep their order in the file, and add appends, so the copy added earlier counts as
  // older.
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Record*> out;
  for (auto& f : found) out.push_back(f.second);
  return out;
}

void Machine::removeCopy(const Record* copy) {
  // Read before remove, which destroys the record that `copy` points to.
  std::string volumeName = copy->get("VolumeName");
  dropTree(copy->get("DeviceObject"));
  remove(copy);
  Record* volume = volumeByRoot(volumeName);
  if (volume == nullptr) return;
  Record* storage = storageOf(*volume);
  if (storage == nullptr) return;
  uint64_t size = copySize(*volume);
  for (const char* field : {"UsedSpace", "AllocatedSpace"}) {
    uint64_t now = numberField(*storage, field, 0);
    // Stops at 0 instead of wrapping, for example when the file states less used space than one
    // copy takes.
    storage->set(field, std::to_string(now > size ? now - size : 0));
  }
}

// Removes the oldest copies until `extra` more bytes fit. With a maximum of 10, 9 used and copies
// of 3, one removal leaves 6, and 6 + 3 fits. If even an empty store is too small, all copies go
// and the loop ends without an error.
void Machine::trimToMax(const Record& volume, uint64_t extra) {
  for (;;) {
    Record* storage = storageOf(volume);
    if (storage == nullptr) return;
    uint64_t used = numberField(*storage, "UsedSpace", 0);
    // A missing maximum means no limit, so nothing is removed.
    uint64_t max = numberField(*storage, "MaxSpace", UINT64_MAX);
    if (saturatingAdd(used, extra) <= max) return;
    std::vector<Record*> copies = copiesOf(volume);
    if (copies.empty()) return;
    removeCopy(copies.front());
  }
}

// Returns 0 on success, 3 when no connected volume has the name, 1 when the tree can't be kept, or
// the value set in Sim.CreateReturnValue. `changed` is set here only when a counted value is used
// up; in other cases, success included, it is left to the caller.
int32_t Machine::createCopy(std::string_view volumeName, std::string& shadowID, bool& changed) {
  Record* volume = volumeByRoot(volumeName);
  if (volume == nullptr) return 3;
  if (const std::string* rv = volume->find("Sim.CreateReturnValue")) {
    Parsed<int64_t> p = parseInt64(*rv);
    if (p.ok() && p.value != 0) {
      // With a count, only that many calls get the value; later ones succeed.
      const std::string* count = volume->find("Sim.CreateReturnValueCount");
      if (count == nullptr) return static_cast<int32_t>(p.value);
      Parsed<int64_t> left = parseInt64(*count);
      if (left.ok() && left.value > 0) {
        // A value of 5 with a count of 2 fails two calls, leaving 1 and then 0, and the third call
        // goes on to make a copy.
        volume->set("Sim.CreateReturnValueCount", std::to_string(left.value - 1));
        changed = true;
        return static_cast<int32_t>(p.value);
      }
    }
  }
  // Makes room before adding, so the new copy doesn't exceed the limit. The list is fetched again
  // each time because a removal leaves a dead pointer in the old one.
  for (auto copies = copiesOf(*volume); copies.size() >= kMaxCopiesPerVolume;
       copies = copiesOf(*volume))
    removeCopy(copies.front());

  std::string deviceID = volume->get("DeviceID");
  Record* storage = storageOf(*volume);
  if (storage == nullptr) {
    uint64_t capacity = numberField(*volume, "Capacity", 0);
    uint64_t max = numberField(*volume, "Sim.NewStorageMax", capacity / 20);
    std::string ref = volumeReference(deviceID);
    // Adding a line leaves `volume` valid, so it can still be used below.
    storage = &add(Record{"Win32_ShadowStorage",
                          {{"Volume", ref},
                           {"DiffVolume", ref},
                           {"UsedSpace", "0"},
                           {"AllocatedSpace", "0"},
                           {"MaxSpace", std::to_string(max)}}});
  }
  uint64_t size = copySize(*volume);
  trimToMax(*volume, size);  // removes copies only: `storage` stays valid
  // Added only after trimming, which already reckons with `size` as extra; the other order would
  // count the new copy twice.
  for (const char* field : {"UsedSpace", "AllocatedSpace"})
    storage->set(field, std::to_string(saturatingAdd(numberField(*storage, field, 0), size)));

  shadowID = "{" + randomGuid() + "}";
  Record copy{"Win32_ShadowCopy",
              {{"ID", shadowID}, {"InstallDate", wmiNow()}, {"VolumeName", deviceID}}};
  if (const std::string* root = volume->find("Sim.Root")) {
    Result<std::string> device = keepTree(*root, shadowID);
    if (!device) return 1;  // access denied: the tree cannot be kept
    // This path is what removeCopy later gives to dropTree, so the tree goes when its record does.
    copy.set("DeviceObject", *device);
  }
  add(std::move(copy));
  if (volume->get("Sim.HideNewCopies") == "1") {
    std::lock_guard<std::mutex> lock(gHiddenMutex);
    // The record is in the file all the same: other processes list the copy, and only queries in
    // this one leave it out.
    gHidden.insert(toUpper(shadowID));
  }
  // Stored and listed in upper case; only the caller of Create sees it otherwise.
  if (volume->get("Sim.LowerCaseShadowID") == "1") shadowID = toLower(shadowID);
  // A folder, not empty, that stands in the way of the caller's next write
  // there, as if it had appeared just as the copy was made.
  if (const std::string* path = volume->find("Sim.FolderAfterCreate")) {
    (void)platform::makeDirs(*path);
    (void)platform::writeFile(*path + platform::pathSeparator() + "in the way", "");
  }
  return 0;
}

bool hiddenInThisProcess(std::string_view id) {
  std::lock_guard<std::mutex> lock(gHiddenMutex);
  return gHidden.contains(toUpper(id));
}

// Puts the failure counts and hidden IDs back to those of a fresh process. The machine cached in
// transact can stay, since it is checked against the file at each call.
void resetProcessState() {
  {
    std::lock_guard<std::mutex> lock(gCountsMutex);
    gFailCounts.clear();
  }
  std::lock_guard<std::mutex> lock(gHiddenMutex);
  gHidden.clear();
}

// The operation must not call transact itself: the inner call would open the lock file anew and
// wait for ever on the outer one. It must set `changed` whenever it alters the machine, or the
// cache would keep an alteration that the file lacks.
Done transact(const std::function<Done(Machine& machine, bool& changed)>& op) {
  std::string dir = folder();
  if (auto made = platform::makeDirs(dir); !made) return made;
  auto lock = MachineLock::take(dir + platform::pathSeparator() + "machine.lock");
  if (!lock) return fail(lock.error());
  std::string path = machinePath();
  std::optional<std::string> text;
  if (auto read = platform::readFile(path)) {
    text = std::move(*read);
  } else if (!isNotExist(read.error())) {
    return fail(read.error());
  }
  // Every call of a WMI script lands here; parse the file again only when
  // another process (or this one) has changed it since the last call.
  static std::string cachedPath, cachedText;
  // Shared by all threads of the process and guarded by the machine lock, which each call takes on
  // a descriptor of its own.
  static std::optional<Machine> cached;
  bool changed = !text.has_value();  // a missing machine is written at once
  if (!text.has_value()) {
    cached = Machine::standard();
  } else if (!cached || cachedPath != path || cachedText != *text) {
    cached = Machine::parse(*text);
  }
  cachedPath = path;
  if (text.has_value()) cachedText = std::move(*text);
  Machine& machine = *cached;
  Done result = op(machine, changed);
  // Written even when the operation failed, so that a change such as a used-up return count is not
  // lost.
  if (changed) {
    cachedText = machine.render();
    if (auto written = platform::replaceFile(path, cachedText); !written) {
      // The machine in memory is now ahead of the file, so the next call has to parse again. The
      // operation's own error, if there is one, takes precedence over the write error.
      cached.reset();
      if (result) return written;
    }
  }
  return result;
}

namespace {

// A small scanner for the WQL forms the program sends.
struct Scanner {
  std::string_view text;
  size_t pos = 0;

  void skipSpace() {
    while (pos < text.size() &&
           (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\r' || text[pos] == '\n'))
      ++pos;
  }
  bool atEnd() {
    skipSpace();
    return pos == text.size();
  }
  // Returns an empty string when no name starts here; a digit can't be the first character.
  std::string ident() {
    skipSpace();
    size_t start = pos;
    auto ok = [&](char c, bool first) {
      return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
             (!first && c >= '0' && c <= '9');
    };
    while (pos < text.size() && ok(text[pos], pos == start)) ++pos;
    return std::string(text.substr(start, pos - start));
  }
  // Steps back when the word differs, so an optional one such as WHERE can be tried. A whole name
  // is read first, so "FROMx" does not pass for FROM.
  bool keyword(std::string_view word) {
    size_t save = pos;
    if (equalFold(ident(), word)) return true;
    pos = save;
    return false;
  }
  bool punct(char c) {
    skipSpace();
    if (pos < text.size() && text[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  }
  // A backslash takes the next character literally, so backslashes in a device ID must be doubled.
  // A string without its closing quote gives nothing.
  std::optional<std::string> literal() {
    skipSpace();
    if (pos >= text.size() || (text[pos] != '\'' && text[pos] != '"')) return std::nullopt;
    char q = text[pos++];
    std::string out;
    while (pos < text.size() && text[pos] != q) {
      if (text[pos] == '\\' && pos + 1 < text.size()) ++pos;
      out += text[pos++];
    }
    if (pos >= text.size()) return std::nullopt;
    ++pos;
    return out;
  }
};

// Fields with this prefix steer the simulation, and runQuery leaves them out of its rows.
bool isSimField(std::string_view name) {
  return name.size() >= 4 && equalFold(name.substr(0, 4), "Sim.");
}

}  // namespace

// Accepts a single equality after WHERE; text left over, such as an AND, makes the query invalid.
// An empty Properties list stands for "*". The class is checked only in runQuery, which has a
// different error code for it.
Result<Query> parseQuery(std::string_view wql) {
  Scanner s{wql};
  Query q;
  auto invalid = [] { return fail(comError(kInvalidQuery)); };
  if (!s.keyword("SELECT")) return invalid();
  if (!s.punct('*')) {
    do {
      std::string name = s.ident();
      if (name.empty()) return invalid();
      q.Properties.push_back(name);
    } while (s.punct(','));
  }
  if (!s.keyword("FROM")) return invalid();
  q.Class = s.ident();
  if (q.Class.empty()) return invalid();
  if (s.keyword("WHERE")) {
    std::string name = s.ident();
    if (name.empty() || !s.punct('=')) return invalid();
    auto value = s.literal();
    if (!value) return invalid();
    q.Where.emplace(name, *value);
  }
  if (!s.atEnd()) return invalid();
  return q;
}

bool knownClass(std::string_view className) {
  return equalFold(className, "Win32_Volume") || equalFold(className, "Win32_ShadowStorage") ||
         equalFold(className, "Win32_ShadowCopy");
}

std::string keyOf(std::string_view className) {
  if (equalFold(className, "Win32_ShadowCopy")) return "ID";
  if (equalFold(className, "Win32_Volume")) return "DeviceID";
  return "Volume";
}

// The rows are copies, so they remain usable after the transaction and changing them does not
// touch the machine.
Result<std::vector<Record>> runQuery(Machine& machine, const Query& query) {
  if (!knownClass(query.Class)) return fail(comError(kInvalidClass));
  bool copies = equalFold(query.Class, "Win32_ShadowCopy");
  std::string key = keyOf(query.Class);
  std::vector<Record> rows;
  for (Record* r : machine.objects(query.Class)) {
    if (copies && hiddenInThisProcess(r->get("ID"))) continue;
    if (machine.absent(*r)) continue;
    if (query.Where) {
      const std::string* v = r->find(query.Where->first);
      // Compared on the full record before fields are picked, so a query can filter by a property
      // it doesn't select. A record without that property doesn't match.
      if (v == nullptr || !equalFold(*v, query.Where->second)) continue;
    }
    Record row{r->Class, {}};
    for (const auto& [name, value] : r->Fields) {
      if (isSimField(name)) continue;
      // The key comes back even when not asked for. A selected property that the record lacks is
      // simply missing from the row.
      bool listed = query.Properties.empty() || equalFold(name, key) ||
                    std::any_of(query.Properties.begin(), query.Properties.end(),
                                [&](const std::string& p) { return equalFold(p, name); });
      if (listed) row.Fields.emplace_back(name, value);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string randomGuid() {
  // Each thread has its own generator, so no lock is needed.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  uint64_t hi = rng(), lo = rng();
  // These bits begin the third and fourth groups printed below: a third group of ABCD becomes
  // 4BCD, and a fourth that starts with FF starts with BF.
  hi = (hi & ~0xF000ULL) | 0x4000ULL;              // version 4
  lo = (lo & ~(0xC0ULL << 56)) | (0x80ULL << 56);  // RFC 4122 variant
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08X-%04X-%04X-%04X-%012llX", static_cast<unsigned>(hi >> 32),
                static_cast<unsigned>((hi >> 16) & 0xFFFF), static_cast<unsigned>(hi & 0xFFFF),
                static_cast<unsigned>(lo >> 48),
                static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFULL));
  return buf;
}

std::string wmiNow() {
  Time now = Time::now();
  CivilTime c = now.civil();
  int minutes = now.offset() / 60;
  char buf[64];
  // The sign is printed apart from the minutes so that they fill three digits: 60 gives "+060" and
  // -300 gives "-300". The fixed widths add up to the 25 characters that ParseCIMTime demands.
  std::snprintf(buf, sizeof buf, "%04lld%02d%02d%02d%02d%02d.%06d%c%03d",
                static_cast<long long>(c.year), c.month, c.day, c.hour, c.minute, c.second,
                static_cast<int>(c.nanos / 1000), minutes < 0 ? '-' : '+',
                minutes < 0 ? -minutes : minutes);
  return buf;
}

// Doubles each backslash, so "\\?\Volume{x}\" is stored as "\\\\?\\Volume{x}\\" in quotes;
// referencedDeviceID reverses this.
std::string volumeReference(std::string_view deviceID) {
  std::string out = "Win32_Volume.DeviceID=\"";
  for (char c : deviceID) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace sim
