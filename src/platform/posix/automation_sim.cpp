// The automation layer of the native build: the WMI scripting objects that a
// WMI script meets, answered from the simulated machine (src/sim). Each call by
// name reads machine.txt under its lock (for Fail lines and current state) and
// writes back what it changed, so several processes can share one machine.
#include <atomic>
#include <memory>

#include "core/text.h"
#include "platform/automation.h"
#include "sim/simmachine.h"
#include "sim/simobjects.h"

namespace {

std::atomic<int> gObjects{0};
std::atomic<int> gValues{0};
thread_local int tInitDepth = 0;

constexpr uint32_t kPointer = 0x80004003;
constexpr uint32_t kNotInitialized = 0x800401F0;

using sim::NodeRef;
using sim::Var;

automation::Object newObject(NodeRef ref) {
  ++gObjects;
  return automation::Object(new NodeRef(std::move(ref)));
}

NodeRef nodeOf(const automation::Object& o) {
  return o.get() != nullptr ? *static_cast<NodeRef*>(o.get()) : nullptr;
}

}  // namespace

namespace sim {
int liveObjects() {
  return gObjects.load();
}
int liveValues() {
  return gValues.load();
}
int threadInitDepth() {
  return tInitDepth;
}
}  // namespace sim

namespace automation {

Object& Object::operator=(Object&& other) noexcept {
  if (this != &other) {
    reset();
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}

void Object::reset() {
  if (handle_ == nullptr) return;
  delete static_cast<NodeRef*>(handle_);
  handle_ = nullptr;
  --gObjects;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    reset();
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}

void Value::reset() {
  if (handle_ == nullptr) return;
  delete static_cast<Var*>(handle_);
  handle_ = nullptr;
  --gValues;
}

std::string Value::text() const {
  if (handle_ == nullptr) return {};
  const Var& v = *static_cast<const Var*>(handle_);
  switch (v.type) {
    case Var::Type::Text:
      return v.text;
    case Var::Type::Int:
      return std::to_string(v.number);
    case Var::Type::Object:
      return "[object]";
    default:
      return {};
  }
}

Result<Object> Value::takeObject() {
  Var* v = static_cast<Var*>(handle_);
  if (v == nullptr || v->type != Var::Type::Object || v->object == nullptr)
    return fail(sim::comError(sim::kTypeMismatch));
  Object out = newObject(std::move(v->object));
  *v = Var{};
  return out;
}

Done initThread() {
  if (auto ok = sim::check("CoInitializeEx"); !ok) return fail(sim::faultError(ok.error()));
  ++tInitDepth;
  return {};
}

void uninitThread() {
  if (tInitDepth > 0) --tInitDepth;
}

Result<Object> create(std::string_view progID) {
  if (tInitDepth == 0) return fail(sim::comError(kNotInitialized));
  if (auto ok = sim::check(progID); !ok) return fail(sim::faultError(ok.error()));
  if (!equalFold(progID, "WbemScripting.SWbemLocator"))
    return fail(sim::comError(sim::kClassString));
  return newObject(sim::newLocator());
}

Result<Object> dispatchOf(const Object& unknown) {
  NodeRef n = nodeOf(unknown);
  if (n == nullptr) return fail(sim::comError(kPointer));
  return newObject(std::move(n));
}

Result<Value> invoke(const Object& target, std::string_view name, CallKind kind,
                     const std::vector<Arg>& args) {
  NodeRef n = nodeOf(target);
  if (n == nullptr) return fail(sim::comError(kPointer));
  std::vector<sim::Arg> simArgs;
  for (const Arg& a : args) {
    if (auto* s = std::get_if<std::string>(&a)) {
      simArgs.emplace_back(*s);
    } else {
      const Object* object = std::get<const Object*>(a);
      simArgs.emplace_back(object != nullptr ? nodeOf(*object) : nullptr);
    }
  }
  sim::CallKind simKind = kind == CallKind::Method        ? sim::CallKind::Method
                          : kind == CallKind::PropertyPut ? sim::CallKind::Put
                                                          : sim::CallKind::Get;
  sim::Answer<Var> result = sim::invoke(*n, name, simKind, simArgs);
  if (!result) return fail(sim::faultError(result.error()));
  ++gValues;
  return Value(new Var(std::move(*result)));
}

Done forEach(const Object& collection, const std::function<Done(const Object& item)>& visit) {
  NodeRef n = nodeOf(collection);
  if (n == nullptr) return fail(sim::comError(kPointer));
  sim::Answer<std::vector<NodeRef>> rows = sim::items(*n);
  if (!rows) return fail(sim::faultError(rows.error()));
  // Each fetch, the one that finds the end included, may be made to fail.
  auto fetch = []() -> Done {
    if (sim::Answer<void> ok = sim::check("Next"); !ok) return fail(sim::faultError(ok.error()));
    return {};
  };
  for (NodeRef& row : *rows) {
    if (Done fetched = fetch(); !fetched) return fetched;
    Object item = newObject(std::move(row));
    if (Done visited = visit(item); !visited) return visited;
  }
  return fetch();
}

}  // namespace automation
