// Small COM objects of the tests' own: an IDispatch whose members the test
// supplies, an IEnumVARIANT over such objects, and helpers for COM error texts.
// Every object counts AddRef and Release, and its memory belongs to the test,
// so a leaked or extra reference shows up as a count instead of a crash.
#pragma once

#include <gtest/gtest.h>
#include <oaidl.h>
#include <objbase.h>
#include <oleauto.h>
#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/text.h"
#include "platform/automation.h"
#include "platform/win32/wide.h"

namespace fakecom {

// References handed out by all test objects and not yet given back.
inline LONG g_outstanding = 0;

// A COM-ready thread for each test; at the end every reference the test's
// objects handed out must have been given back.
class ComTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

inline std::string narrow(const wchar_t* s) {
  std::wstring w(s);
  return fromUtf16(std::u16string(w.begin(), w.end()));
}

inline BSTR bstr(const std::string& text) {
  std::u16string w = toUtf16(text);
  return SysAllocStringLen(reinterpret_cast<const wchar_t*>(w.data()), static_cast<UINT>(w.size()));
}

// The system's text for a code, as the layer is expected to report it.
inline std::string systemText(HRESULT hr) {
  wchar_t* buffer = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
      nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (n == 0) return "";
  while (n > 0 && (buffer[n - 1] == L'\r' || buffer[n - 1] == L'\n')) --n;
  std::string text = fromUtf16(std::u16string(buffer, buffer + n));
  LocalFree(buffer);
  return text;
}

// Whether `text` is what the layer reports for `hr` (plus an exception
// description): the words Windows (or WMI) has for it, else the code in hex
// (Wine lacks most COM and OLE texts).
inline testing::AssertionResult reportsCode(const std::string& text, HRESULT hr,
                                            const std::string& description = "") {
  const std::string want = platform::win32::codeText(static_cast<DWORD>(hr)) +
                           (description.empty() ? "" : " (" + description + ")");
  if (text == want) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "\"" << text << "\" is not \"" << want << "\"";
}

template <class Interface>
class Counted : public Interface {
 public:
  STDMETHODIMP_(ULONG) AddRef() override {
    ++g_outstanding;
    return static_cast<ULONG>(++refs);
  }
  STDMETHODIMP_(ULONG) Release() override {
    --g_outstanding;
    return static_cast<ULONG>(--refs);
  }
  // A new reference for a holder.
  Interface* ref() {
    AddRef();
    return this;
  }
  LONG refs = 0;
};

// One Invoke as the test object sees it; args in the caller's order.
struct Call {
  WORD flags = 0;
  std::vector<VARIANT*> args;
  std::vector<DISPID> named;
  VARIANT* result = nullptr;
  EXCEPINFO* exception = nullptr;
};
using Handler = std::function<HRESULT(Call&)>;

class Thing : public Counted<IDispatch> {
 public:
  void on(std::string name, Handler handler) {
    members_.emplace_back(std::move(name), std::move(handler));
  }

  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDispatch)) {
      *out = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP GetTypeInfoCount(UINT* count) override {
    *count = 0;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override {
    lastLcid = lcid;
    if (count != 1) return E_INVALIDARG;
    std::string name = narrow(names[0]);
    for (size_t i = 0; i < members_.size(); ++i) {
      if (members_[i].first == name) {
        ids[0] = name == "_NewEnum" ? DISPID_NEWENUM : static_cast<DISPID>(i + 1);
        return S_OK;
      }
    }
    ids[0] = DISPID_UNKNOWN;
    return DISP_E_UNKNOWNNAME;
  }
  STDMETHODIMP Invoke(DISPID id, REFIID, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                      EXCEPINFO* exception, UINT*) override {
    lastLcid = lcid;
    ++invokes;
    size_t index = 0;
    for (; index < members_.size(); ++index) {
      DISPID own =
          members_[index].first == "_NewEnum" ? DISPID_NEWENUM : static_cast<DISPID>(index + 1);
      if (own == id) break;
    }
    if (index == members_.size()) return DISP_E_MEMBERNOTFOUND;
    Call call;
    call.flags = flags;
    for (UINT i = params->cArgs; i > 0; --i) call.args.push_back(&params->rgvarg[i - 1]);
    for (UINT i = 0; i < params->cNamedArgs; ++i)
      call.named.push_back(params->rgdispidNamedArgs[i]);
    call.result = result;
    call.exception = exception;
    return members_[index].second(call);
  }

  LCID lastLcid = 0;
  int invokes = 0;

 private:
  std::vector<std::pair<std::string, Handler>> members_;
};

// Hands out `rows` (a null row is an item that is no object), then reports
// `endStatus` with no item. `failAt` makes that fetch report E_FAIL with its item.
class Rows : public Counted<IEnumVARIANT> {
 public:
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IEnumVARIANT)) {
      *out = static_cast<IEnumVARIANT*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP Next(ULONG count, VARIANT* items, ULONG* fetched) override {
    if (count != 1 || !fetched) return E_INVALIDARG;
    ++fetches;
    if (pos >= rows.size()) {
      *fetched = 0;
      return endStatus;
    }
    size_t at = pos++;
    if (rows[at]) {
      V_VT(items) = VT_DISPATCH;
      V_DISPATCH(items) = rows[at]->ref();
    } else {
      V_VT(items) = VT_I4;
      V_I4(items) = 7;
    }
    *fetched = 1;
    return static_cast<int>(at) == failAt ? E_FAIL : S_OK;
  }
  STDMETHODIMP Skip(ULONG) override { return E_NOTIMPL; }
  STDMETHODIMP Reset() override { return E_NOTIMPL; }
  STDMETHODIMP Clone(IEnumVARIANT**) override { return E_NOTIMPL; }

  std::vector<Thing*> rows;
  size_t pos = 0;
  HRESULT endStatus = S_FALSE;
  int failAt = -1;
  int fetches = 0;
};

// A collection whose _NewEnum gives `rows` as VT_UNKNOWN.
struct Collection {
  Thing object;
  Rows rows;
  Collection() {
    object.on("_NewEnum", [this](Call& call) {
      if (!(call.flags & DISPATCH_PROPERTYGET) || !call.args.empty()) return DISP_E_MEMBERNOTFOUND;
      V_VT(call.result) = VT_UNKNOWN;
      V_UNKNOWN(call.result) = rows.ref();
      return S_OK;
    });
  }
};

// A Thing with a property "Value" that stores what is put and gives back a copy.
struct Store {
  Thing object;
  VARIANT stored;
  Store() {
    VariantInit(&stored);
    object.on("Value", [this](Call& call) -> HRESULT {
      if (call.flags == DISPATCH_PROPERTYGET && call.args.empty())
        return VariantCopy(call.result, &stored);
      if (call.flags == DISPATCH_PROPERTYPUT && call.args.size() == 1 && call.named.size() == 1 &&
          call.named[0] == DISPID_PROPERTYPUT)
        return VariantCopy(&stored, call.args[0]);
      return DISP_E_MEMBERNOTFOUND;
    });
  }
  ~Store() { VariantClear(&stored); }
};

inline std::vector<std::unique_ptr<Thing>> makeRows(int count) {
  std::vector<std::unique_ptr<Thing>> rows;
  for (int i = 0; i < count; ++i) rows.push_back(std::make_unique<Thing>());
  return rows;
}

inline void ComTest::SetUp() {
  g_outstanding = 0;
  ASSERT_TRUE(automation::initThread());
}

inline void ComTest::TearDown() {
  automation::uninitThread();
  EXPECT_EQ(g_outstanding, 0) << "references not given back";
}

}  // namespace fakecom
