// Values under HKEY_LOCAL_MACHINE in the 64-bit view (KEY_WOW64_64KEY), so a
// 32-bit reader and this program meet in the same key.
#include "platform/registry.h"

#include <windows.h>
// windows.h first: the security descriptor conversion needs its types.
#include <sddl.h>

#include "core/format.h"
#include "platform/win32/security.h"
#include "platform/win32/wide.h"

namespace platform {

namespace {

// Owned by Administrators (an owner may always rewrite the list, so a key
// that someone else made first must not keep its owner); SYSTEM and
// Administrators full control, Users (BU) read; protected from what
// HKLM\SOFTWARE passes on, and passed on to subkeys.
constexpr wchar_t kKeySddl[] = L"O:BAD:P(A;CI;KA;;;SY)(A;CI;KA;;;BA)(A;CI;KR;;;BU)";

Error registryError(std::string_view op, const std::string& key, LSTATUS code) {
  return Error(format("%s HKLM\\%s: %s", op, key, win32::systemMessage(static_cast<DWORD>(code))),
               code == ERROR_FILE_NOT_FOUND ? Error::Cause::NotExist : Error::Cause::Other);
}

class Key {
 public:
  Key() = default;
  ~Key() {
    if (h_) RegCloseKey(h_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  HKEY* out() { return &h_; }
  HKEY get() const { return h_; }

 private:
  HKEY h_ = nullptr;
};

}  // namespace

Done setMachineStrings(const std::string& key, const std::string& value,
                       const std::vector<std::string>& strings) {
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kKeySddl, SDDL_REVISION_1, &raw,
                                                            nullptr)) {
    return fail(
        registryError("make the access list of", key, static_cast<LSTATUS>(GetLastError())));
  }
  win32::SecurityDescriptor sd(raw);
  SECURITY_ATTRIBUTES sa{sizeof sa, sd.get(), FALSE};
  Key k;
  DWORD disposition = 0;
  LSTATUS rc = RegCreateKeyExW(
      HKEY_LOCAL_MACHINE, win32::widen(key).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
      KEY_SET_VALUE | WRITE_DAC | WRITE_OWNER | KEY_WOW64_64KEY, &sa, k.out(), &disposition);
  if (rc != ERROR_SUCCESS) return fail(registryError("create", key, rc));
  // A key that was there already gets the same owner and access list.
  if (disposition == REG_OPENED_EXISTING_KEY) {
    rc = RegSetKeySecurity(k.get(),
                           OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                               PROTECTED_DACL_SECURITY_INFORMATION,
                           sd.get());
    if (rc != ERROR_SUCCESS) return fail(registryError("set the access list of", key, rc));
  }
  // REG_MULTI_SZ: each string ends in a NUL, and one more NUL ends the list.
  std::wstring data;
  for (const std::string& s : strings) {
    data += win32::widen(s);
    data += L'\0';
  }
  data += L'\0';
  rc = RegSetValueExW(k.get(), win32::widen(value).c_str(), 0, REG_MULTI_SZ,
                      reinterpret_cast<const BYTE*>(data.data()),
                      static_cast<DWORD>(data.size() * sizeof(wchar_t)));
  if (rc != ERROR_SUCCESS) return fail(registryError("write " + value + " of", key, rc));
  return {};
}

Result<std::vector<std::string>> machineStrings(const std::string& key, const std::string& value) {
  Key k;
  LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, win32::widen(key).c_str(), 0,
                             KEY_QUERY_VALUE | KEY_WOW64_64KEY, k.out());
  if (rc != ERROR_SUCCESS) return fail(registryError("open", key, rc));
  const std::wstring wvalue = win32::widen(value);
  std::wstring data;
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD bytes = 0;
    rc = RegGetValueW(k.get(), nullptr, wvalue.c_str(), RRF_RT_REG_MULTI_SZ, nullptr, nullptr,
                      &bytes);
    if (rc != ERROR_SUCCESS) return fail(registryError("read " + value + " of", key, rc));
    data.assign(bytes / sizeof(wchar_t) + 1, L'\0');
    rc = RegGetValueW(k.get(), nullptr, wvalue.c_str(), RRF_RT_REG_MULTI_SZ, nullptr, data.data(),
                      &bytes);
    if (rc == ERROR_MORE_DATA) continue;  // written again in between
    if (rc != ERROR_SUCCESS) return fail(registryError("read " + value + " of", key, rc));
    data.resize(bytes / sizeof(wchar_t));
    std::vector<std::string> strings;
    size_t start = 0;
    while (start < data.size() && data[start] != L'\0') {
      size_t end = data.find(L'\0', start);
      if (end == std::wstring::npos) end = data.size();
      strings.push_back(win32::narrow(std::wstring_view(data).substr(start, end - start)));
      start = end + 1;
    }
    return strings;
  }
  return fail(registryError("read " + value + " of", key, ERROR_MORE_DATA));
}

Done removeMachineKey(const std::string& key) {
  LSTATUS rc = RegDeleteKeyExW(HKEY_LOCAL_MACHINE, win32::widen(key).c_str(), KEY_WOW64_64KEY, 0);
  if (rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND) return {};
  return fail(registryError("remove", key, rc));
}

}  // namespace platform
