// The simulated WMI as an in-process COM server, for running the real Windows
// program under Wine: registered in the test prefix as the class behind the
// ProgID WbemScripting.SWbemLocator, it answers the program's scripting calls
// (through IDispatch and IEnumVARIANT) from the same machine model and
// machine.txt as the native build's automation layer. Never shipped.
#include <oaidl.h>
#include <objbase.h>
#include <oleauto.h>
#include <windows.h>

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/text.h"
#include "sim/simobjects.h"

namespace {

// {6B1E5A4C-2F3D-4E8A-9C71-53D0A2B4E9F1}: the class registered for the ProgID.
constexpr CLSID kServerClass = {
    0x6b1e5a4c, 0x2f3d, 0x4e8a, {0x9c, 0x71, 0x53, 0xd0, 0xa2, 0xb4, 0xe9, 0xf1}};
// {0D7C3B2E-5A61-4F09-B8E4-7A2C91D5F306}: answers QueryInterface only on the
// server's own objects, so an object argument can be told apart from others.
constexpr IID kOwnObject = {
    0x0d7c3b2e, 0x5a61, 0x4f09, {0xb8, 0xe4, 0x7a, 0x2c, 0x91, 0xd5, 0xf3, 0x06}};

std::atomic<long> gLive{0};   // objects handed out and not yet released
std::atomic<long> gLocks{0};  // IClassFactory::LockServer

std::string narrow(const wchar_t* text, size_t length) {
  return fromUtf16(std::u16string_view(reinterpret_cast<const char16_t*>(text), length));
}

BSTR bstr(std::string_view text) {
  std::u16string w = toUtf16(text);
  return SysAllocStringLen(reinterpret_cast<const wchar_t*>(w.data()), static_cast<UINT>(w.size()));
}

// Names get their DISPIDs on first use, the same for every object; the
// member itself is resolved when it is called, as WMI's objects do.
class Names {
 public:
  DISPID idOf(const std::string& name) {
    if (equalFold(name, "_NewEnum")) return DISPID_NEWENUM;
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < names_.size(); ++i)
      if (equalFold(names_[i], name)) return static_cast<DISPID>(i + 1);
    names_.push_back(name);
    return static_cast<DISPID>(names_.size());
  }
  std::optional<std::string> nameOf(DISPID id) {
    if (id == DISPID_NEWENUM) return "_NewEnum";
    std::lock_guard<std::mutex> lock(mutex_);
    if (id < 1 || static_cast<size_t>(id) > names_.size()) return std::nullopt;
    return names_[static_cast<size_t>(id) - 1];
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> names_;
};
Names gNames;

// Reference counting shared by the server's objects.
template <class Interface>
class Unknown : public Interface {
 public:
  Unknown() { ++gLive; }
  virtual ~Unknown() { --gLive; }
  Unknown(const Unknown&) = delete;
  Unknown& operator=(const Unknown&) = delete;

  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  // Hands out this object as `iid` when it is one of `own`.
  HRESULT answer(REFIID iid, void** out, std::initializer_list<const IID*> own) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    for (const IID* candidate : own) {
      if (IsEqualIID(iid, *candidate)) {
        *out = static_cast<Interface*>(this);
        AddRef();
        return S_OK;
      }
    }
    return E_NOINTERFACE;
  }

 private:
  std::atomic<ULONG> refs_{1};
};

// WMI's failures reach the caller as an exception with WMI's code and
// description; dispatch errors are the call's own result.
HRESULT raise(const sim::Fault& fault, EXCEPINFO* exception) {
  if (!sim::raisedAsException(fault.Code) || exception == nullptr)
    return static_cast<HRESULT>(fault.Code);
  *exception = EXCEPINFO{};
  exception->scode = static_cast<SCODE>(fault.Code);
  exception->bstrSource = bstr("SWbemObjectEx");
  // WMI always describes its failure; without a description of the Fail
  // line's own, the code's short text stands in.
  exception->bstrDescription =
      bstr(fault.Description.empty() ? sim::comError(fault.Code, {}, fault.Text).message()
                                     : fault.Description);
  return DISP_E_EXCEPTION;
}

class Object final : public Unknown<IDispatch> {
 public:
  explicit Object(sim::NodeRef node) : node_(std::move(node)) {}
  const sim::NodeRef& node() const { return node_; }

  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    return answer(iid, out, {&IID_IUnknown, &IID_IDispatch, &kOwnObject});
  }
  STDMETHODIMP GetTypeInfoCount(UINT* count) override {
    if (count == nullptr) return E_POINTER;
    *count = 0;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
    if (info != nullptr) *info = nullptr;
    return DISP_E_BADINDEX;
  }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    if (names == nullptr || ids == nullptr) return E_POINTER;
    if (count == 0) return S_OK;
    ids[0] = gNames.idOf(narrow(names[0], wcslen(names[0])));
    // Named arguments are not supported.
    for (UINT i = 1; i < count; ++i) ids[i] = DISPID_UNKNOWN;
    return count > 1 ? DISP_E_UNKNOWNNAME : S_OK;
  }
  STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                      EXCEPINFO* exception, UINT* argError) override;

 private:
  sim::NodeRef node_;
};

class Enumerator final : public Unknown<IEnumVARIANT> {
 public:
  Enumerator(std::vector<sim::NodeRef> rows, size_t next) : rows_(std::move(rows)), next_(next) {}

  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    return answer(iid, out, {&IID_IUnknown, &IID_IEnumVARIANT});
  }
  STDMETHODIMP Next(ULONG wanted, VARIANT* items, ULONG* fetched) override {
    if (fetched != nullptr) *fetched = 0;
    if (items == nullptr || (fetched == nullptr && wanted != 1)) return E_POINTER;
    // A Fail line for Next fails the fetch itself, with nothing fetched.
    if (auto ok = sim::check("Next"); !ok) return static_cast<HRESULT>(ok.error().Code);
    ULONG got = 0;
    for (; got < wanted && next_ < rows_.size(); ++got) {
      VariantInit(&items[got]);
      V_VT(&items[got]) = VT_DISPATCH;
      V_DISPATCH(&items[got]) = new Object(rows_[next_++]);
    }
    if (fetched != nullptr) *fetched = got;
    return got == wanted ? S_OK : S_FALSE;
  }
  STDMETHODIMP Skip(ULONG count) override {
    size_t left = rows_.size() - next_;
    next_ += count < left ? count : left;
    return count <= left ? S_OK : S_FALSE;
  }
  STDMETHODIMP Reset() override {
    next_ = 0;
    return S_OK;
  }
  STDMETHODIMP Clone(IEnumVARIANT** out) override {
    if (out == nullptr) return E_POINTER;
    *out = new Enumerator(rows_, next_);
    return S_OK;
  }

 private:
  std::vector<sim::NodeRef> rows_;
  size_t next_ = 0;
};

// An argument as the model takes it: a text, or one of our objects (null for
// anyone else's). Other VARIANT kinds go as their text.
HRESULT argument(const VARIANT& in, sim::Arg& out) {
  const VARIANT* v = &in;
  if (V_VT(v) == (VT_BYREF | VT_VARIANT) && V_VARIANTREF(v) != nullptr) v = V_VARIANTREF(v);
  if (V_VT(v) == VT_BSTR) {
    BSTR s = V_BSTR(v);
    out = s != nullptr ? narrow(s, SysStringLen(s)) : std::string();
    return S_OK;
  }
  if (V_VT(v) == VT_DISPATCH || V_VT(v) == VT_UNKNOWN) {
    IUnknown* unknown = V_VT(v) == VT_DISPATCH ? V_DISPATCH(v) : V_UNKNOWN(v);
    sim::NodeRef node;
    IDispatch* own = nullptr;
    if (unknown != nullptr &&
        SUCCEEDED(unknown->QueryInterface(kOwnObject, reinterpret_cast<void**>(&own)))) {
      node = static_cast<Object*>(own)->node();
      own->Release();
    }
    out = std::move(node);
    return S_OK;
  }
  VARIANT text;
  VariantInit(&text);
  HRESULT hr = VariantChangeType(&text, const_cast<VARIANT*>(v), 0, VT_BSTR);
  if (FAILED(hr)) return DISP_E_TYPEMISMATCH;
  out = narrow(V_BSTR(&text), SysStringLen(V_BSTR(&text)));
  VariantClear(&text);
  return S_OK;
}

void store(sim::Var value, VARIANT* result) {
  if (result == nullptr) return;
  VariantInit(result);
  switch (value.type) {
    case sim::Var::Type::Empty:
      break;
    case sim::Var::Type::Null:
      V_VT(result) = VT_NULL;
      break;
    case sim::Var::Type::Text:
      V_VT(result) = VT_BSTR;
      V_BSTR(result) = bstr(value.text);
      break;
    case sim::Var::Type::Int:
      V_VT(result) = VT_I4;
      V_I4(result) = value.number;
      break;
    case sim::Var::Type::Object:
      V_VT(result) = VT_DISPATCH;
      V_DISPATCH(result) = new Object(std::move(value.object));
      break;
  }
}

STDMETHODIMP Object::Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params,
                            VARIANT* result, EXCEPINFO* exception, UINT* argError) {
  if (params == nullptr) return E_POINTER;
  std::optional<std::string> name = gNames.nameOf(id);
  if (!name) return DISP_E_MEMBERNOTFOUND;
  bool put = (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0;
  if (put ? params->cNamedArgs != 1 || params->rgdispidNamedArgs[0] != DISPID_PROPERTYPUT
          : params->cNamedArgs != 0)
    return DISP_E_NONAMEDARGS;

  if (id == DISPID_NEWENUM) {
    if (put) return DISP_E_MEMBERNOTFOUND;
    sim::Answer<std::vector<sim::NodeRef>> rows = sim::items(*node_);
    if (!rows) return raise(rows.error(), exception);
    if (result != nullptr) {
      VariantInit(result);
      V_VT(result) = VT_UNKNOWN;
      V_UNKNOWN(result) = new Enumerator(std::move(*rows), 0);
    }
    return S_OK;
  }

  // Arguments come last first.
  std::vector<sim::Arg> args(params->cArgs);
  for (UINT i = 0; i < params->cArgs; ++i) {
    HRESULT hr = argument(params->rgvarg[params->cArgs - 1 - i], args[i]);
    if (FAILED(hr)) {
      if (argError != nullptr) *argError = params->cArgs - 1 - i;
      return hr;
    }
  }

  sim::Answer<sim::Var> outcome;
  if (put) {
    outcome = sim::invoke(*node_, *name, sim::CallKind::Put, args);
  } else if (flags & DISPATCH_METHOD) {
    outcome = sim::invoke(*node_, *name, sim::CallKind::Method, args);
    // Script hosts set both flags for a property read.
    if (!outcome && (flags & DISPATCH_PROPERTYGET) && outcome.error().Code == sim::kMemberNotFound)
      outcome = sim::invoke(*node_, *name, sim::CallKind::Get, args);
  } else {
    outcome = sim::invoke(*node_, *name, sim::CallKind::Get, args);
  }
  if (!outcome) return raise(outcome.error(), exception);
  store(std::move(*outcome), put ? nullptr : result);
  return S_OK;
}

class Factory final : public Unknown<IClassFactory> {
 public:
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    return answer(iid, out, {&IID_IUnknown, &IID_IClassFactory});
  }
  STDMETHODIMP CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    auto* locator = new Object(sim::newLocator());
    HRESULT hr = locator->QueryInterface(iid, out);
    locator->Release();
    return hr;
  }
  STDMETHODIMP LockServer(BOOL lock) override {
    gLocks += lock ? 1 : -1;
    return S_OK;
  }
};

}  // namespace

extern "C" HRESULT __stdcall DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (!IsEqualCLSID(clsid, kServerClass)) return CLASS_E_CLASSNOTAVAILABLE;
  auto* factory = new Factory();
  HRESULT hr = factory->QueryInterface(iid, out);
  factory->Release();
  return hr;
}

extern "C" HRESULT __stdcall DllCanUnloadNow() {
  return gLive == 0 && gLocks == 0 ? S_OK : S_FALSE;
}
