// COM Automation by late binding, reduced to the operations the WMI code needs.
// Windows implements it with real COM and OLE Automation; the native build
// implements the same calls over a simulated WMI kept in machine.txt.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"

namespace automation {

// An owned reference to an automation object (an IDispatch or IUnknown on
// Windows). Move-only; the reference is released when the holder goes.
class Object {
 public:
  Object() = default;
  explicit Object(void* handle) : handle_(handle) {}
  ~Object() { reset(); }
  Object(Object&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  Object& operator=(Object&& other) noexcept;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  void* get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  void reset();  // Release

 private:
  void* handle_ = nullptr;
};

// The result of a call: an owned VARIANT on Windows. Cleared when destroyed.
class Value {
 public:
  Value() = default;
  explicit Value(void* handle) : handle_(handle) {}
  ~Value() { reset(); }
  Value(Value&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  Value& operator=(Value&& other) noexcept;
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;

  // Empty and null give "", text its text, integers their decimal text.
  std::string text() const;
  // Takes the object out of an object value (the value no longer holds it);
  // an error when the value is no object.
  Result<Object> takeObject();
  void* get() const { return handle_; }
  void reset();  // VariantClear

 private:
  void* handle_ = nullptr;
};

// A call argument: a text (passed as a BSTR made for the call) or an object
// (passed without an added reference).
using Arg = std::variant<std::string, const Object*>;

enum class CallKind { Method = 1, PropertyGet = 2, PropertyPut = 4 };

// CoInitializeEx(nullptr, COINIT_MULTITHREADED); S_OK and S_FALSE succeed.
Done initThread();
void uninitThread();

// CLSIDFromProgID (falling back to CLSIDFromString), then CoCreateInstance for
// IUnknown. The result holds an IUnknown.
Result<Object> create(std::string_view progID);
// QueryInterface for IDispatch.
Result<Object> dispatchOf(const Object& unknown);

// GetIDsOfNames + Invoke. For PropertyPut, `args` holds the one new value.
Result<Value> invoke(const Object& target, std::string_view name, CallKind kind,
                     const std::vector<Arg>& args = {});

// Walks a collection through _NewEnum / IEnumVARIANT, lending each item's
// object to `visit`; the first error of the walk or of a visit ends it.
Done forEach(const Object& collection, const std::function<Done(const Object& item)>& visit);

}  // namespace automation
