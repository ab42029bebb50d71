// Text conventions at the edge with Windows: line ends of the program's own
// output and the encoding of what Windows' tools print. Pure, so both builds
// test them.
#pragma once

#include <string>
#include <string_view>

// Whether `bytes` is well-formed UTF-8 (no stray continuation bytes, no
// overlong forms, no surrogates, nothing above U+10FFFF).
bool isValidUtf8(std::string_view bytes);

// Every line feed as carriage return and line feed; a line feed that already
// follows a carriage return is left as it is.
std::string withCRLF(std::string_view text);
