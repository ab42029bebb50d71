// The WMI connection and the shadow copy, volume and shadow storage operations.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/automation.h"
#include "retention.h"

struct VolumeInfo {
  std::string DeviceID;
  std::string DriveLetter;  // "D:"; empty for a volume without one
  uint64_t Capacity = 0;
  uint64_t FreeSpace = 0;
  bool HasStorage = false;
  uint64_t UsedSpace = 0;
  uint64_t AllocatedSpace = 0;
  uint64_t MaxSpace = 0;
};

using Visit = std::function<Done(const automation::Object& row)>;

class wmi {
 public:
  wmi() = default;
  // A moved-from connection is closed, so only one owner undoes the thread set-up.
  wmi(wmi&& other) noexcept;
  wmi& operator=(wmi&& other) noexcept;
  ~wmi();  // closes if still open

  void close();
  Done query(const std::string& wql, const Visit& visit) const;

  // Every shadow copy; with `devices`, each one's DeviceObject too.
  Result<std::vector<Shadow>> shadows(bool devices = false) const;
  Result<std::string> createShadow(const std::string& volume) const;
  Done deleteShadow(const std::string& id) const;

  // The volume of a drive root ("D:\") or of a volume GUID path
  // ("\\?\Volume{GUID}\"), with its shadow storage. A volume that is not
  // present is an error with Error::Cause::NotExist.
  WithError<VolumeInfo> volumeInfo(const std::string& volume) const;
  Done storageFor(const std::string& deviceID, const Visit& visit) const;
  Done setMaxStorage(const std::string& deviceID, uint64_t maximum) const;

 private:
  friend Result<wmi> openWMI();
  automation::Object svc;
  bool open_ = false;
};

Result<wmi> openWMI();
Result<std::string> prop(const automation::Object& object, const std::string& name);
Result<uint64_t> propU64(const automation::Object& object, const std::string& name);

// WBEM_E_NOT_FOUND: WMI holds no such object.
inline constexpr uint32_t kWbemNotFound = 0x80041002;
// Whether a failed call says the shadow copy no longer exists: WBEM_E_NOT_FOUND
// as the call's HRESULT or as its exception's code, anywhere in the chain.
bool shadowGone(const Error& err);

// The meaning of a Win32_ShadowCopy.Create return value text.
std::string createReturnMeaning(const std::string& returnValue);
// The text by which a storage row is matched to a volume: Volume{GUID}.
std::string storageKey(const std::string& deviceID);
