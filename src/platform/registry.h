// Values in the machine's registry (HKEY_LOCAL_MACHINE, the 64-bit view),
// for what standard users must read but never hold: a registry value has no
// share modes and no opportunistic locks. Stand-in: one file per value under
// "Simulated Windows/Registry/HKLM/<key>/<value>.txt", strings one a line.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace platform {

// Writes `strings` as one REG_MULTI_SZ value in a single call, so a reader
// sees the old value or the new one, never half of it. The key is created
// with SYSTEM and Administrators full control and Users read, and given that
// access list again when it exists.
Done setMachineStrings(const std::string& key, const std::string& value,
                       const std::vector<std::string>& strings);
// The strings of a REG_MULTI_SZ value; Error::Cause::NotExist without it.
Result<std::vector<std::string>> machineStrings(const std::string& key, const std::string& value);
// Removes the key and its values; a missing key is no error.
Done removeMachineKey(const std::string& key);

}  // namespace platform
