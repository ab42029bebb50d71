// find PATTERN [-in FOLDER] [-thorough]: where files and folders of a name
// are in the drive's snapshots.
#include "commands/commands.h"

namespace commands {

Done cmdFind(const std::vector<std::string>&) { return fail(Error("find: not built yet")); }

}  // namespace commands
