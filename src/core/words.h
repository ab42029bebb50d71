// The words that the reports and the commands that get files back share:
// times as people say them ("today 1:00 PM"), spans, counts and sizes.
#pragma once

#include <cstdint>
#include <string>

#include "core/time.h"

// "today 1:00 PM", "yesterday 4:45 PM", "Mon 12/14 3:00 PM", on the local clock.
std::string when(Time t, Time now);
// "today 2:00 AM to 1:00 PM", "Mon 12/14 3:00 PM to today 1:00 PM", or one time.
std::string spanText(Time oldest, Time newest, Time now);
// "1 snapshot", "5 snapshots".
std::string snapshotCount(int64_t n);
// "512 bytes", "12.3 KB", "4.5 MB", "2.3 GB" (units of 1024).
std::string sizeText(uint64_t bytes);
// "1,234".
std::string countText(uint64_t n);
