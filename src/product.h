// The product's names and version: the one place they are kept. CMake and the
// packaging scripts read them from this file.
#pragma once

#include <string_view>

inline constexpr std::string_view ProductName = "Sorvane Snapshots";
inline constexpr std::string_view ProductVersion = "0.2.0";
inline constexpr std::string_view TaskName = "Sorvane Snapshots";
