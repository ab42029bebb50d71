// The version resource, the application manifest and the icon of the built
// program, read back through the calls Explorer and the loader use.
//
// What Wine cannot show: that Event Viewer finds the message table through the
// source's EventMessageFile and shows each event's text with it (Wine's event
// log keeps no events); here FormatMessageW does what Event Viewer does with
// the table. Nor that Explorer's Details tab displays these strings,
// and that the loader acts on the manifest (no elevation prompt, the Windows 10
// version seen by the program, per-monitor DPI, themed message box buttons).
// Here only the manifest's presence as resource 1 and its declarations are
// checked; that Wine still starts the program with it is shown by the program
// tests. Nor can it show Explorer, the taskbar and Properties picking the
// icon: here the icon group is read the way they load it, size by size.
#include <gtest/gtest.h>
#include <windows.h>
#include <winver.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/text.h"
#include "events.h"
#include "state.h"

namespace {

std::wstring wide(std::string_view text) {
  std::u16string u = toUtf16(text);
  return std::wstring(u.begin(), u.end());
}

std::string narrow(const wchar_t* text) {
  return fromUtf16(std::u16string_view(reinterpret_cast<const char16_t*>(text)));
}

// The product executable in the build directory. The tests are built on Linux,
// so the directory is a Unix path: Wine maps the Unix root to drive Z:.
std::wstring programPath() {
  std::string path = std::string(SORVANE_BUILD_DIR) + "/sorvane-snapshots.exe";
  if (path.starts_with('/')) path = "Z:" + path;
  std::replace(path.begin(), path.end(), '/', '\\');
  return wide(path);
}

// ProductVersion "a.b.c" as the four 16-bit parts of a binary file version.
std::array<uint16_t, 4> versionParts() {
  std::array<uint16_t, 4> parts{};
  std::string_view rest = ProductVersion;
  for (size_t i = 0; i < 3; ++i) {
    size_t dot = rest.find('.');
    auto number = parseUint64(rest.substr(0, dot));
    EXPECT_TRUE(number.ok()) << ProductVersion;
    parts[i] = static_cast<uint16_t>(number.value);
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
  return parts;
}

class ProgramResources : public testing::Test {
 protected:
  void SetUp() override {
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeW(path_.c_str(), &ignored);
    ASSERT_NE(size, 0u) << "no version resource in " << narrow(path_.c_str()) << ": error "
                        << GetLastError();
    block_.resize(size);
    ASSERT_TRUE(GetFileVersionInfoW(path_.c_str(), 0, size, block_.data())) << GetLastError();
  }

  // The value at `sub` in the version block, or null.
  void* query(const std::wstring& sub, UINT* length) {
    void* value = nullptr;
    if (!VerQueryValueW(block_.data(), sub.c_str(), &value, length)) return nullptr;
    return value;
  }

  std::wstring path_ = programPath();
  std::vector<char> block_;
};

TEST_F(ProgramResources, FixedFileInfoCarriesTheProductVersion) {
  UINT length = 0;
  auto* fixed = static_cast<VS_FIXEDFILEINFO*>(query(L"\\", &length));
  ASSERT_NE(fixed, nullptr);
  ASSERT_GE(length, sizeof(VS_FIXEDFILEINFO));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  auto [major, minor, patch, build] = versionParts();
  EXPECT_EQ(fixed->dwFileVersionMS, static_cast<DWORD>(MAKELONG(minor, major)));
  EXPECT_EQ(fixed->dwFileVersionLS, static_cast<DWORD>(MAKELONG(build, patch)));
  EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
  EXPECT_EQ(fixed->dwProductVersionLS, fixed->dwFileVersionLS);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
  EXPECT_EQ(fixed->dwFileFlags & fixed->dwFileFlagsMask, 0u) << "debug or prerelease flag set";
}

TEST_F(ProgramResources, StringsNameTheProductAndItsVersion) {
  UINT length = 0;
  auto* translation = static_cast<const WORD*>(query(L"\\VarFileInfo\\Translation", &length));
  ASSERT_NE(translation, nullptr);
  ASSERT_GE(length, 2 * sizeof(WORD));
  wchar_t langCp[9];
  swprintf(langCp, 9, L"%04x%04x", translation[0], translation[1]);

  struct Case {
    const wchar_t* key;
    std::string want;
  };
  const Case cases[] = {
      {L"ProductName", std::string(ProductName)},
      {L"FileDescription", std::string(ProductName)},
      {L"ProductVersion", std::string(ProductVersion)},
      {L"FileVersion", std::string(ProductVersion)},
      {L"OriginalFilename", "sorvane-snapshots.exe"},
      {L"InternalName", "sorvane-snapshots"},
  };
  for (const Case& c : cases) {
    std::wstring sub = std::wstring(L"\\StringFileInfo\\") + langCp + L"\\" + c.key;
    auto* value = static_cast<const wchar_t*>(query(sub, &length));
    ASSERT_NE(value, nullptr) << narrow(sub.c_str());
    EXPECT_EQ(narrow(value), c.want) << narrow(c.key);
  }
}

struct ModuleFree {
  void operator()(HMODULE module) const { FreeLibrary(module); }
};
using Module = std::unique_ptr<std::remove_pointer_t<HMODULE>, ModuleFree>;

Module loadProgram() {
  std::wstring path = programPath();
  Module module(LoadLibraryExW(path.c_str(), nullptr,
                               LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE));
  EXPECT_TRUE(module) << "cannot load " << narrow(path.c_str()) << ": error " << GetLastError();
  return module;
}

// The bytes of one resource, empty when it is missing.
std::string_view resourceBytes(HMODULE module, const wchar_t* name, const wchar_t* type) {
  HRSRC found = FindResourceW(module, name, type);
  if (!found) return {};
  HGLOBAL loaded = LoadResource(module, found);
  auto* bytes = loaded ? static_cast<const char*>(LockResource(loaded)) : nullptr;
  if (!bytes) return {};
  return std::string_view(bytes, SizeofResource(module, found));
}

TEST(ProgramManifest, IsResourceOneAndDeclares_LoaderEffectsNeedRealWindows) {
  Module module = loadProgram();
  ASSERT_TRUE(module);
  std::string manifest(resourceBytes(module.get(), MAKEINTRESOURCEW(1), RT_MANIFEST));
  ASSERT_FALSE(manifest.empty()) << GetLastError();

  auto [major, minor, patch, build] = versionParts();
  const std::string declarations[] = {
      R"(level="asInvoker")",
      "version=\"" + std::to_string(major) + "." + std::to_string(minor) + "." +
          std::to_string(patch) + "." + std::to_string(build) + "\"",
      "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  // Windows 10 and 11
      "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  // Windows 8.1
      "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  // Windows 8
      "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  // Windows 7
      ">true/pm</dpiAware>",
      ">PerMonitorV2,PerMonitor</dpiAwareness>",
      R"(name="Microsoft.Windows.Common-Controls" version="6.0.0.0")",
  };
  for (const std::string& text : declarations)
    EXPECT_NE(manifest.find(text), std::string::npos) << "missing " << text;
  EXPECT_EQ(manifest.find("requireAdministrator"), std::string::npos);
  EXPECT_EQ(manifest.find("highestAvailable"), std::string::npos);
}

// An icon group resource: the .ico header with each image's file offset
// replaced by the ID of its RT_ICON resource.
#pragma pack(push, 2)
struct GroupIconEntry {
  BYTE width;  // 0 for 256
  BYTE height;
  BYTE colors;
  BYTE reserved;
  WORD planes;
  WORD bitCount;
  DWORD bytes;
  WORD id;
};
struct GroupIconHeader {
  WORD reserved;
  WORD type;  // 1 for icons
  WORD count;
};
#pragma pack(pop)

BOOL CALLBACK countName(HMODULE, LPCWSTR, LPWSTR, LONG_PTR count) {
  ++*reinterpret_cast<int*>(count);
  return TRUE;
}

struct IconDestroy {
  void operator()(HICON icon) const { DestroyIcon(icon); }
};
struct BitmapDelete {
  void operator()(HBITMAP bitmap) const { DeleteObject(bitmap); }
};
using Icon = std::unique_ptr<std::remove_pointer_t<HICON>, IconDestroy>;
using Bitmap = std::unique_ptr<std::remove_pointer_t<HBITMAP>, BitmapDelete>;

TEST(ProgramIcon, OneGroupHoldsEverySize_ExplorerItselfNeedsRealWindows) {
  Module module = loadProgram();
  ASSERT_TRUE(module);
  int groups = 0;
  EnumResourceNamesW(module.get(), RT_GROUP_ICON, countName, reinterpret_cast<LONG_PTR>(&groups));
  EXPECT_EQ(groups, 1) << "Explorer shows the first group; there should be no other";

  std::string_view group = resourceBytes(module.get(), MAKEINTRESOURCEW(1), RT_GROUP_ICON);
  ASSERT_GE(group.size(), sizeof(GroupIconHeader)) << "no icon group 1: error " << GetLastError();
  GroupIconHeader header;
  std::memcpy(&header, group.data(), sizeof header);
  EXPECT_EQ(header.reserved, 0);
  EXPECT_EQ(header.type, 1);
  ASSERT_EQ(group.size(), sizeof header + header.count * sizeof(GroupIconEntry));

  std::vector<int> sizes;
  for (WORD i = 0; i < header.count; ++i) {
    GroupIconEntry entry;
    std::memcpy(&entry, group.data() + sizeof header + i * sizeof entry, sizeof entry);
    int side = entry.width == 0 ? 256 : entry.width;
    SCOPED_TRACE(std::to_string(side) + " px");
    sizes.push_back(side);
    EXPECT_EQ(entry.height, entry.width);
    EXPECT_EQ(entry.bitCount, 32);

    // The way the shell and LoadImage pick and build the image for a size.
    auto* directory = reinterpret_cast<BYTE*>(const_cast<char*>(group.data()));
    EXPECT_EQ(LookupIconIdFromDirectoryEx(directory, TRUE, side, side, LR_DEFAULTCOLOR), entry.id);
    std::string_view image = resourceBytes(module.get(), MAKEINTRESOURCEW(entry.id), RT_ICON);
    ASSERT_EQ(image.size(), entry.bytes);
    Icon icon(CreateIconFromResourceEx(reinterpret_cast<BYTE*>(const_cast<char*>(image.data())),
                                       entry.bytes, TRUE, 0x00030000, side, side, LR_DEFAULTCOLOR));
    ASSERT_TRUE(icon) << "error " << GetLastError();
    ICONINFO info{};
    ASSERT_TRUE(GetIconInfo(icon.get(), &info));
    Bitmap colour(info.hbmColor), mask(info.hbmMask);
    BITMAP bitmap{};
    ASSERT_TRUE(colour && GetObjectW(colour.get(), sizeof bitmap, &bitmap));
    EXPECT_EQ(bitmap.bmWidth, side);
    EXPECT_EQ(bitmap.bmHeight, side);
  }
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 256}));
}

// The message text of event `id` from the program's message table with
// `insert` as %1, or nullopt with the error code in `code`.
std::optional<std::wstring> formatEvent(HMODULE module, DWORD id, const std::wstring& insert,
                                        DWORD& code) {
  DWORD_PTR args[] = {reinterpret_cast<DWORD_PTR>(insert.c_str())};
  wchar_t* buffer = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY | FORMAT_MESSAGE_ALLOCATE_BUFFER,
      module, id, 0, reinterpret_cast<wchar_t*>(&buffer), 0, reinterpret_cast<va_list*>(args));
  code = n == 0 ? GetLastError() : 0;
  if (n == 0) return std::nullopt;
  std::wstring text(buffer, n);
  LocalFree(buffer);
  return text;
}

TEST(ProgramMessageTable, EveryEventShowsItsTextAlone_EventViewerNeedsRealWindows) {
  std::wstring path = programPath();
  Module module(LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE));
  ASSERT_TRUE(module) << "cannot load " << narrow(path.c_str()) << ": error " << GetLastError();
  // Letters beyond Latin-1, a surrogate pair, and percent signs that must not
  // be read as inserts.
  const std::wstring insert = wide(
      "The hourly run failed: Zugriff verweigert (\u0160, \u6771, "
      "\U0001F600) 100% %1");
  DWORD code = 0;
  for (const events::Event& e : events::table()) {
    std::optional<std::wstring> text = formatEvent(module.get(), e.ID, insert, code);
    ASSERT_TRUE(text.has_value()) << "no message " << e.ID << ": error " << code;
    EXPECT_EQ(narrow(text->c_str()), narrow(insert.c_str())) << e.ID;
  }
  // Nothing else is in the table.
  for (DWORD id : {0u, 1u, 102u, 199u, 206u, 303u, 1000u}) {
    EXPECT_FALSE(formatEvent(module.get(), id, insert, code).has_value()) << id;
    EXPECT_EQ(code, static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND)) << id;
  }
}

}  // namespace
