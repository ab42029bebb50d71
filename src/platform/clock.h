// The machine's local time zone.
#pragma once

#include <cstdint>

namespace platform {

// Offset from UTC, in seconds east, that the local zone's rules give for the
// instant `unixSeconds` (historical daylight-saving rules included).
int32_t localOffsetAt(int64_t unixSeconds);

}  // namespace platform
