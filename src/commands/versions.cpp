// versions PATH: every distinct version of one file that the drive's shadow
// copies hold, newest first, and the file as it is now.
#include <algorithm>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "commands/file_copies.h"
#include "commands/table.h"
#include "core/format.h"
#include "platform/system.h"
#include "window.h"
#include "wmi.h"

namespace commands {

// The report is built as one string and written at the end, so a failure on the way prints no
// partial table.
Done cmdVersions(const std::vector<std::string>& args) {
  // The empty check must come before args[0][0] is read. A leading '-' counts as a mistyped
  // option, so a file with such a name needs a path in front of it.
  if (args.size() != 1 || args[0].empty() || args[0][0] == '-') {
    return fail(Error("usage: sorvane-snapshots versions PATH"));
  }
  Result<wmi> conn = openWMI();
  if (!conn) return fail(conn.error());
  Result<FileHistory> history = fileHistory(*conn, args[0]);
  if (!history) return fail(history.error());
  const FileHistory& h = *history;
  const Time now = Time::now();
  if (h.Folder) {
    // Gone now, and a folder in the snapshots: say so, and how to get it back.
    return fail(errorf(
        "%s was a folder; versions takes a file. The snapshots that hold it, newest first:%s\n"
        "Restore it with \"sorvane-snapshots restore %s -from ID\"",
        h.Path, foldersHeld(h, now), h.Path));
  }

  std::string out =
      format("Versions of %s in the snapshots of its drive, newest first:\n\n", h.Path);
  if (h.Versions.empty()) {
    out += "(no snapshot holds it)\n";
  } else {
    std::vector<TableRow> rows;
    for (const FileVersion& v : h.Versions) {
      // v.Copies holds indexes into h.Copies, newest first, and must not be empty. With {0, 1, 4},
      // the newest is h.Copies[0], the oldest h.Copies[4], and the cell starts "in 3 snapshots, ".
      const Shadow& newest = h.Copies[v.Copies.front()];
      const Shadow& oldest = h.Copies[v.Copies.back()];
      const std::string count =
          format(v.Copies.size() == 1 ? "in %d snapshot, " : "in %d snapshots, ", v.Copies.size());
      rows.push_back({when(v.LastWrite, now), v.OnlineOnly ? "online-only" : sizeText(v.Size),
                      count + spanText(oldest.Created, newest.Created, now), newest.ID});
    }
    out += table({"Last written", "Size", "Held in", "Newest snapshot"}, rows);
  }
  out += h.Now.Found ? format("\nNow: last written %s, %s.\n", when(h.Now.LastWrite, now),
                              sizeText(h.Now.Size))
                     : std::string("\nNow: deleted.\n");
  // InCopy is counted apart from the versions: of five entries with three Found, the line says
  // that 2 snapshots do not hold the file. At zero the line is left out.
  const size_t without = static_cast<size_t>(
      std::count_if(h.InCopy.begin(), h.InCopy.end(), [](const auto& f) { return !f.Found; }));
  if (without > 0) {
    out += format(without == 1 ? "%d snapshot of the drive does not hold it.\n"
                               : "%d snapshots of the drive do not hold it.\n",
                  without);
  }
  platform::writeOut(out);
  return {};
}

}  // namespace commands
