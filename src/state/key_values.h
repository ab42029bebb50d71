// The key-value text format of the data folder's files ("key = value" lines,
// "#" comments, CR LF written, LF alone read), and the lenient readers of its
// values that every file's loader shares. Written by settings, the status
// record and the tallies, each whole through a rename.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/time.h"

using KeyValues = std::map<std::string, std::string>;
// Reads a key-value file; on error, the map read so far (callers ignore it).
WithError<KeyValues> readKV(const std::string& path);
// The same for text read elsewhere; `path` names it in errors.
WithError<KeyValues> parseKV(std::string_view text, const std::string& path);
// "key = value" for each key, in the file's order.
std::vector<std::string> kvLines(const KeyValues& values);
// Replaces a key-value file whole; a file that only the administrators may read
// (by its name: see state.cpp) stays theirs alone.
Done writeKV(const std::string& path, const KeyValues& values, std::string_view header);

// Lenient readers: a value that does not parse reads as zero.
Time parseTime(const std::string& text);
int64_t parseSigned(const std::string& text);
uint64_t parseUnsigned(const std::string& text);
// The value of `key`, or "" when it is not there.
std::string valueOf(const KeyValues& kv, const std::string& key);
