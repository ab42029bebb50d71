// File operations, one implementation per platform. Paths are UTF-8; errors
// carry the platform's message naming the operation and the path, with
// Error::Cause::NotExist when the file or a parent directory is missing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/retry.h"

namespace platform {

// What the program keeps at a path of its data or program folder.
enum class Keep {
  Folder,       // the data folder itself: users may open neither it nor what it holds
  OpenFolder,   // the program folder: users may list it and read what it holds
  SharedFile,   // a file every user may read (status.txt, log.txt)
  PrivateFile,  // a file only SYSTEM and Administrators may open
};

// Windows: an open that finds the file held without read sharing (a scanner, or
// another process that opened it with no sharing) is retried with `pause`.
Result<std::string> readFile(const std::string& path, const Pause& pause = sleepPause);
// Creates or truncates `path` (an ordinary, writable file) and writes `data`.
Done writeFile(const std::string& path, std::string_view data);
// Creates `path` afresh and writes `data`, flushed to disk: a leftover file of
// that name is removed first and the new one created exclusively (CREATE_NEW,
// O_EXCL), so no earlier owner or access list carries over. `executable`: mode
// 0755 where files have permission bits, on Windows the list the folder passes
// on; else a private file (Keep::PrivateFile: 0600, or the administrators'
// protected list from the first instant).
Done writeFreshFile(const std::string& path, std::string_view data, bool executable = false);
// Writes `data` to a fresh `path` + ".tmp", flushes it to disk, then renames it
// over `path` durably: a power cut leaves the old or the new file, never a torn
// one. A failed write leaves `path` untouched; a failed rename leaves the
// ".tmp". On Windows the rename keeps a reader of `path` from making it fail
// (POSIX semantics where the system has them) and waits out a file that is
// busy, with `pause` between attempts. The ".tmp" gets the access list its
// folder passes on.
Done replaceFile(const std::string& path, std::string_view data, const Pause& pause = sleepPause);
// The same, with the ".tmp" created with the owner and list of `keep` (a
// SharedFile or PrivateFile, see protectPath; mode 0644 or 0600), which the
// file keeps through the rename.
Done replaceFile(const std::string& path, std::string_view data, Keep keep,
                 const Pause& pause = sleepPause);
// Appends `record` with a single write at the end of the file, creating it
// with the owner and list of `created` (a SharedFile or PrivateFile; mode
// 0644 or 0600). Windows: an open that finds the file busy is retried with
// `pause`.
Done appendFile(const std::string& path, std::string_view record, Keep created,
                const Pause& pause = sleepPause);
Result<uint64_t> fileSize(const std::string& path);
// Creates the directory and any missing parents; an existing one is fine.
Done makeDirs(const std::string& path);
Done removeFile(const std::string& path);
// Removes an empty directory.
Done removeDir(const std::string& path);
bool isDirectory(const std::string& path);

// Creates one directory (its parent must exist) that from the first instant
// only SYSTEM and Administrators may change: on Windows owner Administrators
// and a protected access list of SYSTEM full and Administrators full, passed on
// to files and folders inside; for Keep::Folder nothing for Users (no user can
// open, hold or oplock the folder or anything in it), for Keep::OpenFolder
// Users read and execute on the folder and what it holds, as on any folder in
// Program Files. Elsewhere mode 0700 or 0755, and the caller (root) as owner. An existing directory
// is not an error here: ask `ownerOf` whether it can be trusted.
Done makeProtectedDir(const std::string& path, Keep folder = Keep::Folder);

// Gives what stands at `path` to the administrators alone, on a handle that
// does not follow a link there: owner Administrators and a protected access
// list that replaces every entry it had (Folder, OpenFolder: that of
// makeProtectedDir; SharedFile: SYSTEM and Administrators full, Users read and
// execute; PrivateFile: SYSTEM and Administrators only). Elsewhere owner root
// and mode 0700 (0755 for OpenFolder), 0644 or 0600. On Windows a folder's list
// is passed on to what it holds (SetSecurityInfo propagates): call cleanFolder
// first. A file's name held by a link (symbolic, junction or a second hard
// link) or by anything but a plain file or folder is removed instead: the program never makes one,
// and changing it would change what it leads to. A folder where a file belongs is left alone for
// the file's reader or writer to report. A missing path is no error; anything but a folder for a
// folder kind is one.
Done protectPath(const std::string& path, Keep what);

// What a folder's cleaning leaves for the caller to refuse.
struct Cleaned {
  // Folders under the program's own names that are not empty.
  std::vector<std::string> fullFolders;
  // A stranger's entry (see Strangers::Delete) that could not be deleted:
  // another process holds it open or has an opportunistic lock on it.
  struct Stuck {
    std::string path;
    std::string owner;
    Error why;
  };
  std::optional<Stuck> stuck;
};

// Whether cleanFolder deletes what neither SYSTEM nor Administrators own
// (natively root): its content was written by someone else, so it is never
// adopted. A folder of theirs goes with all it holds; links are not followed.
// On Windows nothing waits for another process's oplock: an entry that would
// make it wait, or that is held open without sharing, is left as `stuck`.
enum class Strangers { Keep, Delete };

// Readies a folder of the program's that is already there for the steps that
// pass an access list on to what it holds (protectPath of the folder, icacls),
// which would otherwise also rewrite what a link in it leads to, and the list
// that a second name of a file shares with the file's other names. First the
// folder itself gets owner Administrators and the list of `folder` (Keep::Folder
// or Keep::OpenFolder) on its handle, passed on to nothing inside
// (SetKernelObjectSecurity; natively root and 0700 or 0755), so that from then on nobody else can
// add to it. Then, listing it through that handle and never following a link, removes every
// symbolic link and junction (any reparse point) and every file with more than one name, in it and
// in each folder below it (each given the same owner and list first), each stranger's entry when
// `strangers` says so, and each empty folder directly in it whose name `isOwnName` accepts.
Result<Cleaned> cleanFolder(const std::string& path,
                            const std::function<bool(std::string_view name)>& isOwnName,
                            Keep folder = Keep::Folder, Strangers strangers = Strangers::Keep);

// The names in a folder, without "." and "..".
Result<std::vector<std::string>> folderEntries(const std::string& dir);

inline bool isFolderKind(Keep what) {
  return what == Keep::Folder || what == Keep::OpenFolder;
}

// Who controls what stands at a path, without following a link there.
struct PathOwner {
  enum class Kind { Directory, Link, Other };
  Kind kind = Kind::Other;  // Link: a symbolic link or, on Windows, any reparse point (junction)
  // Windows: owned by SYSTEM, by Administrators, or by the owner of the parent
  // folder (who can replace anything in it anyway). Elsewhere: owned by root.
  bool trusted = false;
  std::string owner;  // the account name where it can be looked up, else the SID or uid
};
Result<PathOwner> ownerOf(const std::string& path);

// Path joining in the platform's canonical form ("\" on Windows, "/" here).
char pathSeparator();

}  // namespace platform
