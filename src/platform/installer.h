// What Windows Installer has on record: the products installed from packages
// of one upgrade code.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace platform {

// The product codes ("{GUID}") installed under `upgradeCode`. Windows:
// MsiEnumRelatedProductsW, from the msi.dll in the system folder. Elsewhere:
// the lines of "Simulated Windows/Installer/<upgradeCode>.txt", none when the
// file is missing.
Result<std::vector<std::string>> relatedProducts(const std::string& upgradeCode);

}  // namespace platform
