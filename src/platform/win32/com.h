// Holders for COM references, BSTRs and VARIANTs, so that no way out of a
// call can leak one.
#pragma once

#include <oaidl.h>
#include <objbase.h>
#include <oleauto.h>
#include <windows.h>

#include <string>
#include <string_view>
#include <utility>

#include "platform/win32/wide.h"

namespace platform::win32 {

// An owned BSTR.
class Bstr {
 public:
  Bstr() = default;
  explicit Bstr(BSTR s) : s_(s) {}
  // A fresh copy of `text`; get() is null when there was no memory for it.
  static Bstr of(std::wstring_view text) {
    return Bstr(SysAllocStringLen(text.data(), static_cast<UINT>(text.size())));
  }
  ~Bstr() { SysFreeString(s_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;

  BSTR get() const { return s_; }
  std::string text() const {
    return s_ ? narrow(std::wstring_view(s_, SysStringLen(s_))) : std::string();
  }

 private:
  BSTR s_ = nullptr;
};

// A VARIANT on the stack that is cleared when it goes.
struct ClearedVariant {
  VARIANT v;
  ClearedVariant() { VariantInit(&v); }
  ~ClearedVariant() { VariantClear(&v); }
  ClearedVariant(const ClearedVariant&) = delete;
  ClearedVariant& operator=(const ClearedVariant&) = delete;
};

// A released-on-exit interface pointer of any kind.
template <class T>
class Ref {
 public:
  Ref() = default;
  ~Ref() {
    if (p_) p_->Release();
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T** out() { return &p_; }
  T* release() { return std::exchange(p_, nullptr); }

 private:
  T* p_ = nullptr;
};

}  // namespace platform::win32
