/*
 * Answers late-bound member calls on simulated WMI objects by reading and changing the machine. A
 * call enters through invoke, which runs under transact, lets a matching Fail line fail it first,
 * and otherwise has member choose the action by the node's kind. Results come back as new nodes,
 * so a caller walks from the locator to the services object, then to a class or a collection, and
 * on to rows or method results. Nodes hold copies of records and not pointers into the machine, so
 * Put_ and Delete_ look the live record up again by its key. Enumeration goes through items, which
 * reads the rows a query stored in its collection.
 */
#include "sim/simobjects.h"

#include <algorithm>

#include "core/text.h"

namespace sim {

// The kind alone decides which names member accepts. A new kind needs a case there, or each call
// on it ends as an unknown name.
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

// One struct serves all kinds; fields that do not belong to a node's kind keep their defaults.
struct Node {
  Kind kind = Kind::Locator;
  std::string className;
  std::string method;
  // A copy, so a put on the node stays local to it until Put_ carries it to the machine.
  Record record;                        // Row, ParamInstance, OutParams
  std::vector<std::string> selected;    // Row: the query's list (empty: all)
  std::vector<std::string> dirty;       // Row: properties put since it was read
  std::vector<Record> rows;             // Collection
  std::vector<std::string> rowsSelect;  // Collection: the query's list
  int32_t returnValue = 0;              // OutParams
};

namespace {

constexpr uint32_t kInvalidObjectPath = 0x8004103A;

// The result converts to an Answer of whatever type the caller returns. The third part stays
// empty, so comError uses the code's own short text.
std::unexpected<Fault> fault(uint32_t code, std::string description = {}) {
  return std::unexpected<Fault>(Fault{code, std::move(description), {}});
}

// Stands for a known property or parameter without a value; a name the object does not have gives
// a fault instead.
Var nullVar() {
  return Var{Var::Type::Null, {}, 0, nullptr};
}
Var textVar(std::string s) {
  return Var{Var::Type::Text, std::move(s), 0, nullptr};
}
Var intVar(int32_t n) {
  return Var{Var::Type::Int, {}, n, nullptr};
}
// Shared ownership lets the object outlive the transaction that made it. Holders of the same
// reference see each other's puts.
Var objectVar(Node node) {
  return Var{Var::Type::Object, {}, 0, std::make_shared<Node>(std::move(node))};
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
  // The function returns a reference, so a class without a list needs a static empty vector and
  // not a temporary one.
  static const std::vector<std::string> none;
  if (equalFold(className, "Win32_Volume")) return volume;
  if (equalFold(className, "Win32_ShadowStorage")) return storage;
  if (equalFold(className, "Win32_ShadowCopy")) return copy;
  return none;
}

bool isSimField(std::string_view name) {
  return name.size() >= 4 && equalFold(name.substr(0, 4), "Sim.");
}

// The Sim.* test comes first, so such a field is unknown to callers even where the record still
// carries it. The class list comes last: a declared property the record lacks passes here and is
// then read as null, not refused.
bool isProperty(const Node& row, std::string_view name) {
  if (isSimField(name)) return false;
  if (row.record.find(name) != nullptr) return true;
  const auto& known = classProperties(row.className);
  return std::any_of(known.begin(), known.end(),
                     [&](const std::string& p) { return equalFold(p, name); });
}

// Gives nodes one spelling whatever case the caller used: win32_volume becomes Win32_Volume. Other
// names pass through unchanged.
std::string canonicalClass(std::string_view name) {
  for (const char* c : {"Win32_Volume", "Win32_ShadowStorage", "Win32_ShadowCopy"})
    if (equalFold(name, c)) return c;
  return std::string(name);
}

// Instance rows carry no Sim.* fields: they steer the simulation only.
Record publicRecord(const Record& r) {
  Record out{canonicalClass(r.Class), {}};
  for (const auto& [name, value] : r.Fields)
    if (!isSimField(name)) out.Fields.emplace_back(name, value);
  return out;
}

// The instance with this key; the objects of a disconnected volume are not there.
Record* findInstance(Machine& m, std::string_view className, std::string_view key) {
  // The pointer leads into the machine's own records, so it must not be kept beyond the current
  // transaction.
  std::string keyName = keyOf(className);
  for (Record* r : m.objects(className))
    if (equalFold(r->get(keyName), key) && !m.absent(*r)) return r;
  return nullptr;
}

// Null means either a missing argument or one that is not text. The pointer leads into args.
const std::string* textArg(const std::vector<Arg>& args, size_t i) {
  return i < args.size() ? std::get_if<std::string>(&args[i]) : nullptr;
}

// Get of a class name or of an object path Class.Key="value".
Answer<Var> getObject(Machine& m, std::string_view path) {
  // Only the first dot splits the path, so the key value may contain dots.
  // Win32_ShadowCopy.ID="{A}" splits at index 16 into the class name and ID="{A}".
  size_t dot = path.find('.');
  std::string className(path.substr(0, dot));
  if (!knownClass(className)) return fault(kNotFound);
  if (dot == std::string_view::npos) return objectVar(node(Kind::Class, canonicalClass(className)));

  std::string_view rest = path.substr(dot + 1);
  size_t eq = rest.find('=');
  // Only the class's key property can address an instance: Win32_ShadowCopy.State="12" is an
  // invalid path, not a search.
  if (eq == std::string_view::npos || !equalFold(rest.substr(0, eq), keyOf(className)))
    return fault(kInvalidObjectPath);
  std::string_view quoted = rest.substr(eq + 1);
  std::string key;
  // The size test keeps a lone quote, which is both front and back, from making size() - 2 wrap
  // around. A value without quotes is taken as it stands, backslashes included.
  if (quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"') {
    quoted = quoted.substr(1, quoted.size() - 2);
    for (size_t i = 0; i < quoted.size(); ++i) {
      if (quoted[i] == '\\' && i + 1 < quoted.size()) ++i;
      key += quoted[i];
    }
  } else {
    key = quoted;
  }
  Record* found = findInstance(m, className, key);
  if (found == nullptr) return fault(kNotFound, "Not found");
  // The selected list stays empty, so a row fetched by path shows all its properties, unlike one
  // from a query that names some.
  Node row = node(Kind::Row, canonicalClass(className));
  row.record = publicRecord(*found);
  return objectVar(std::move(row));
}

// A wrong method or a malformed argument fails the call itself. A refused creation does not: the
// call succeeds and the reason is in ReturnValue, which callers must therefore check.
Answer<Var> execMethod(Machine& m, bool& changed, const Node& cls, const std::vector<Arg>& args) {
  const std::string* method = textArg(args, 0);
  if (method == nullptr) return fault(kInvalidParameter);
  if (!equalFold(cls.className, "Win32_ShadowCopy") || !equalFold(*method, "Create"))
    return fault(kNotFound);
  Record in;
  // Parameters may be left out; the record is then empty, and the missing volume gives return
  // value 2.
  if (args.size() > 1) {
    const NodeRef* params = std::get_if<NodeRef>(&args[1]);
    if (params == nullptr || *params == nullptr || (*params)->kind != Kind::ParamInstance)
      return fault(kInvalidParameter);
    in = (*params)->record;
  }
  Node out = node(Kind::OutParams, "__PARAMETERS", "Create");
  std::string context = in.get("Context");
  std::string volume = in.get("Volume");
  // The context is tested before the volume, so a call with both wrong returns 5. An empty context
  // counts as ClientAccessible.
  if (!context.empty() && !equalFold(context, "ClientAccessible")) {
    out.returnValue = 5;
  } else if (volume.empty()) {
    out.returnValue = 2;
  } else {
    std::string id;
    // createCopy receives changed directly because it may alter the machine even when it returns a
    // failure, and that must be written back too.
    out.returnValue = m.createCopy(volume, id, changed);
    if (out.returnValue == 0) {
      changed = true;
      // Set only on success, so after a refusal ShadowID reads as null.
      out.record.set("ShadowID", id);
    }
  }
  return objectVar(std::move(out));
}

Answer<Var> putRow(Machine& m, bool& changed, const Node& row) {
  Record* target = findInstance(m, row.className, row.record.get(keyOf(row.className)));
  if (target == nullptr) return fault(kNotFound, "Not found");
  // Only the properties put on this row are written, so changes made to the others since the row
  // was read survive.
  for (const std::string& name : row.dirty) target->set(name, row.record.get(name));
  changed = true;
  // The row's volume is found by asking each volume for its storage and comparing addresses, which
  // works because target is the live record and not a copy.
  if (equalFold(row.className, "Win32_ShadowStorage")) {
    // A lower maximum pushes out the oldest copies at once, as VSS does.
    for (Record* volume : m.objects("Win32_Volume"))
      if (m.storageOf(*volume) == target) m.trimToMax(*volume, 0);
  }
  return Var{};
}

// Shadow copies are the only class that can be deleted. The caller's row still exists afterwards,
// but it is looked up again on each use, so a second Delete_ reports that the copy is not found.
Answer<Var> deleteRow(Machine& m, bool& changed, const Node& row) {
  if (!equalFold(row.className, "Win32_ShadowCopy")) return fault(kNotSupported);
  Record* target = findInstance(m, row.className, row.record.get("ID"));
  if (target == nullptr) return fault(kNotFound, "Not found");
  m.removeCopy(target);
  changed = true;
  return Var{};
}

// Each stage has its own code: unreadable text, then an unknown class, then a failure while
// running. The rows are a snapshot, so later changes to the machine do not show in this
// collection.
Answer<Var> query(Machine& m, const std::vector<Arg>& args) {
  const std::string* wql = textArg(args, 0);
  if (wql == nullptr) return fault(kInvalidParameter);
  Result<Query> q = parseQuery(*wql);
  if (!q) return fault(kInvalidQuery);
  if (!knownClass(q->Class)) return fault(kInvalidClass);
  Result<std::vector<Record>> rows = runQuery(m, *q);
  if (!rows) return fault(kGenericFailure, rows.error().message());
  Node c = node(Kind::Collection, canonicalClass(q->Class));
  c.rows = std::move(*rows);
  c.rowsSelect = q->Properties;
  return objectVar(std::move(c));
}

// The member `name` of an object, called as `kind`.
Answer<Var> member(Machine& m, bool& changed, Node& n, std::string_view name, CallKind kind,
                   const std::vector<Arg>& args) {
  // Whether `name` is this member; a member called the wrong way (a method
  // as a property or the other way round) fails with kMemberNotFound.
  std::optional<Fault> wrong;
  // Returns true on a name match even when the call kind is wrong. The case is then taken, and
  // answer reports the recorded fault instead of an unknown name.
  auto is = [&](std::string_view wanted, CallKind natural) {
    if (!equalFold(name, wanted)) return false;
    if (kind != natural) wrong = Fault{kMemberNotFound, {}, {}};
    return true;
  };
  auto method = [&](std::string_view wanted) { return is(wanted, CallKind::Method); };
  auto getter = [&](std::string_view wanted) { return is(wanted, CallKind::Get); };
  // The action comes as a callable so that nothing happens before the kind is checked: reading
  // Delete_ as a property deletes nothing.
  auto answer = [&](auto&& make) -> Answer<Var> {
    if (wrong) return std::unexpected<Fault>(*wrong);
    return make();
  };

  // Leaving a case by break means that the object has no such member, which ends in kUnknownName.
  switch (n.kind) {
    case Kind::Locator:
      // The arguments are not looked at, so any server or namespace connects.
      if (method("ConnectServer")) return answer([] { return objectVar(node(Kind::Services)); });
      break;
    case Kind::Services:
      if (method("ExecQuery")) return answer([&] { return query(m, args); });
      if (method("Get")) {
        return answer([&]() -> Answer<Var> {
          const std::string* path = textArg(args, 0);
          if (path == nullptr || path->empty()) return fault(kInvalidParameter);
          return getObject(m, *path);
        });
      }
      break;
    case Kind::Class:
      if (getter("Methods_"))
        return answer([&] { return objectVar(node(Kind::MethodSet, n.className)); });
      // The new row has an empty record; the class's properties read as null until they are put.
      if (method("SpawnInstance_"))
        return answer([&] { return objectVar(node(Kind::Row, n.className)); });
      if (method("ExecMethod_")) return answer([&] { return execMethod(m, changed, n, args); });
      break;
    case Kind::MethodSet:
      if (method("Item")) {
        return answer([&]() -> Answer<Var> {
          const std::string* which = textArg(args, 0);
          if (which == nullptr) return fault(kInvalidParameter);
          if (!equalFold(n.className, "Win32_ShadowCopy") || !equalFold(*which, "Create"))
            return fault(kNotFound);
          return objectVar(node(Kind::Method, n.className, "Create"));
        });
      }
      // Agrees with Item, which knows Create of Win32_ShadowCopy and no other method.
      if (getter("Count"))
        return answer([&] { return intVar(equalFold(n.className, "Win32_ShadowCopy") ? 1 : 0); });
      break;
    case Kind::Method:
      // Both directions give the same kind of parameter class, which does not list its parameters.
      if (getter("InParameters") || getter("OutParameters"))
        return answer([&] { return objectVar(node(Kind::ParamClass, "__PARAMETERS", n.method)); });
      if (getter("Name")) return answer([&] { return textVar(n.method); });
      break;
    case Kind::ParamClass:
      if (method("SpawnInstance_"))
        return answer([&] { return objectVar(node(Kind::ParamInstance, n.className, n.method)); });
      break;
    case Kind::ParamInstance:
      // Any name is accepted and stored. execMethod reads only Context and Volume, so a misspelled
      // parameter has no effect there.
      if (kind == CallKind::Put) {
        const std::string* value = textArg(args, 0);
        if (value == nullptr) return fault(kTypeMismatch);
        n.record.set(name, *value);
        return Var{};
      }
      if (kind == CallKind::Get) {
        const std::string* value = n.record.find(name);
        return value != nullptr ? textVar(*value) : nullVar();
      }
      return fault(kMemberNotFound);
    case Kind::OutParams:
      if (getter("ReturnValue")) return answer([&] { return intVar(n.returnValue); });
      if (getter("ShadowID")) {
        return answer([&] {
          const std::string* id = n.record.find("ShadowID");
          return id != nullptr ? textVar(*id) : nullVar();
        });
      }
      break;
    case Kind::Collection:
      if (getter("Count"))
        return answer([&] { return intVar(static_cast<int32_t>(n.rows.size())); });
      break;
    case Kind::Row:
      // Put_ and Delete_ must be tried before the property test, which would turn them away as
      // unknown names.
      if (method("Put_")) return answer([&] { return putRow(m, changed, n); });
      if (method("Delete_")) return answer([&] { return deleteRow(m, changed, n); });
      if (!isProperty(n, name)) break;
      if (kind == CallKind::Put) {
        const std::string* value = textArg(args, 0);
        // Values are held as text, so a number must be passed as text too.
        if (value == nullptr) return fault(kTypeMismatch);
        n.record.set(name, *value);
        // A name put twice is listed twice, which does no harm: putRow writes the row's latest
        // value both times.
        n.dirty.emplace_back(name);
        return Var{};
      }
      if (kind == CallKind::Get) {
        // The key can be read even when the query did not ask for it, so that a row can be
        // identified. After SELECT State, both ID and State give their values, while DeviceObject
        // reads as null and is not an error.
        bool listed = n.selected.empty() || equalFold(name, keyOf(n.className)) ||
                      std::any_of(n.selected.begin(), n.selected.end(),
                                  [&](const std::string& p) { return equalFold(p, name); });
        const std::string* value = n.record.find(name);
        return listed && value != nullptr ? textVar(*value) : nullVar();
      }
      return fault(kMemberNotFound);
  }
  return fault(kUnknownName);
}

Fault faultOf(const FailRule& rule) {
  return Fault{rule.HResult, rule.Description, rule.Text};
}

}  // namespace

Error faultError(const Fault& fault) {
  return comError(fault.Code, fault.Description, fault.Text);
}

// Compares the upper 16 bits only: 0x80041001 gives 0x80040000 and counts, while 0x80020003 gives
// 0x80020000 and does not.
bool raisedAsException(uint32_t code) {
  return (code & 0xFFFF0000u) == 0x80040000u;
}

// The start of every chain of calls; making it neither takes the lock nor reads the machine.
NodeRef newLocator() {
  return std::make_shared<Node>(node(Kind::Locator));
}

Answer<Var> invoke(Node& target, std::string_view name, CallKind kind,
                   const std::vector<Arg>& args) {
  // Fail lines are matched against text arguments only. Others are skipped, so positions in this
  // list can differ from those in args.
  std::vector<std::string> texts;
  for (const Arg& a : args)
    if (auto* s = std::get_if<std::string>(&a)) texts.push_back(*s);
  Answer<Var> result = Var{};
  Done locked = transact([&](Machine& m, bool& changed) -> Done {
    // When a rule fires, member is not run and changed stays unset, so the failed call leaves the
    // machine as it was.
    if (auto rule = m.firing(name, texts)) {
      result = std::unexpected<Fault>(faultOf(*rule));
      return {};
    }
    result = member(m, changed, target, name, kind, args);
    // Success here means only that the transaction ran. The call's own fault travels in result,
    // apart from errors of the lock or the file.
    return {};
  });
  // An error of the transaction outranks the call's result, even a successful one.
  if (!locked) return fault(kGenericFailure, locked.error().message());
  return result;
}

// The check comes first, so a Fail line for _NewEnum is counted and can fire on any object, even
// one that is no collection. After it the machine is not needed, as the rows are already in the
// node.
Answer<std::vector<NodeRef>> items(const Node& collection) {
  if (Answer<void> ok = check("_NewEnum"); !ok) return std::unexpected<Fault>(ok.error());
  if (collection.kind != Kind::Collection) return fault(kMemberNotFound);
  std::vector<NodeRef> out;
  for (const Record& r : collection.rows) {
    // Every enumeration makes fresh rows from the stored ones, so a value put on a row but not
    // saved is not seen in the next enumeration.
    Node row = node(Kind::Row, collection.className);
    row.record = r;
    row.selected = collection.rowsSelect;
    out.push_back(std::make_shared<Node>(std::move(row)));
  }
  return out;
}

// For calls that can be made to fail but do nothing else to the machine. No text arguments are
// passed to the rules, and changed is never set, so nothing is written back on its account.
Answer<void> check(std::string_view call) {
  std::optional<Fault> fired;
  Done locked = transact([&](Machine& m, bool&) -> Done {
    if (auto rule = m.firing(call, {})) fired = faultOf(*rule);
    return {};
  });
  if (!locked) return fault(kGenericFailure, locked.error().message());
  if (fired) return std::unexpected<Fault>(*fired);
  return {};
}

}  // namespace sim
