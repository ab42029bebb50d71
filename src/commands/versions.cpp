// versions PATH: every distinct version of one file that the drive's shadow
// copies hold, newest first, and the file as it is now.
#include <algorithm>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "commands/file_copies.h"
#include "core/format.h"
#include "platform/system.h"
#include "window.h"
#include "wmi.h"

namespace commands {

namespace {

std::string padded(const std::string& text, size_t width) {
  return text.size() >= width ? text + " " : text + std::string(width - text.size(), ' ');
}

}  // namespace

Done cmdVersions(const std::vector<std::string>& args) {
  if (args.size() != 1 || args[0].empty() || args[0][0] == '-') {
    return fail(Error("usage: sorvane-snapshots versions PATH"));
  }
  Result<wmi> conn = openWMI();
  if (!conn) return fail(conn.error());
  Result<FileHistory> history = fileHistory(*conn, args[0]);
  if (!history) return fail(history.error());
  const FileHistory& h = *history;
  const Time now = Time::now();

  std::string out =
      format("Versions of %s in the snapshots of its drive, newest first:\n\n", h.Path);
  if (h.Versions.empty()) {
    out += "(no snapshot holds it)\n";
  } else {
    struct Row {
      std::string written, size, span, id;
    };
    std::vector<Row> rows;
    for (const FileVersion& v : h.Versions) {
      const Shadow& newest = h.Copies[v.Copies.front()];
      const Shadow& oldest = h.Copies[v.Copies.back()];
      const std::string count =
          format(v.Copies.size() == 1 ? "in %d snapshot, " : "in %d snapshots, ", v.Copies.size());
      rows.push_back({when(v.LastWrite, now), v.OnlineOnly ? "online-only" : sizeText(v.Size),
                      count + spanText(oldest.Created, newest.Created, now), newest.ID});
    }
    Row head{"Last written", "Size", "Held in", "Newest snapshot"};
    size_t w1 = head.written.size(), w2 = head.size.size(), w3 = head.span.size();
    for (const Row& r : rows) {
      w1 = std::max(w1, r.written.size());
      w2 = std::max(w2, r.size.size());
      w3 = std::max(w3, r.span.size());
    }
    rows.insert(rows.begin(), head);
    for (const Row& r : rows) {
      out +=
          padded(r.written, w1 + 2) + padded(r.size, w2 + 2) + padded(r.span, w3 + 2) + r.id + "\n";
    }
  }
  out += h.Now.Found ? format("\nNow: last written %s, %s.\n", when(h.Now.LastWrite, now),
                              sizeText(h.Now.Size))
                     : std::string("\nNow: deleted.\n");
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
