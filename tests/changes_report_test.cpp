// What `changes` says: summary, busiest folders, entries cut at 200, the
// mass-rewrite warning at the top, and the JSON object.
#include "commands/changes_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.h"
#include "core/words.h"
#include "platform/fs.h"

namespace {

using commands::ChangesReport;

// Both times are fixed, so the expected texts don't depend on the machine's clock. The same kNow
// goes into the report's To and into the calls that render it.
const Time kNow = Time::fromUnix(1'700'000'000, 0, 0);
const Time kSnapshot = kNow.add(-2 * kHour);

// The write time is derived from the size: size 5 means written five minutes before the snapshot.
// An entry whose size differs between two lists therefore differs in its time as well, and one of
// equal size has an equal time. The id is what ties an entry to its counterpart when the path has
// changed.
TreeEntry file(const std::string& path, uint64_t size, uint64_t id) {
  TreeEntry e;
  e.Path = path;
  e.Size = size;
  e.LastWrite = kSnapshot.add(-static_cast<int64_t>(size) * kMinute);
  e.Id = FileId{0, id};
  return e;
}

// The empty snapshot id in To stands for the live folder: the text then says "now" and the JSON
// gives null. Only Diff is filled here, so a test that wants unreadable folders adds them
// afterwards.
ChangesReport reportOf(const std::vector<TreeEntry>& before, const std::vector<TreeEntry>& after) {
  ChangesReport r;
  r.Folder = "C:\\Docs";
  r.From = {"{SNAP}", kSnapshot};
  r.To = {"", kNow};
  r.Result.Diff = compareTrees(before, after);
  return r;
}

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(ChangesReport, SummaryFirstThenBusiestThenEntries) {
  // One entry for each kind of change: id 1 keeps its path and grows from 1 to 5, id 2 goes from
  // sub/b to sub/b2 with size and time unchanged, id 3 has no counterpart afterwards and id 4 has
  // none before.
  ChangesReport r = reportOf({file("a", 1, 1), file("sub/b", 2, 2), file("sub/c", 3, 3)},
                             {file("a", 5, 1), file("sub/b2", 2, 2), file("n", 4, 4)});
  // The unreadable path is relative to the report's folder; the output below is expected to show
  // it joined to that folder.
  r.Result.Unreadable.emplace_back("locked", Error("list C:\\Docs\\locked: access denied"));
  const std::string text = commands::changesText(r, false, kNow);
  const std::string summary = "1 changed, 1 added, 1 deleted, 1 moved in C:\\Docs between " +
                              when(kSnapshot, kNow) + " and now\n";
  // Searching backwards from position 0 can match only at the start, so this demands that the text
  // begins with the summary.
  EXPECT_EQ(text.rfind(summary, 0), 0u) << text;
  const std::string sep(1, platform::pathSeparator());
  // Each folder counts the entries directly in it: a and n make two at the top, the move to b2 and
  // the deleted c make two in sub. The top folder's count does not include those in sub.
  EXPECT_NE(text.find("Most changes:\n  2  C:\\Docs\n  2  C:\\Docs" + sep + "sub\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("moved from sub" + sep + "b"), std::string::npos) << text;
  EXPECT_NE(text.find(sizeText(1) + " -> " + sizeText(5)), std::string::npos) << text;
  EXPECT_NE(text.find("Could not be read (1):\n  C:\\Docs" + sep +
                      "locked: list C:\\Docs\\locked: access denied\n"),
            std::string::npos)
      << text;
  // Four entries are below the limit, so the hint about -all must not appear.
  EXPECT_EQ(text.find("-all"), std::string::npos);
}

TEST(ChangesReport, EntriesCutAt200UnlessAll) {
  std::vector<TreeEntry> after;
  // One file more than the limit is the smallest case that cuts. Every file gets its own id, and
  // the list before is empty, so all of them count as added.
  for (uint64_t i = 0; i < commands::kChangesShown + 1; ++i) {
    after.push_back(file("f" + std::to_string(i), 1, i + 1));
  }
  const ChangesReport r = reportOf({}, after);
  const std::string cut = commands::changesText(r, false, kNow);
  // The newline in the pattern ties the match to the start of a line, so the count of added files
  // in the summary is not taken for an entry.
  EXPECT_EQ(count(cut, "\nadded "), commands::kChangesShown);
  EXPECT_NE(cut.find("... and 1 more: -all lists them all\n"), std::string::npos);
  const std::string all = commands::changesText(r, true, kNow);
  EXPECT_EQ(count(all, "\nadded "), commands::kChangesShown + 1);
  EXPECT_EQ(all.find("-all"), std::string::npos);
  // JSON is never cut.
  EXPECT_EQ(count(commands::changesJson(r, kNow), "\"change\":\"added\""),
            commands::kChangesShown + 1);
}

TEST(ChangesReport, MassRewriteSaidOnceAtTheTopAndInJson) {
  std::vector<TreeEntry> before, after;
  for (uint64_t i = 0; i < 20; ++i) {
    before.push_back(file("d/doc" + std::to_string(i), 9, i + 1));
    // The first ten files keep their id and gain ".locked", for example d/doc0 becomes
    // d/doc0.locked. The other ten reuse the path just pushed to before, so that push has to come
    // first; they are unchanged.
    after.push_back(
        file(i < 10 ? "d/doc" + std::to_string(i) + ".locked" : before.back().Path, 9, i + 1));
  }
  const ChangesReport r = reportOf(before, after);
  // The expected warning is built by the same function, with the ten renamed files as its count,
  // so this test checks where the warning stands and not its wording.
  const std::string warning =
      massRewriteWarning({".locked", 10}, when(kSnapshot, kNow), "now", "C:\\Docs");
  const std::string text = commands::changesText(r, false, kNow);
  EXPECT_EQ(text.rfind(warning + "\n\n", 0), 0u) << text;
  EXPECT_EQ(count(text, "extension .locked"), 1u);
  // The warning contains the backslash of C:\Docs, so it must be escaped before it can be looked
  // for in JSON.
  EXPECT_NE(commands::changesJson(r, kNow).find("\"warning\":" + jsonQuoted(warning)),
            std::string::npos);
  // Comparing a list with itself gives no changes; the key is still present, with null.
  EXPECT_NE(commands::changesJson(reportOf(before, before), kNow).find("\"warning\":null"),
            std::string::npos);
}

TEST(ChangesReport, JsonObject) {
  // Id 1 is gone, id 2 has a new path and id 3 is new, which gives the counts 0, 1, 1, 1 below.
  const ChangesReport r =
      reportOf({file("a", 1, 1), file("b", 2, 2)}, {file("b2", 2, 2), file("n", 3, 3)});
  const std::string json = commands::changesJson(r, kNow);
  // A backslash separator appears doubled inside a JSON string; a slash appears as it is.
  const std::string sep = platform::pathSeparator() == '\\' ? "\\\\" : "/";
  // Comparing the whole beginning as one string pins the order of the keys as well as their
  // values.
  EXPECT_EQ(json.rfind("{\"schema\":1,\"folder\":\"C:\\\\Docs\",\"from\":{\"snapshot\":\"{SNAP}\","
                       "\"time\":\"" +
                           kSnapshot.local().rfc3339() +
                           "\"},\"to\":{\"snapshot\":null,"
                           "\"time\":\"" +
                           kNow.local().rfc3339() +
                           "\"},\"counts\":{\"changed\":0,\"added\":1,"
                           "\"deleted\":1,\"moved\":1},\"warning\":null,\"entries\":[",
                       0),
            0u)
      << json;
  // A deleted entry is reported at the path it had, and the fields for its state afterwards are
  // null rather than left out.
  EXPECT_NE(json.find("{\"change\":\"deleted\",\"path\":\"C:\\\\Docs" + sep +
                      "a\",\"old_path\":null,\"folder\":false,\"size_before\":1,"
                      "\"size_after\":null,\"written_before\":\"" +
                      file("a", 1, 1).LastWrite.local().rfc3339() + "\",\"written_after\":null}"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("\"change\":\"moved\",\"path\":\"C:\\\\Docs" + sep +
                      "b2\",\"old_path\":\"C:\\\\Docs" + sep + "b\""),
            std::string::npos)
      << json;
  // With nothing unreadable the array is empty but present, and no newline follows the closing
  // brace.
  EXPECT_TRUE(json.ends_with("],\"unreadable\":[]}")) << json;
}

}  // namespace
