// The automation layer of the native build: the WMI scripting objects that a
// WMI script meets, answered from the simulated machine. Each call by name
// reads machine.txt under its lock (for Fail lines and current state) and
// writes back what it changed, so several processes can share one machine.
#include <algorithm>
#include <atomic>
#include <memory>

#include "core/text.h"
#include "platform/automation.h"
#include "sim/simmachine.h"

namespace {

std::atomic<int> gObjects{0};
std::atomic<int> gValues{0};
thread_local int tInitDepth = 0;

constexpr uint32_t kPointer = 0x80004003;
constexpr uint32_t kNotInitialized = 0x800401F0;
constexpr uint32_t kInvalidObjectPath = 0x8004103A;

enum class Kind {
  Locator,
  Services,
  Class,          // a WMI class object (Get of a class name)
  MethodSet,      // Methods_ of a class
  Method,         // one method of a class
  ParamClass,     // InParameters / OutParameters of a method
  ParamInstance,  // SpawnInstance_ of a parameter class
  OutParams,      // the result of ExecMethod_
  Collection,     // the result of ExecQuery
  Row,            // an instance of a WMI class
};

struct Node {
  Kind kind = Kind::Locator;
  std::string className;
  std::string method;
  sim::Record record;                   // Row, ParamInstance, OutParams
  std::vector<std::string> selected;    // Row: the query's list (empty: all)
  std::vector<std::string> dirty;       // Row: properties put since it was read
  std::vector<sim::Record> rows;        // Collection
  std::vector<std::string> rowsSelect;  // Collection: the query's list
  int32_t returnValue = 0;              // OutParams
};
using Ref = std::shared_ptr<Node>;

// A VARIANT's worth: empty, null, text, 32-bit integer or object.
struct Var {
  enum class Type { Empty, Null, Text, Int, Object } type = Type::Empty;
  std::string text;
  int32_t number = 0;
  Ref object;
};

Var nullVar() {
  return Var{Var::Type::Null, {}, 0, nullptr};
}
Var textVar(std::string s) {
  return Var{Var::Type::Text, std::move(s), 0, nullptr};
}
Var intVar(int32_t n) {
  return Var{Var::Type::Int, {}, n, nullptr};
}
Var objectVar(Node node) {
  return Var{Var::Type::Object, {}, 0, std::make_shared<Node>(std::move(node))};
}

automation::Object newObject(Ref ref) {
  ++gObjects;
  return automation::Object(new Ref(std::move(ref)));
}

Ref nodeOf(const automation::Object& o) {
  return o.get() != nullptr ? *static_cast<Ref*>(o.get()) : nullptr;
}

Node node(Kind kind, std::string className = {}, std::string method = {}) {
  Node n;
  n.kind = kind;
  n.className = std::move(className);
  n.method = std::move(method);
  return n;
}

// Properties a class answers even when the machine line does not give them.
const std::vector<std::string>& classProperties(std::string_view className) {
  static const std::vector<std::string> volume = {
      "DeviceID",   "DriveLetter", "Capacity",  "FreeSpace",    "Label",        "Name",
      "FileSystem", "DriveType",   "BlockSize", "SerialNumber", "SystemVolume", "BootVolume"};
  static const std::vector<std::string> storage = {"Volume", "DiffVolume", "UsedSpace",
                                                   "AllocatedSpace", "MaxSpace"};
  static const std::vector<std::string> copy = {"ID",
                                                "InstallDate",
                                                "VolumeName",
                                                "DeviceObject",
                                                "Count",
                                                "SetID",
                                                "ProviderID",
                                                "OriginatingMachine",
                                                "ServiceMachine",
                                                "ClientAccessible",
                                                "Persistent",
                                                "NoWriters",
                                                "NoAutoRelease",
                                                "Differential",
                                                "ExposedLocally",
                                                "ExposedRemotely",
                                                "ExposedName",
                                                "ExposedPath",
                                                "State"};
  static const std::vector<std::string> none;
  if (equalFold(className, "Win32_Volume")) return volume;
  if (equalFold(className, "Win32_ShadowStorage")) return storage;
  if (equalFold(className, "Win32_ShadowCopy")) return copy;
  return none;
}

bool isProperty(const Node& row, std::string_view name) {
  if (name.size() >= 4 && equalFold(name.substr(0, 4), "Sim.")) return false;
  if (row.record.find(name) != nullptr) return true;
  const auto& known = classProperties(row.className);
  return std::any_of(known.begin(), known.end(),
                     [&](const std::string& p) { return equalFold(p, name); });
}

std::string canonicalClass(std::string_view name) {
  for (const char* c : {"Win32_Volume", "Win32_ShadowStorage", "Win32_ShadowCopy"})
    if (equalFold(name, c)) return c;
  return std::string(name);
}

// Instance rows carry no Sim.* fields: they steer the simulation only.
sim::Record publicRecord(const sim::Record& r) {
  sim::Record out{canonicalClass(r.Class), {}};
  for (const auto& [name, value] : r.Fields)
    if (!(name.size() >= 4 && equalFold(name.substr(0, 4), "Sim.")))
      out.Fields.emplace_back(name, value);
  return out;
}

sim::Record* findInstance(sim::Machine& m, std::string_view className, std::string_view key) {
  std::string keyName = sim::keyOf(className);
  for (sim::Record* r : m.objects(className))
    if (equalFold(r->get(keyName), key)) return r;
  return nullptr;
}

const std::string* textArg(const std::vector<automation::Arg>& args, size_t i) {
  return i < args.size() ? std::get_if<std::string>(&args[i]) : nullptr;
}

// Get of a class name or of an object path Class.Key="value".
Result<Var> getObject(sim::Machine& m, std::string_view path) {
  size_t dot = path.find('.');
  std::string className(path.substr(0, dot));
  if (!sim::knownClass(className)) return fail(sim::comError(sim::kNotFound));
  if (dot == std::string_view::npos) return objectVar(node(Kind::Class, canonicalClass(className)));

  std::string_view rest = path.substr(dot + 1);
  size_t eq = rest.find('=');
  if (eq == std::string_view::npos || !equalFold(rest.substr(0, eq), sim::keyOf(className)))
    return fail(sim::comError(kInvalidObjectPath));
  std::string_view quoted = rest.substr(eq + 1);
  std::string key;
  if (quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"') {
    quoted = quoted.substr(1, quoted.size() - 2);
    for (size_t i = 0; i < quoted.size(); ++i) {
      if (quoted[i] == '\\' && i + 1 < quoted.size()) ++i;
      key += quoted[i];
    }
  } else {
    key = quoted;
  }
  sim::Record* found = findInstance(m, className, key);
  if (found == nullptr) return fail(sim::comError(sim::kNotFound, "Not found"));
  Node row = node(Kind::Row, canonicalClass(className));
  row.record = publicRecord(*found);
  return objectVar(std::move(row));
}

Result<Var> execMethod(sim::Machine& m, bool& changed, const Node& cls,
                       const std::vector<automation::Arg>& args) {
  const std::string* method = textArg(args, 0);
  if (method == nullptr) return fail(sim::comError(sim::kInvalidParameter));
  if (!equalFold(cls.className, "Win32_ShadowCopy") || !equalFold(*method, "Create"))
    return fail(sim::comError(sim::kNotFound));
  sim::Record in;
  if (args.size() > 1) {
    auto* object = std::get_if<const automation::Object*>(&args[1]);
    Ref params = object != nullptr && *object != nullptr ? nodeOf(**object) : nullptr;
    if (params == nullptr || params->kind != Kind::ParamInstance)
      return fail(sim::comError(sim::kInvalidParameter));
    in = params->record;
  }
  Node out = node(Kind::OutParams, "__PARAMETERS", "Create");
  std::string context = in.get("Context");
  std::string volume = in.get("Volume");
  if (!context.empty() && !equalFold(context, "ClientAccessible")) {
    out.returnValue = 5;
  } else if (volume.empty()) {
    out.returnValue = 2;
  } else {
    std::string id;
    out.returnValue = m.createCopy(volume, id);
    if (out.returnValue == 0) {
      changed = true;
      out.record.set("ShadowID", id);
    }
  }
  return objectVar(std::move(out));
}

Result<Var> putRow(sim::Machine& m, bool& changed, const Node& row) {
  sim::Record* target = findInstance(m, row.className, row.record.get(sim::keyOf(row.className)));
  if (target == nullptr) return fail(sim::comError(sim::kNotFound, "Not found"));
  for (const std::string& name : row.dirty) target->set(name, row.record.get(name));
  changed = true;
  if (equalFold(row.className, "Win32_ShadowStorage")) {
    // A lower maximum pushes out the oldest copies at once, as VSS does.
    for (sim::Record* volume : m.objects("Win32_Volume"))
      if (m.storageOf(*volume) == target) m.trimToMax(*volume, 0);
  }
  return Var{};
}

Result<Var> deleteRow(sim::Machine& m, bool& changed, const Node& row) {
  if (!equalFold(row.className, "Win32_ShadowCopy")) return fail(sim::comError(sim::kNotSupported));
  sim::Record* target = findInstance(m, row.className, row.record.get("ID"));
  if (target == nullptr) return fail(sim::comError(sim::kNotFound, "Not found"));
  m.removeCopy(target);
  changed = true;
  return Var{};
}

Error wrongKind() {
  return sim::comError(sim::kMemberNotFound);
}
Error unknownName() {
  return sim::comError(sim::kUnknownName);
}

Result<Var> call(sim::Machine& m, bool& changed, Node& n, std::string_view name,
                 automation::CallKind kind, const std::vector<automation::Arg>& args) {
  using automation::CallKind;
  auto is = [&](std::string_view member) { return equalFold(name, member); };
  auto method = [&](std::string_view member) -> std::optional<Error> {
    if (!is(member)) return std::nullopt;
    if (kind != CallKind::Method) return wrongKind();
    return Error();
  };
  auto getter = [&](std::string_view member) -> std::optional<Error> {
    if (!is(member)) return std::nullopt;
    if (kind != CallKind::PropertyGet) return wrongKind();
    return Error();
  };
  // A member matched with the right kind yields an empty message.
  auto check = [](const std::optional<Error>& e) -> std::optional<Result<Var>> {
    if (!e) return std::nullopt;
    if (!e->message().empty()) return Result<Var>(fail(*e));
    return Result<Var>(Var{});
  };

  switch (n.kind) {
    case Kind::Locator:
      if (auto r = check(method("ConnectServer"))) {
        if (!*r) return *r;
        return objectVar(node(Kind::Services));
      }
      break;
    case Kind::Services:
      if (auto r = check(method("ExecQuery"))) {
        if (!*r) return *r;
        const std::string* wql = textArg(args, 0);
        if (wql == nullptr) return fail(sim::comError(sim::kInvalidParameter));
        auto q = sim::parseQuery(*wql);
        if (!q) return fail(q.error());
        auto rows = sim::runQuery(m, *q);
        if (!rows) return fail(rows.error());
        Node c = node(Kind::Collection, canonicalClass(q->Class));
        c.rows = std::move(*rows);
        c.rowsSelect = q->Properties;
        return objectVar(std::move(c));
      }
      if (auto r = check(method("Get"))) {
        if (!*r) return *r;
        const std::string* path = textArg(args, 0);
        if (path == nullptr || path->empty()) return fail(sim::comError(sim::kInvalidParameter));
        return getObject(m, *path);
      }
      break;
    case Kind::Class:
      if (auto r = check(getter("Methods_"))) {
        if (!*r) return *r;
        return objectVar(node(Kind::MethodSet, n.className));
      }
      if (auto r = check(method("SpawnInstance_"))) {
        if (!*r) return *r;
        return objectVar(node(Kind::Row, n.className));
      }
      if (auto r = check(method("ExecMethod_"))) {
        if (!*r) return *r;
        return execMethod(m, changed, n, args);
      }
      break;
    case Kind::MethodSet:
      if (auto r = check(method("Item"))) {
        if (!*r) return *r;
        const std::string* which = textArg(args, 0);
        if (which == nullptr) return fail(sim::comError(sim::kInvalidParameter));
        if (!equalFold(n.className, "Win32_ShadowCopy") || !equalFold(*which, "Create"))
          return fail(sim::comError(sim::kNotFound));
        return objectVar(node(Kind::Method, n.className, "Create"));
      }
      if (auto r = check(getter("Count"))) {
        if (!*r) return *r;
        return intVar(equalFold(n.className, "Win32_ShadowCopy") ? 1 : 0);
      }
      break;
    case Kind::Method:
      if (auto r = check(getter("InParameters"))) {
        if (!*r) return *r;
        return objectVar(node(Kind::ParamClass, "__PARAMETERS", n.method));
      }
      if (auto r = check(getter("OutParameters"))) {
        if (!*r) return *r;
        return objectVar(node(Kind::ParamClass, "__PARAMETERS", n.method));
      }
      if (auto r = check(getter("Name"))) {
        if (!*r) return *r;
        return textVar(n.method);
      }
      break;
    case Kind::ParamClass:
      if (auto r = check(method("SpawnInstance_"))) {
        if (!*r) return *r;
        return objectVar(node(Kind::ParamInstance, n.className, n.method));
      }
      break;
    case Kind::ParamInstance:
      if (kind == CallKind::PropertyPut) {
        const std::string* value = textArg(args, 0);
        if (value == nullptr) return fail(sim::comError(sim::kTypeMismatch));
        n.record.set(name, *value);
        return Var{};
      }
      if (kind == CallKind::PropertyGet) {
        const std::string* value = n.record.find(name);
        return value != nullptr ? textVar(*value) : nullVar();
      }
      return fail(wrongKind());
    case Kind::OutParams:
      if (auto r = check(getter("ReturnValue"))) {
        if (!*r) return *r;
        return intVar(n.returnValue);
      }
      if (auto r = check(getter("ShadowID"))) {
        if (!*r) return *r;
        const std::string* id = n.record.find("ShadowID");
        return id != nullptr ? textVar(*id) : nullVar();
      }
      break;
    case Kind::Collection:
      if (auto r = check(getter("Count"))) {
        if (!*r) return *r;
        return intVar(static_cast<int32_t>(n.rows.size()));
      }
      break;
    case Kind::Row:
      if (auto r = check(method("Put_"))) {
        if (!*r) return *r;
        return putRow(m, changed, n);
      }
      if (auto r = check(method("Delete_"))) {
        if (!*r) return *r;
        return deleteRow(m, changed, n);
      }
      if (!isProperty(n, name)) break;
      if (kind == CallKind::PropertyPut) {
        const std::string* value = textArg(args, 0);
        if (value == nullptr) return fail(sim::comError(sim::kTypeMismatch));
        n.record.set(name, *value);
        n.dirty.emplace_back(name);
        return Var{};
      }
      if (kind == CallKind::PropertyGet) {
        bool listed = n.selected.empty() || equalFold(name, sim::keyOf(n.className)) ||
                      std::any_of(n.selected.begin(), n.selected.end(),
                                  [&](const std::string& p) { return equalFold(p, name); });
        const std::string* value = n.record.find(name);
        return listed && value != nullptr ? textVar(*value) : nullVar();
      }
      return fail(wrongKind());
  }
  return fail(unknownName());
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
  delete static_cast<Ref*>(handle_);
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
  Done d = sim::transact([](sim::Machine& m, bool&) -> Done {
    if (auto e = m.injected("CoInitializeEx", {})) return fail(*e);
    return {};
  });
  if (d) ++tInitDepth;
  return d;
}

void uninitThread() {
  if (tInitDepth > 0) --tInitDepth;
}

Result<Object> create(std::string_view progID) {
  if (tInitDepth == 0) return fail(sim::comError(kNotInitialized));
  Done d = sim::transact([&](sim::Machine& m, bool&) -> Done {
    if (auto e = m.injected(progID, {})) return fail(*e);
    if (!equalFold(progID, "WbemScripting.SWbemLocator"))
      return fail(sim::comError(sim::kClassString));
    return {};
  });
  if (!d) return fail(d.error());
  return newObject(std::make_shared<Node>(node(Kind::Locator)));
}

Result<Object> dispatchOf(const Object& unknown) {
  Ref n = nodeOf(unknown);
  if (n == nullptr) return fail(sim::comError(kPointer));
  return newObject(std::move(n));
}

Result<Value> invoke(const Object& target, std::string_view name, CallKind kind,
                     const std::vector<Arg>& args) {
  Ref n = nodeOf(target);
  if (n == nullptr) return fail(sim::comError(kPointer));
  std::vector<std::string> texts;
  for (const Arg& a : args)
    if (auto* s = std::get_if<std::string>(&a)) texts.push_back(*s);
  Var result;
  Done d = sim::transact([&](sim::Machine& m, bool& changed) -> Done {
    if (auto e = m.injected(name, texts)) return fail(*e);
    auto r = call(m, changed, *n, name, kind, args);
    if (!r) return fail(r.error());
    result = std::move(*r);
    return {};
  });
  if (!d) return fail(d.error());
  ++gValues;
  return Value(new Var(std::move(result)));
}

Done forEach(const Object& collection, const std::function<Done(const Object& item)>& visit) {
  Ref n = nodeOf(collection);
  if (n == nullptr) return fail(sim::comError(kPointer));
  Done d = sim::transact([&](sim::Machine& m, bool&) -> Done {
    if (auto e = m.injected("_NewEnum", {})) return fail(*e);
    if (n->kind != Kind::Collection) return fail(wrongKind());
    return {};
  });
  if (!d) return d;
  // Each fetch, the one that finds the end included, may be made to fail.
  auto fetch = [] {
    return sim::transact([](sim::Machine& m, bool&) -> Done {
      if (auto e = m.injected("Next", {})) return fail(*e);
      return {};
    });
  };
  for (const sim::Record& r : n->rows) {
    if (Done fetched = fetch(); !fetched) return fetched;
    Node row = node(Kind::Row, n->className);
    row.record = r;
    row.selected = n->rowsSelect;
    Object item = newObject(std::make_shared<Node>(std::move(row)));
    if (Done visited = visit(item); !visited) return visited;
  }
  return fetch();
}

}  // namespace automation
