// The shapes of the names the data folder keeps files under, and of the
// shadow copy IDs they carry: tests on text alone, which the data folder,
// the drive files and the copy lists share. Nothing else of state/ here.
#pragma once

#include <string>
#include <string_view>

// "{8-4-4-4-12}" in hexadecimal digits of either case, nothing around it.
bool isSnapshotID(std::string_view text);

// File names compare as the platform's file system compares them.
bool sameName(std::string_view a, std::string_view b);

// The data folder's file that a restore locks while it reads the shadow copy
// `id` (see commands/copy_hold.h): "hold-{ID}", the ID in upper case.
std::string holdFileName(std::string_view id);
bool isHoldFileName(std::string_view name);

// What the name of a further volume's copy list starts with.
inline constexpr std::string_view kCopyListPrefix = "snapshots-";
// "snapshots-{GUID}.txt": the list of one volume that is not the first drive's.
bool isCopyListName(std::string_view name);

// A further volume's record, tally or copy list: status-, lost-, forecast- or
// snapshots-{GUID}.txt.
bool isDriveFileName(std::string_view name);
