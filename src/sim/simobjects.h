// The WMI scripting objects of the simulated machine as a WMI script meets
// them: the locator, the services object, classes and their methods, method
// parameters, query results and rows. Both faces of the simulation (the native
// build's automation layer and the tests' COM server on Windows) hand every
// call by name to `invoke`, so they answer alike.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"
#include "sim/simmachine.h"

namespace sim {

// A failed call: its HRESULT and, for WMI's own failures, the description
// that WMI puts in the exception.
struct Fault {
  uint32_t Code = kGenericFailure;
  std::string Description;
  std::string Text;  // a Fail line's wording of the code, as a translated Windows gives it
};
template <class T>
using Answer = std::expected<T, Fault>;

// The native build's text of a fault (see comError).
Error faultError(const Fault& fault);
// WMI's failures (facility ITF, 0x8004xxxx) reach a script as an exception;
// dispatch errors (0x8002xxxx) are the call's own result.
bool raisedAsException(uint32_t code);

struct Node;
using NodeRef = std::shared_ptr<Node>;

// A VARIANT's worth: empty, null, text, 32-bit integer or object. WMI hands
// 64-bit integers over as text.
struct Var {
  enum class Type { Empty, Null, Text, Int, Object } type = Type::Empty;
  std::string text;
  int32_t number = 0;
  NodeRef object;
};

enum class CallKind { Method, Get, Put };
// A call argument: a text or one of the simulation's objects (null for any
// other object).
using Arg = std::variant<std::string, NodeRef>;

// The object that CoCreateInstance of the locator gives.
NodeRef newLocator();

// A call by name, under the machine lock: a Fail line naming the member (and,
// with Arg, one of the text arguments) fails it first; then the member answers.
Answer<Var> invoke(Node& target, std::string_view name, CallKind kind,
                   const std::vector<Arg>& args);

// Walking a query result: a Fail line for "_NewEnum" fails the start; the
// rows come as objects. Anything but a query result has no _NewEnum.
Answer<std::vector<NodeRef>> items(const Node& collection);

// A Fail line for a call that is no member (CoInitializeEx, the ProgID, an
// enumerator's Next), checked under the machine lock.
Answer<void> check(std::string_view call);

}  // namespace sim
