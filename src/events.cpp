#include "events.h"

#include "core/format.h"
#include "core/text.h"
#include "window.h"

namespace events {

namespace {

using platform::EventType;

constexpr Event kTable[] = {
    {kRunFailed, EventType::Error, "an hourly run failed; no snapshot was recorded"},
    {kInstallFailed, EventType::Error, "install failed"},
    {kPruneFailed, EventType::Warning, "the hourly snapshot was taken, pruning failed"},
    {kStatusNotWritten, EventType::Warning, "a snapshot was taken, status.txt not written"},
    {kUninstallIncomplete, EventType::Warning, "uninstalled, some snapshots left"},
    {kSnapshotsLost, EventType::Warning, "Windows deleted snapshots that were still to be kept"},
    {kForecastShort, EventType::Warning, "the space allowed will not hold the snapshots kept"},
    {kAllDeletedAtOnce, EventType::Warning, "every shadow copy of the drive was deleted at once"},
    {kInstalled, EventType::Information, "installed"},
    {kUninstalled, EventType::Information, "uninstalled"},
    {kRecovered, EventType::Information, "snapshots are being taken again"},
};

void report(uint32_t id, const std::string& text) {
  for (const Event& e : kTable) {
    if (e.ID == id) {
      (void)platform::writeEvent(std::string(ProductName), e.Type, id, text);
      return;
    }
  }
}

}  // namespace

std::span<const Event> table() {
  return kTable;
}

void registerSource(const std::string& program) {
  (void)platform::addEventSource(std::string(ProductName), program);
}

SourceRemoval::~SourceRemoval() {
  (void)platform::removeEventSource(std::string(ProductName));
}

void runFailed(const Error& failure) {
  report(kRunFailed, format("The hourly run failed: %v", failure));
}

void pruneFailed(const Error& failure) {
  report(kPruneFailed,
         format("The hourly snapshot was taken, but older ones could not be pruned: %v", failure));
}

void statusNotWritten(const Error& failure) {
  report(kStatusNotWritten,
         format("The hourly snapshot was taken, but status.txt could not be written: %v", failure));
}

std::string snapshotsLostText(int64_t count, const Status& record) {
  const LossWording w = lossWording(record);
  std::string text =
      format("%s deleted %s of drive %s that %s still to be kept%s", w.who, snapshotCount(count),
             record.Volume, count == 1 ? "was" : "were", w.cause);
  if (!record.Oldest.isZero()) {
    text += ": the snapshots left now reach back only to " + stampText(record.Oldest.local());
  }
  text += ".";
  if (!w.namesSpace && record.Max > 0) {
    text += format(" The space allowed is %s.", formatGB(record.Max));
  }
  return text + w.advice;
}

void snapshotsLost(const std::string& text) {
  report(kSnapshotsLost, text);
}

std::string allDeletedText(int64_t count, const std::string& volume) {
  return format("%s %d of them %s the program's own, still to be kept. %s", lostAllSentence(volume),
                count, count == 1 ? "was" : "were", lostAllAdvice());
}

void allDeletedAtOnce(const std::string& text) {
  report(kAllDeletedAtOnce, text);
}

void forecastShort(const std::string& text) {
  report(kForecastShort, text);
}

void installedWithoutStatus(const Error& failure) {
  report(kStatusNotWritten, format("Installed, but status.txt could not be written: %v", failure));
}

void installed(const Settings& settings) {
  if (settings.Drives.size() == 1) {
    const ProtectedDrive& d = settings.Drives.front();
    report(kInstalled,
           format("Installed %s %s: drive %s gets a snapshot every hour, keeping %d h + %d daily; "
                  "its shadow storage may use up to %s.",
                  ProductName, ProductVersion, d.Volume, settings.KeepHours, settings.KeepDays,
                  formatGB(d.MaxSpace)));
    return;
  }
  std::string drives;
  for (const ProtectedDrive& d : settings.Drives) {
    drives += format("%s%s (shadow storage up to %s)", drives.empty() ? "" : ", ", d.Volume,
                     formatGB(d.MaxSpace));
  }
  report(kInstalled,
         format("Installed %s %s: drives %s each get a snapshot every hour, keeping "
                "%d h + %d daily.",
                ProductName, ProductVersion, drives, settings.KeepHours, settings.KeepDays));
}

void uninstalled(size_t deleted, size_t left) {
  if (left == 0) {
    report(kUninstalled,
           format("Uninstalled %s: the hourly task is removed, %d snapshots deleted, 0 left.",
                  ProductName, deleted));
    return;
  }
  report(kUninstallIncomplete,
         format("Uninstalled %s, but not all of its snapshots: the hourly task is removed, %d "
                "snapshots deleted, %d left. Run uninstall again to retry them.",
                ProductName, deleted, left));
}

void uninstalledKeeping(size_t kept) {
  report(kUninstalled,
         format("Uninstalled %s: the hourly task is removed, %d snapshots kept with their list "
                "for the next install to take over.",
                ProductName, kept));
}

void installFailed(const Error& failure) {
  report(kInstallFailed,
         format("Installing %s %s failed: %v", ProductName, ProductVersion, failure));
}

void snapshotsNotDeleted(const Error& failure) {
  report(kUninstallIncomplete,
         format("Uninstalled %s, but none of its snapshots were deleted: the hourly task is "
                "removed; %v",
                ProductName, failure));
}

void snapshotTaken(const Status& previous, const std::string& id, const std::string& volume) {
  // A run that made its snapshot records no error or a pruning one; any other
  // error is a failed attempt. (Times are kept in whole seconds, so a failure
  // soon after a good run may carry the same time.)
  if (previous.LastError.empty() || previous.LastError.starts_with("prune: ")) return;
  report(kRecovered, format("Snapshots are being taken again: created %s on %s. The last failure "
                            "was: %s",
                            id, volume, previous.LastError));
}

}  // namespace events
