// The stand-in machine.txt with any bytes: the reader keeps every line, its
// Fail lines parse, and the simulation answers queries, creates, deletes and
// storage changes on whatever it read without crashing.
#include "fuzz_support.h"
#include "sim/simmachine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzzing::text(data, size);
  sim::Machine m = sim::Machine::parse(in);
  std::string rendered = m.render();
  FUZZ_CHECK(sim::Machine::parse(rendered).render() == rendered);
  for (const sim::FailRule& rule : m.failRules()) {
    FUZZ_CHECK(!rule.Call.empty());
    FUZZ_CHECK(rule.Skip >= 0 && rule.Count >= -1);
  }

  for (const char* wql : {"SELECT * FROM Win32_ShadowCopy", "SELECT ID FROM Win32_Volume",
                          "SELECT * FROM Win32_ShadowStorage WHERE Volume='x'"}) {
    auto q = sim::parseQuery(wql);
    FUZZ_CHECK(q.has_value());
    FUZZ_CHECK(sim::runQuery(m, *q).has_value());
  }
  // Create on every volume, by drive root and by device ID, then undo.
  std::vector<std::string> names;
  for (sim::Record* v : m.objects("Win32_Volume")) {
    names.push_back(v->get("DriveLetter") + "\\");
    names.push_back(v->get("DeviceID"));
  }
  for (const std::string& name : names) {
    std::string id;
    bool changed = false;
    if (m.createCopy(name, id, changed) != 0) continue;
    FUZZ_CHECK(!id.empty());
  }
  for (sim::Record* v : m.objects("Win32_Volume")) m.trimToMax(*v, 0);
  auto copies = m.objects("Win32_ShadowCopy");
  for (sim::Record* c : copies) m.removeCopy(c);
  FUZZ_CHECK(m.objects("Win32_ShadowCopy").empty());
  return 0;
}
