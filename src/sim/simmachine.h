// The simulated Windows machine: volumes, shadow storage and shadow copies kept
// in "machine.txt" in the stand-in folder, plus injected faults. The automation
// layer of the native build answers WMI calls from it, and so does the tests'
// in-process COM server on Windows.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace sim {

// HRESULTs the simulation raises.
inline constexpr uint32_t kGenericFailure = 0x80041001;
inline constexpr uint32_t kNotFound = 0x80041002;
inline constexpr uint32_t kInvalidClass = 0x80041010;
inline constexpr uint32_t kInvalidQuery = 0x80041017;
inline constexpr uint32_t kInvalidParameter = 0x80041008;
inline constexpr uint32_t kNotSupported = 0x8004100C;
inline constexpr uint32_t kMemberNotFound = 0x80020003;
inline constexpr uint32_t kUnknownName = 0x80020006;
inline constexpr uint32_t kTypeMismatch = 0x80020005;
inline constexpr uint32_t kClassString = 0x800401F3;

// The error of a failed call: the code's short text (or `text` in its place,
// as a translated Windows words it), then " (description)" when there is one,
// as Windows shows WMI's exception description. It carries the code.
Error comError(uint32_t hresult, std::string_view description = {}, std::string_view text = {});

inline constexpr uint64_t kDefaultCopySize = 268435456;
inline constexpr int kMaxCopiesPerVolume = 64;

// "<ProgramData>/Simulated Windows" and the machine file in it; without
// ProgramData the root is /var/lib, or C:\ProgramData on Windows.
std::string folder();
std::string machinePath();

// One object line: a class name and its fields in file order. Field names
// compare without regard to case, as WMI property names do.
struct Record {
  std::string Class;
  std::vector<std::pair<std::string, std::string>> Fields;

  const std::string* find(std::string_view name) const;
  std::string get(std::string_view name) const;
  void set(std::string_view name, std::string value);
};

struct FailRule {
  std::string Call;
  std::string Arg;
  int64_t Skip = 0;
  int64_t Count = -1;  // -1: every call after the skipped ones
  uint32_t HResult = kGenericFailure;
  std::string Description;
  std::string Text;      // replaces the code's short text when set
  std::string Identity;  // the line text plus its ordinal, for per-process counts
};

class Machine {
 public:
  // Object lines become records; comments, blank lines, Fail lines and
  // anything unreadable are kept as they are for the write-back.
  static Machine parse(std::string_view text);
  // One volume C: (500 GiB, 200 GiB free), no storage, no shadow copies.
  static Machine standard();
  std::string render() const;

  std::vector<Record*> objects(std::string_view className);
  std::vector<FailRule> failRules() const;
  Record& add(Record record);
  void remove(const Record* record);

  // The injected failure for this call, if a Fail line makes it fail now.
  // Counts the call against every matching rule up to the one that fires.
  std::optional<Error> injected(std::string_view call, const std::vector<std::string>& textArgs);
  // The same, giving the Fail line's rule, for a face that reports the code.
  std::optional<FailRule> firing(std::string_view call, const std::vector<std::string>& textArgs);

  // Whether a record is out of sight because its volume has Sim.Absent=1 (a
  // disk not connected now): the volume itself, its shadow copies and the
  // storage row that names it as Volume or DiffVolume.
  bool absent(const Record& record);
  // The present Win32_Volume whose drive root ("C:\") or DeviceID is `name`.
  Record* volumeByRoot(std::string_view name);
  Record* storageOf(const Record& volume);
  // The volume's shadow copies, oldest first.
  std::vector<Record*> copiesOf(const Record& volume);
  // Removes a shadow copy and gives its space back to its volume's storage.
  void removeCopy(const Record* copy);
  // Removes the volume's oldest copies while its storage exceeds its maximum
  // with `extra` more bytes in use.
  void trimToMax(const Record& volume, uint64_t extra);

  // Win32_ShadowCopy.Create: the return value, and the new ID on success.
  // `changed` is set when the machine changed even though nothing was made.
  int32_t createCopy(std::string_view volumeName, std::string& shadowID, bool& changed);

 private:
  struct Line {
    std::string Raw;  // kept verbatim when there is no record
    std::optional<Record> Object;
  };
  std::list<Line> lines_;  // stable addresses: records are handed out by pointer
};

// Runs `op` on the machine under the machine lock (on the file machine.lock);
// loads machine.txt (writing the default machine when it is missing) and
// writes it back by write-then-rename when `op` sets `changed`.
Done transact(const std::function<Done(Machine& machine, bool& changed)>& op);

// Shadow copy IDs that this process created on a volume with
// Sim.HideNewCopies=1; its Win32_ShadowCopy queries leave them out.
bool hiddenInThisProcess(std::string_view id);

// Forgets the fault counts and hidden copies of this process, so that each
// test starts as a fresh process would.
void resetProcessState();

// A parsed WQL query of the forms the program sends.
struct Query {
  std::string Class;
  std::vector<std::string> Properties;  // empty: every property
  std::optional<std::pair<std::string, std::string>> Where;
};
Result<Query> parseQuery(std::string_view wql);
// The rows of a query; an unknown class fails with kInvalidClass.
Result<std::vector<Record>> runQuery(Machine& machine, const Query& query);

bool knownClass(std::string_view className);
// The name of the key property of a class ("ID" for Win32_ShadowCopy).
std::string keyOf(std::string_view className);
std::string randomGuid();
// Now at the local offset as WMI datetime text: yyyymmddHHMMSS.mmmmmmsUUU.
std::string wmiNow();
// The reference text a storage row gives for a volume:
// Win32_Volume.DeviceID="\\\\?\\Volume{...}\\".
std::string volumeReference(std::string_view deviceID);
// The tab-separated fields of one line of machine.txt (or of a stand-in
// tool's file), empty ones included.
std::vector<std::string_view> splitTabs(std::string_view line);

// Live handles of the simulated automation layer, for leak checks in tests,
// and this thread's balance of initThread/uninitThread.
int liveObjects();
int liveValues();
int threadInitDepth();

}  // namespace sim
