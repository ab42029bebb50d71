// The decisions a restore makes about each entry it reads from a shadow copy
// and about the place it writes to, apart from the calls that carry them out,
// so that both builds test them. The bits are Windows' own values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

namespace attr {
inline constexpr uint32_t kReadOnly = 0x1;
inline constexpr uint32_t kHidden = 0x2;
inline constexpr uint32_t kSystem = 0x4;
inline constexpr uint32_t kDirectory = 0x10;
inline constexpr uint32_t kReparsePoint = 0x400;
inline constexpr uint32_t kOffline = 0x1000;
inline constexpr uint32_t kEncrypted = 0x4000;
inline constexpr uint32_t kRecallOnOpen = 0x40000;
inline constexpr uint32_t kRecallOnDataAccess = 0x400000;
}  // namespace attr

// Reparse tags a restore tells apart.
namespace tag {
inline constexpr uint32_t kMountPoint = 0xA0000003;
inline constexpr uint32_t kSymlink = 0xA000000C;
inline constexpr uint32_t kDedup = 0x80000013;
inline constexpr uint32_t kWof = 0x80000017;    // compact /EXE, CompactOS
inline constexpr uint32_t kCloud = 0x9000001A;  // and its variants 0x9000101A…0x9000F01A
}  // namespace tag

// A link, junction or mount point: a name that stands for another.
bool isNameSurrogate(uint32_t reparseTag);
// A cloud sync client's placeholder (OneDrive and others).
bool isCloudTag(uint32_t reparseTag);

// How an entry of a copy is read.
enum class SourceOpen {
  Plain,       // no reparse point
  AsIs,        // the reparse point itself holds what is there (a cloud file whose data is local)
  Through,     // opened through its reparse point, so that its filter gives the data
               // (deduplicated and compressed files)
  Link,        // never followed: it may lead back to the live drive
  OnlineOnly,  // a cloud file or folder whose data was not on the drive
};
SourceOpen howToOpen(uint32_t attributes, uint32_t reparseTag);

// Who may open a restored file or folder, from the source's access list.
struct SourceAccess {
  bool hasDacl = false;
  bool protectedDacl = false;    // SE_DACL_PROTECTED: made private on purpose
  uint32_t explicitEntries = 0;  // entries of its own, not inherited
};
enum class AccessKept {
  Inherit,    // nothing of its own: it takes what the target folder passes on
  Protected,  // its whole list, protected, given in its create
  Explicit,   // its own entries, given in its create; the folder adds what it passes on
  Lost,       // it had its own list, and the target keeps none (FAT, exFAT)
};
AccessKept accessFor(const SourceAccess& source, bool targetKeepsAcls);

// What the target drive needs left free: on the drive whose shadow storage
// the restore writes into, what install asks for besides the data.
inline constexpr uint64_t kKeepFreeForSnapshots = uint64_t{4} << 30;
uint64_t roomNeeded(uint64_t bytes, bool snapshotsDrive);

// Whether a name can be made as a restored file or folder: one name, and no
// stream of another ("a.txt:s").
bool isPlainName(std::string_view name);

}  // namespace platform
