// Windows Installer's own record of the products of an upgrade code, through
// msi.dll, loaded by full path from the system folder so that no planted copy
// can answer, and only when asked: the program imports nothing from it.
#include "platform/installer.h"

#include <windows.h>

#include <memory>
#include <type_traits>

#include "core/format.h"
#include "platform/process.h"
#include "platform/win32/wide.h"

namespace platform {

namespace {

struct ModuleFree {
  void operator()(HMODULE module) const { FreeLibrary(module); }
};
using Module = std::unique_ptr<std::remove_pointer_t<HMODULE>, ModuleFree>;

using EnumRelatedFn = UINT(WINAPI*)(LPCWSTR, DWORD, DWORD, LPWSTR);

}  // namespace

Result<std::vector<std::string>> relatedProducts(const std::string& upgradeCode) {
  // In the system folder, where the tools are found too.
  const std::string path = systemTool("msi.dll");
  Module msi(LoadLibraryExW(win32::widen(path).c_str(), nullptr, 0));
  if (!msi) return fail(win32::pathError("load", path, GetLastError()));
  auto enumRelated = reinterpret_cast<EnumRelatedFn>(
      reinterpret_cast<void*>(GetProcAddress(msi.get(), "MsiEnumRelatedProductsW")));
  if (enumRelated == nullptr) {
    return fail(Error(format("MsiEnumRelatedProductsW: %s", win32::systemMessage(GetLastError()))));
  }
  std::wstring code = win32::widen(upgradeCode);
  std::vector<std::string> products;
  for (DWORD index = 0;; ++index) {
    wchar_t product[39] = {};  // a braced GUID and its NUL
    UINT rc = enumRelated(code.c_str(), 0, index, product);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) {
      return fail(
          Error(format("MsiEnumRelatedProductsW %s: %s", upgradeCode, win32::systemMessage(rc))));
    }
    products.push_back(win32::narrow(product));
  }
  return products;
}

}  // namespace platform
