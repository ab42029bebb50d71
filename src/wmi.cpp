#include "wmi.h"

#include <utility>

#include "core/format.h"
#include "core/text.h"

using automation::Arg;
using automation::CallKind;
using automation::invoke;
using automation::Object;
using automation::Value;

// Locals holding COM references are declared in the order they are obtained,
// so leaving a scope releases the last obtained first.

Result<wmi> openWMI() {
  if (Done init = automation::initThread(); !init)
    return fail(errorf("CoInitializeEx: %w", init.error()));
  Result<wmi> opened = []() -> Result<wmi> {
    Result<Object> unknown = automation::create("WbemScripting.SWbemLocator");
    if (!unknown) return fail(errorf("WbemScripting.SWbemLocator: %w", unknown.error()));
    Result<Object> locator = automation::dispatchOf(*unknown);
    if (!locator) return fail(locator.error());
    Result<Value> connected = invoke(*locator, "ConnectServer", CallKind::Method);
    if (!connected) return fail(errorf("ConnectServer: %w", connected.error()));
    Result<Object> services = connected->takeObject();
    if (!services) return fail(errorf("ConnectServer: %w", services.error()));
    wmi conn;
    conn.svc = std::move(*services);
    conn.open_ = true;
    return conn;
  }();
  if (!opened) automation::uninitThread();
  return opened;
}

wmi::wmi(wmi&& other) noexcept
    : svc(std::move(other.svc)), open_(std::exchange(other.open_, false)) {}

wmi& wmi::operator=(wmi&& other) noexcept {
  if (this != &other) {
    close();
    svc = std::move(other.svc);
    open_ = std::exchange(other.open_, false);
  }
  return *this;
}

wmi::~wmi() {
  close();
}

void wmi::close() {
  if (!open_) return;
  svc.reset();
  automation::uninitThread();
  open_ = false;
}

Done wmi::query(const std::string& wql, const Visit& visit) const {
  Result<Value> result = invoke(svc, "ExecQuery", CallKind::Method, {wql});
  if (!result) return fail(errorf("%s: %w", wql, result.error()));
  Result<Object> rows = result->takeObject();
  if (!rows) return fail(errorf("%s: %w", wql, rows.error()));
  return automation::forEach(*rows, visit);
}

Result<std::string> prop(const Object& object, const std::string& name) {
  Result<Value> value = invoke(object, name, CallKind::PropertyGet);
  if (!value) return fail(errorf("%s: %w", name, value.error()));
  return value->text();
}

Result<uint64_t> propU64(const Object& object, const std::string& name) {
  Result<std::string> text = prop(object, name);
  if (!text) return fail(text.error());
  if (text->empty()) return 0;
  Parsed<uint64_t> number = parseUint64(*text);
  if (number.error == NumError::Syntax) return fail(errorf("parsing %q: invalid syntax", *text));
  if (number.error == NumError::Range) return fail(errorf("parsing %q: value out of range", *text));
  return number.value;
}

Result<std::vector<Shadow>> wmi::shadows(bool devices) const {
  std::vector<Shadow> list;
  Done listed = query(devices ? "SELECT ID, InstallDate, VolumeName, DeviceObject FROM "
                                "Win32_ShadowCopy"
                              : "SELECT ID, InstallDate, VolumeName FROM Win32_ShadowCopy",
                      [&](const Object& row) -> Done {
                        Result<std::string> id = prop(row, "ID");
                        if (!id) return fail(id.error());
                        Result<std::string> date = prop(row, "InstallDate");
                        if (!date) return fail(date.error());
                        Result<Time> created = ParseCIMTime(*date);
                        if (!created) return fail(created.error());
                        Result<std::string> volume = prop(row, "VolumeName");
                        if (!volume) return fail(volume.error());
                        Shadow shadow{*id, *created, *volume, {}};
                        if (devices) {
                          Result<std::string> device = prop(row, "DeviceObject");
                          if (!device) return fail(device.error());
                          shadow.DeviceObject = *device;
                        }
                        list.push_back(shadow);
                        return {};
                      });
  if (!listed) return fail(listed.error());
  return list;
}

Result<std::string> wmi::createShadow(const std::string& volume) const {
  Result<Value> classValue =
      invoke(svc, "Get", CallKind::Method, {std::string("Win32_ShadowCopy")});
  if (!classValue) return fail(errorf("Get Win32_ShadowCopy: %w", classValue.error()));
  Result<Object> shadowClass = classValue->takeObject();
  if (!shadowClass) return fail(errorf("Get Win32_ShadowCopy: %w", shadowClass.error()));

  // Steps up to the filled-in parameters report the COM error alone.
  Result<Value> methodsValue = invoke(*shadowClass, "Methods_", CallKind::PropertyGet);
  if (!methodsValue) return fail(methodsValue.error());
  Result<Object> methods = methodsValue->takeObject();
  if (!methods) return fail(methods.error());
  Result<Value> methodValue = invoke(*methods, "Item", CallKind::Method, {std::string("Create")});
  if (!methodValue) return fail(methodValue.error());
  Result<Object> method = methodValue->takeObject();
  if (!method) return fail(method.error());
  Result<Value> paramsClassValue = invoke(*method, "InParameters", CallKind::PropertyGet);
  if (!paramsClassValue) return fail(paramsClassValue.error());
  Result<Object> paramsClass = paramsClassValue->takeObject();
  if (!paramsClass) return fail(paramsClass.error());
  Result<Value> paramsValue = invoke(*paramsClass, "SpawnInstance_", CallKind::Method);
  if (!paramsValue) return fail(paramsValue.error());
  Result<Object> params = paramsValue->takeObject();
  if (!params) return fail(params.error());
  if (Result<Value> put = invoke(*params, "Volume", CallKind::PropertyPut, {volume}); !put)
    return fail(put.error());
  if (Result<Value> put =
          invoke(*params, "Context", CallKind::PropertyPut, {std::string("ClientAccessible")});
      !put)
    return fail(put.error());

  const Object& in = *params;
  Result<Value> outValue =
      invoke(*shadowClass, "ExecMethod_", CallKind::Method, {std::string("Create"), &in});
  if (!outValue) return fail(errorf("Win32_ShadowCopy.Create: %w", outValue.error()));
  Result<Object> out = outValue->takeObject();
  if (!out) return fail(errorf("Win32_ShadowCopy.Create: %w", out.error()));

  Result<std::string> returned = prop(*out, "ReturnValue");
  if (!returned) return fail(returned.error());
  if (*returned == "0") return prop(*out, "ShadowID");
  std::string text =
      format("Win32_ShadowCopy.Create returned %s (%s)", *returned, createReturnMeaning(*returned));
  // The one answer documented as passing: another shadow copy set is being made.
  if (*returned == "9") return fail(Error(std::move(text), Error::Cause::Busy));
  return fail(Error(std::move(text)));
}

Done wmi::deleteShadow(const std::string& id) const {
  std::string path = format("Win32_ShadowCopy.ID=\"%s\"", id);
  Result<Value> found = invoke(svc, "Get", CallKind::Method, {path});
  if (!found) {
    // An English WMI also says "Not found" in its description.
    if (shadowGone(found.error()) || found.error().message().find("Not found") != std::string::npos)
      return {};
    return fail(errorf("Get %s: %w", id, found.error()));
  }
  Result<Object> copy = found->takeObject();
  if (!copy) return fail(errorf("Get %s: %w", id, copy.error()));
  if (Result<Value> deleted = invoke(*copy, "Delete_", CallKind::Method); !deleted) {
    // Windows may purge the copy on its own between the Get and the Delete_.
    if (shadowGone(deleted.error())) return {};
    return fail(errorf("delete %s: %w", id, deleted.error()));
  }
  return {};
}

bool shadowGone(const Error& err) {
  // By code: the description that comes with it is translated on most Windows.
  return hasCode(err, kWbemNotFound);
}

// Reads one figure of a row into `field`; the first failure ends the visit.
static Done readFigure(const Object& row, const std::string& name, uint64_t& field) {
  Result<uint64_t> value = propU64(row, name);
  if (!value) return fail(value.error());
  field = *value;
  return {};
}

WithError<VolumeInfo> wmi::volumeInfo(const std::string& volume) const {
  WithError<VolumeInfo> out;
  VolumeInfo& info = out.value;
  std::string where;
  const bool byID = volume.starts_with("\\\\?\\");
  if (byID) {
    // A WQL string literal escapes each backslash with another.
    std::string escaped;
    for (char c : volume) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
    where = format("DeviceID='%s'", escaped);
  } else {
    std::string letter = volume;
    while (!letter.empty() && letter.back() == '\\') letter.pop_back();
    where = format("DriveLetter='%s'", letter);
  }

  bool found = false;
  Done queried =
      query("SELECT DeviceID, DriveLetter, Capacity, FreeSpace FROM Win32_Volume WHERE " + where,
            [&](const Object& row) -> Done {
              found = true;
              Result<std::string> id = prop(row, "DeviceID");
              if (!id) return fail(id.error());
              info.DeviceID = *id;
              // Null for a volume without a letter.
              if (Result<std::string> letter = prop(row, "DriveLetter")) info.DriveLetter = *letter;
              if (Done r = readFigure(row, "Capacity", info.Capacity); !r) return r;
              return readFigure(row, "FreeSpace", info.FreeSpace);
            });
  if (!queried) {
    out.error = queried.error();
    return out;
  }
  if (!found) {
    out.error =
        byID ? Error(format("no volume %s is present", volume), Error::Cause::NotExist)
             : Error(format("no volume with drive letter %s", volume.substr(0, volume.find('\\'))),
                     Error::Cause::NotExist);
    return out;
  }

  Done storage = storageFor(info.DeviceID, [&](const Object& row) -> Done {
    info.HasStorage = true;
    if (Done r = readFigure(row, "UsedSpace", info.UsedSpace); !r) return r;
    if (Done r = readFigure(row, "AllocatedSpace", info.AllocatedSpace); !r) return r;
    return readFigure(row, "MaxSpace", info.MaxSpace);
  });
  if (!storage) out.error = storage.error();
  return out;
}

Done wmi::storageFor(const std::string& deviceID, const Visit& visit) const {
  std::string key = storageKey(deviceID);
  return query("SELECT * FROM Win32_ShadowStorage", [&](const Object& row) -> Done {
    Result<std::string> volume = prop(row, "Volume");
    if (!volume) return fail(volume.error());
    if (volume->find(key) == std::string::npos) return {};
    return visit(row);
  });
}

Done wmi::setMaxStorage(const std::string& deviceID, uint64_t maximum) const {
  std::string text = std::to_string(maximum);
  bool saved = false;
  Done walked = storageFor(deviceID, [&](const Object& row) -> Done {
    if (Result<Value> put = invoke(row, "MaxSpace", CallKind::PropertyPut, {text}); !put)
      return fail(errorf("set MaxSpace: %w", put.error()));
    if (Result<Value> stored = invoke(row, "Put_", CallKind::Method); !stored)
      return fail(errorf("save MaxSpace: %w", stored.error()));
    saved = true;
    return {};
  });
  if (!walked) return walked;
  if (!saved) return fail(errorf("no shadow storage on %s", deviceID));
  return {};
}

std::string createReturnMeaning(const std::string& returnValue) {
  static const char* const kMeanings[] = {
      "success",
      "access denied",
      "invalid argument",
      "volume not found",
      "volume not supported",
      "context not supported",
      "not enough storage",
      "volume in use",
      "maximum number of shadow copies reached",
      "another shadow copy operation is in progress",
      "provider vetoed the operation",
      "provider not registered",
      "provider failure",
  };
  for (size_t i = 0; i < std::size(kMeanings); ++i)
    if (returnValue == std::to_string(i)) return kMeanings[i];
  return "unknown error";
}

std::string storageKey(const std::string& deviceID) {
  size_t at = deviceID.find("Volume{");
  std::string key = at == std::string::npos ? deviceID : deviceID.substr(at);
  while (!key.empty() && key.back() == '\\') key.pop_back();
  return key;
}
