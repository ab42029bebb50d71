// What the program reports to the Windows Application log, under the source
// ProductName, for Event Viewer, monitoring agents and event forwarding: failed
// runs, partial failures, install and uninstall, and a recovery. A good run
// after a good one reports nothing. Every function is best effort: when the
// log cannot be reached the command goes on exactly as it would have.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/eventlog.h"
#include "state.h"

namespace events {

// Stable event IDs: errors 1xx, warnings 2xx, information 3xx. The message
// table in res/sorvane-events.mc has one entry for each, "%1".
inline constexpr uint32_t kRunFailed = 100;
inline constexpr uint32_t kInstallFailed = 101;
inline constexpr uint32_t kPruneFailed = 200;
inline constexpr uint32_t kStatusNotWritten = 201;
inline constexpr uint32_t kUninstallIncomplete = 202;
inline constexpr uint32_t kSnapshotsLost = 203;
inline constexpr uint32_t kForecastShort = 204;
inline constexpr uint32_t kAllDeletedAtOnce = 205;
inline constexpr uint32_t kInstalled = 300;
inline constexpr uint32_t kUninstalled = 301;
inline constexpr uint32_t kRecovered = 302;

struct Event {
  uint32_t ID;
  platform::EventType Type;
  std::string_view Meaning;
};
// Every event the program writes, in ID order.
std::span<const Event> table();

// install: the source, with the installed program as its message file.
void registerSource(const std::string& program);

// uninstall: removes the source when it goes out of scope, once the task is
// gone, whatever happened to the snapshots.
class SourceRemoval {
 public:
  SourceRemoval() = default;
  SourceRemoval(const SourceRemoval&) = delete;
  SourceRemoval& operator=(const SourceRemoval&) = delete;
  ~SourceRemoval();
};

void runFailed(const Error& failure);
void pruneFailed(const Error& failure);
void statusNotWritten(const Error& failure);
// A run found `count` of its own snapshots deleted by Windows (or someone
// else) while they were still to be kept. The text names the cause where the
// record's figures show it, the space allowed and how far back the drive's
// own snapshots now reach; the run logs the same text.
std::string snapshotsLostText(int64_t count, const Status& record);
void snapshotsLost(const std::string& text);
// A run found every earlier shadow copy of the drive gone at once, `count` of
// them the program's own: the cause is not the space, and may be malice.
std::string allDeletedText(int64_t count, const std::string& volume);
void allDeletedAtOnce(const std::string& text);
// The space allowed will not hold the snapshots kept (window.h's
// forecastText); the run writes it at most once a day while it holds.
void forecastShort(const std::string& text);
// install's status record could not be written (the same ID as the run's).
void installedWithoutStatus(const Error& failure);
void installed(const Settings& settings);
void uninstalled(size_t deleted, size_t left);
// uninstall -keep-snapshots: the task is gone, the snapshots stay.
void uninstalledKeeping(size_t kept);
// install ended with an error, whatever it was: a failed deployment shows
// where a failed run does.
void installFailed(const Error& failure);
// uninstall removed the task but could delete none of its snapshots.
void snapshotsNotDeleted(const Error& failure);
// A snapshot was made and recorded: reports that snapshots are being taken
// again when the status record before this run tells of a failed attempt
// (an error that is not a pruning one); otherwise nothing.
void snapshotTaken(const Status& previous, const std::string& id, const std::string& volume);

}  // namespace events
