#include "platform/restore_rules.h"

namespace platform {

bool isNameSurrogate(uint32_t reparseTag) {
  return (reparseTag & 0x20000000) != 0;
}

bool isCloudTag(uint32_t reparseTag) {
  return (reparseTag & 0xFFFF0FFF) == tag::kCloud;
}

SourceOpen howToOpen(uint32_t attributes, uint32_t reparseTag) {
  const bool reparse = (attributes & attr::kReparsePoint) != 0;
  const bool folder = (attributes & attr::kDirectory) != 0;
  if (reparse && isNameSurrogate(reparseTag)) return SourceOpen::Link;
  // A folder's contents are online-only when it recalls them on open; a file
  // also when its data is offline.
  const uint32_t recall = attr::kRecallOnOpen | attr::kRecallOnDataAccess;
  if ((attributes & (folder ? recall : recall | attr::kOffline)) != 0) {
    return SourceOpen::OnlineOnly;
  }
  if (!reparse) return SourceOpen::Plain;
  // A folder is listed as it is; so is a cloud file whose data is local.
  if (folder || isCloudTag(reparseTag)) return SourceOpen::AsIs;
  return SourceOpen::Through;
}

AccessKept accessFor(const SourceAccess& source, bool targetKeepsAcls) {
  const bool own = source.hasDacl && (source.protectedDacl || source.explicitEntries > 0);
  if (!own) return AccessKept::Inherit;
  if (!targetKeepsAcls) return AccessKept::Lost;
  return source.protectedDacl ? AccessKept::Protected : AccessKept::Explicit;
}

uint64_t roomNeeded(uint64_t bytes, bool snapshotsDrive) {
  return snapshotsDrive ? bytes + kKeepFreeForSnapshots : bytes;
}

bool isPlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(":\\/") == std::string_view::npos;
}

}  // namespace platform
