// COM Automation over the real OLE Automation runtime. Every reference and
// VARIANT lives in a holder, so no way out of a call can leak one.
#include "platform/automation.h"

#include <oaidl.h>
#include <objbase.h>
#include <oleauto.h>
#include <windows.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/format.h"
#include "core/text.h"
#include "platform/win32/com.h"
#include "platform/win32/wide.h"

namespace automation {

namespace {

using platform::win32::Bstr;
using platform::win32::ClearedVariant;
using platform::win32::Ref;

const wchar_t* wide(const std::u16string& text) {
  return reinterpret_cast<const wchar_t*>(text.c_str());
}

std::string narrow(const wchar_t* text, size_t length) {
  return fromUtf16(std::u16string_view(reinterpret_cast<const char16_t*>(text), length));
}

Error comError(HRESULT hr, const std::string& description = {}, SCODE scode = 0) {
  auto code = static_cast<DWORD>(hr);
  std::string text = platform::win32::codeText(code);
  if (!description.empty()) text += " (" + description + ")";
  return Error(text, ComCode{code, static_cast<uint32_t>(scode)});
}

VARIANT* variantOf(const Value& value) {
  return static_cast<VARIANT*>(value.get());
}

Value freshValue() {
  auto* v = new VARIANT;
  VariantInit(v);
  return Value(v);
}

IUnknown* unknownOf(const Object& object) {
  return static_cast<IUnknown*>(object.get());
}

}  // namespace

Object& Object::operator=(Object&& other) noexcept {
  if (this != &other) {
    reset();
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

void Object::reset() {
  if (handle_) static_cast<IUnknown*>(std::exchange(handle_, nullptr))->Release();
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    reset();
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

void Value::reset() {
  if (!handle_) return;
  auto* v = static_cast<VARIANT*>(std::exchange(handle_, nullptr));
  VariantClear(v);
  delete v;
}

std::string Value::text() const {
  const VARIANT* v = variantOf(*this);
  if (!v) return "";
  switch (V_VT(v)) {
    case VT_EMPTY:
    case VT_NULL:
      return "";
    case VT_BSTR:
      return V_BSTR(v) ? narrow(V_BSTR(v), SysStringLen(V_BSTR(v))) : std::string();
    case VT_I1:
      return format("%d", static_cast<int>(V_I1(v)));
    case VT_I2:
      return format("%d", static_cast<int>(V_I2(v)));
    case VT_I4:
      return format("%d", static_cast<long>(V_I4(v)));
    case VT_INT:
      return format("%d", static_cast<int>(V_INT(v)));
    case VT_I8:
      return format("%d", static_cast<long long>(V_I8(v)));
    case VT_UI1:
      return format("%d", static_cast<unsigned>(V_UI1(v)));
    case VT_UI2:
      return format("%d", static_cast<unsigned>(V_UI2(v)));
    case VT_UI4:
      return format("%d", static_cast<unsigned long>(V_UI4(v)));
    case VT_UINT:
      return format("%d", static_cast<unsigned>(V_UINT(v)));
    case VT_UI8:
      return format("%d", static_cast<unsigned long long>(V_UI8(v)));
    case VT_BOOL:
      return V_BOOL(v) ? "true" : "false";
    case VT_DISPATCH:
    case VT_UNKNOWN:
      // Converting would call the object's default member; name it instead.
      return "(object)";
    default:
      break;
  }
  ClearedVariant converted;
  HRESULT hr = VariantChangeType(&converted.v, const_cast<VARIANT*>(v), 0, VT_BSTR);
  if (SUCCEEDED(hr) && V_VT(&converted.v) == VT_BSTR) {
    BSTR s = V_BSTR(&converted.v);
    return s ? narrow(s, SysStringLen(s)) : std::string();
  }
  return format("(value of type %d)", static_cast<unsigned>(V_VT(v)));
}

Result<Object> Value::takeObject() {
  VARIANT* v = variantOf(*this);
  if (v && V_VT(v) == VT_DISPATCH && V_DISPATCH(v)) {
    IDispatch* object = V_DISPATCH(v);
    V_VT(v) = VT_EMPTY;  // the reference now belongs to the result
    V_DISPATCH(v) = nullptr;
    return Object(object);
  }
  if (v && V_VT(v) == VT_UNKNOWN && V_UNKNOWN(v)) {
    IDispatch* object = nullptr;
    HRESULT hr = V_UNKNOWN(v)->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&object));
    if (FAILED(hr)) return fail(comError(hr));
    VariantClear(v);
    return Object(object);
  }
  return fail(errorf("value is no object (type %d)", v ? static_cast<unsigned>(V_VT(v)) : 0u));
}

Done initThread() {
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (hr == S_OK || hr == S_FALSE) return {};
  return fail(comError(hr));
}

void uninitThread() {
  CoUninitialize();
}

Result<Object> create(std::string_view progID) {
  std::u16string name = toUtf16(progID);
  CLSID clsid{};
  if (FAILED(CLSIDFromProgID(wide(name), &clsid))) {
    HRESULT hr = CLSIDFromString(const_cast<wchar_t*>(wide(name)), &clsid);
    if (FAILED(hr)) return fail(comError(hr));
  }
  Ref<IUnknown> unknown;
  HRESULT hr = CoCreateInstance(clsid, nullptr,
                                CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER,
                                IID_IUnknown, reinterpret_cast<void**>(unknown.out()));
  if (FAILED(hr)) return fail(comError(hr));
  return Object(unknown.release());
}

Result<Object> dispatchOf(const Object& unknown) {
  if (!unknown) return fail(Error("no object"));
  Ref<IDispatch> dispatch;
  HRESULT hr =
      unknownOf(unknown)->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(dispatch.out()));
  if (FAILED(hr)) return fail(comError(hr));
  return Object(dispatch.release());
}

Result<Value> invoke(const Object& target, std::string_view name, CallKind kind,
                     const std::vector<Arg>& args) {
  if (!target) return fail(Error("no object"));
  auto* dispatch = static_cast<IDispatch*>(target.get());
  LCID lcid = GetUserDefaultLCID();

  std::u16string wideName = toUtf16(name);
  auto* names = const_cast<wchar_t*>(wide(wideName));
  DISPID id = 0;
  HRESULT hr = dispatch->GetIDsOfNames(IID_NULL, &names, 1, lcid, &id);
  if (FAILED(hr)) return fail(comError(hr));

  // Texts are owned by `texts`; objects go in without an added reference, so
  // the argument VARIANTs themselves are never cleared.
  std::vector<std::unique_ptr<Bstr>> texts;
  std::vector<VARIANTARG> slots(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    VARIANTARG& slot = slots[args.size() - 1 - i];
    VariantInit(&slot);
    if (const auto* text = std::get_if<std::string>(&args[i])) {
      std::u16string w = toUtf16(*text);
      BSTR s = SysAllocStringLen(wide(w), static_cast<UINT>(w.size()));
      if (!s) return fail(comError(E_OUTOFMEMORY));
      texts.push_back(std::make_unique<Bstr>(s));
      V_VT(&slot) = VT_BSTR;
      V_BSTR(&slot) = s;
    } else {
      const Object* object = std::get<const Object*>(args[i]);
      V_VT(&slot) = VT_DISPATCH;
      V_DISPATCH(&slot) = object ? static_cast<IDispatch*>(object->get()) : nullptr;
    }
  }

  DISPID putID = DISPID_PROPERTYPUT;
  DISPPARAMS params{};
  params.rgvarg = slots.empty() ? nullptr : slots.data();
  params.cArgs = static_cast<UINT>(slots.size());
  if (kind == CallKind::PropertyPut) {
    params.rgdispidNamedArgs = &putID;
    params.cNamedArgs = 1;
  }

  Value result = freshValue();
  EXCEPINFO exception{};
  UINT argError = 0;
  hr = dispatch->Invoke(id, IID_NULL, lcid, static_cast<WORD>(kind), &params,
                        kind == CallKind::PropertyPut ? nullptr : variantOf(result), &exception,
                        &argError);
  if (hr == DISP_E_EXCEPTION) {
    if (exception.pfnDeferredFillIn) exception.pfnDeferredFillIn(&exception);
    Bstr source(exception.bstrSource);
    Bstr description(exception.bstrDescription);
    Bstr helpFile(exception.bstrHelpFile);
    // The call's own HRESULT (DISP_E_EXCEPTION) names the failure; WMI's own
    // code has no text in the system table, its description says what happened.
    // The scode goes along so callers can tell WMI's errors apart by code.
    return fail(comError(hr, description.text(), exception.scode));
  }
  if (FAILED(hr)) return fail(comError(hr));
  return result;
}

Done forEach(const Object& collection, const std::function<Done(const Object& item)>& visit) {
  Result<Value> newEnum = invoke(collection, "_NewEnum", CallKind::PropertyGet);
  if (!newEnum) return fail(newEnum.error());
  const VARIANT* holder = variantOf(*newEnum);
  IUnknown* source = nullptr;
  if (V_VT(holder) == VT_UNKNOWN) source = V_UNKNOWN(holder);
  if (V_VT(holder) == VT_DISPATCH) source = V_DISPATCH(holder);
  if (!source)
    return fail(
        errorf("_NewEnum: value is no object (type %d)", static_cast<unsigned>(V_VT(holder))));

  Ref<IEnumVARIANT> items;
  HRESULT hr = source->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void**>(items.out()));
  if (FAILED(hr)) return fail(comError(hr));

  for (;;) {
    Value item = freshValue();
    ULONG fetched = 0;
    hr = items.get()->Next(1, variantOf(item), &fetched);
    // Access denied, provider failures and time-outs of the query arrive
    // here, after ExecQuery has returned: a failure is never the end.
    if (FAILED(hr)) return fail(comError(hr));
    if (fetched == 0) return {};
    Result<Object> object = item.takeObject();
    if (!object) return fail(object.error());
    if (Done done = visit(*object); !done) return done;
  }
}

}  // namespace automation
