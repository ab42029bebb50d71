#include "commands/changes_report.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "commands/shared.h"
#include "commands/table.h"
#include "core/format.h"
#include "core/json.h"
#include "core/words.h"
#include "platform/fs.h"

namespace commands {

namespace {

const char* kindWord(ChangeKind kind) {
  switch (kind) {
    case ChangeKind::Changed:
      return "changed";
    case ChangeKind::Added:
      return "added";
    case ChangeKind::Deleted:
      return "deleted";
    case ChangeKind::Moved:
      return "moved";
  }
  return "changed";
}

// A path of the comparison ('/'-joined, relative) with the platform's separator.
std::string shownRelative(const std::string& path) {
  std::string out = path;
  std::replace(out.begin(), out.end(), '/', platform::pathSeparator());
  return out;
}

std::string sideText(const ChangesSide& side, Time now) {
  return side.SnapshotId.empty() ? "now" : when(side.At, now);
}

std::optional<std::string> warningOf(const ChangesReport& report, Time now) {
  const std::optional<MassRewrite> hint = massRewriteHint(report.Result.Diff);
  if (!hint) return std::nullopt;
  return massRewriteWarning(*hint, sideText(report.From, now), sideText(report.To, now),
                            report.Folder);
}

// "10 KB", or "10 KB -> 12 KB" where both sides are there and differ.
std::string sizes(const TreeChange& c) {
  if (c.Folder) return "folder";
  if (c.Kind == ChangeKind::Added) return sizeText(c.SizeAfter);
  if (c.Kind == ChangeKind::Deleted || c.SizeBefore == c.SizeAfter) return sizeText(c.SizeBefore);
  return sizeText(c.SizeBefore) + " -> " + sizeText(c.SizeAfter);
}

std::string times(const TreeChange& c, Time now) {
  if (c.Folder) return "";
  if (c.Kind == ChangeKind::Added) return when(c.WrittenAfter, now);
  if (c.Kind == ChangeKind::Deleted || c.WrittenBefore == c.WrittenAfter) {
    return when(c.WrittenBefore, now);
  }
  return when(c.WrittenBefore, now) + " -> " + when(c.WrittenAfter, now);
}

}  // namespace

std::string changesSummary(const ChangesReport& report, Time now) {
  const ChangeCounts& n = report.Result.Diff.Counts;
  return format("%s changed, %s added, %s deleted, %s moved in %s between %s and %s",
                countText(n.Changed), countText(n.Added), countText(n.Deleted), countText(n.Moved),
                report.Folder, sideText(report.From, now), sideText(report.To, now));
}

std::string changesText(const ChangesReport& report, bool all, Time now) {
  const TreeDiff& diff = report.Result.Diff;
  std::string out;
  if (std::optional<std::string> warning = warningOf(report, now)) out += *warning + "\n\n";
  out += changesSummary(report, now) + "\n";
  if (!diff.Busiest.empty()) {
    out += "\nMost changes:\n";
    for (const BusyFolder& f : diff.Busiest) {
      out += format("  %s  %s\n", countText(f.Changes), pathBelow(report.Folder, f.Path));
    }
  }
  if (!diff.Entries.empty()) {
    std::vector<TableRow> rows;
    const size_t shown = all ? diff.Entries.size() : std::min(diff.Entries.size(), kChangesShown);
    for (size_t i = 0; i < shown; ++i) {
      const TreeChange& c = diff.Entries[i];
      const std::string what =
          c.OldPath.empty() ? kindWord(c.Kind)
                            : (c.Kind == ChangeKind::Moved ? "moved from " : "changed, was ") +
                                  shownRelative(c.OldPath);
      rows.push_back({what, shownRelative(c.Path), sizes(c), times(c, now)});
    }
    out += "\n" + table({"What", "Path", "Size", "Last written"}, rows);
    if (shown < diff.Entries.size()) {
      out +=
          format("... and %s more: -all lists them all\n", countText(diff.Entries.size() - shown));
    }
  }
  if (!report.Result.Unreadable.empty()) {
    out += format("\nCould not be read (%s):\n", countText(report.Result.Unreadable.size()));
    for (const auto& [path, why] : report.Result.Unreadable) {
      out += format("  %s: %v\n", pathBelow(report.Folder, path), why);
    }
  }
  return out;
}

std::string changesJson(const ChangesReport& report, Time now) {
  const TreeDiff& diff = report.Result.Diff;
  JsonWriter w;
  auto side = [&](const char* name, const ChangesSide& s) {
    w.key(name).beginObject().key("snapshot");
    if (s.SnapshotId.empty()) {
      w.null();
    } else {
      w.string(s.SnapshotId);
    }
    w.key("time").string(s.At.local().rfc3339()).endObject();
  };
  // On the local clock, as the snapshots' times are.
  auto time = [&](bool there, Time t) {
    if (there) {
      w.string(t.local().rfc3339());
    } else {
      w.null();
    }
  };
  w.beginObject().key("schema").number(int64_t{1}).key("folder").string(report.Folder);
  side("from", report.From);
  side("to", report.To);
  w.key("counts")
      .beginObject()
      .key("changed")
      .number(diff.Counts.Changed)
      .key("added")
      .number(diff.Counts.Added)
      .key("deleted")
      .number(diff.Counts.Deleted)
      .key("moved")
      .number(diff.Counts.Moved)
      .endObject();
  w.key("warning");
  if (std::optional<std::string> warning = warningOf(report, now)) {
    w.string(*warning);
  } else {
    w.null();
  }
  w.key("entries").beginArray();
  for (const TreeChange& c : diff.Entries) {
    const bool before = c.Kind != ChangeKind::Added, after = c.Kind != ChangeKind::Deleted;
    w.beginObject().key("change").string(kindWord(c.Kind));
    w.key("path").string(pathBelow(report.Folder, c.Path)).key("old_path");
    if (c.OldPath.empty()) {
      w.null();
    } else {
      w.string(pathBelow(report.Folder, c.OldPath));
    }
    w.key("folder").boolean(c.Folder);
    w.key("size_before");
    before ? w.number(c.SizeBefore) : w.null();
    w.key("size_after");
    after ? w.number(c.SizeAfter) : w.null();
    w.key("written_before");
    time(before, c.WrittenBefore);
    w.key("written_after");
    time(after, c.WrittenAfter);
    w.endObject();
  }
  w.endArray().key("unreadable").beginArray();
  for (const auto& [path, why] : report.Result.Unreadable) {
    w.beginObject()
        .key("path")
        .string(pathBelow(report.Folder, path))
        .key("error")
        .string(why.message())
        .endObject();
  }
  w.endArray().endObject();
  return w.text();
}

}  // namespace commands
