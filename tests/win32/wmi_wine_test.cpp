// The WMI connection against Wine's own WMI scripting objects, and prop /
// propU64 against an object of the tests' own.
//
// What Wine cannot show: it has no shadow copy service, so Win32_ShadowCopy,
// Win32_Volume and Win32_ShadowStorage give no rows, and creating or deleting
// shadow copies cannot be tried here. Those paths are covered by the native
// build's simulated WMI. Wine's WMI objects also answer a property get only
// when the method flag is set as well, which real Windows does not need; prop
// keeps the plain property get, so property reads are tested on our own object
// and Wine's rows are only peeked at with both flags.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/text.h"
#include "fake_dispatch.h"
#include "wmi.h"

namespace {

using automation::CallKind;
using automation::Object;
using namespace fakecom;

// How the tests read a field of one of Wine's rows (see above).
std::string peek(const Object& row, const std::string& name) {
  auto value =
      automation::invoke(row, name, static_cast<CallKind>(DISPATCH_METHOD | DISPATCH_PROPERTYGET));
  return value ? value->text() : "<" + value.error().message() + ">";
}

TEST(WmiWine, QueryDeliversRowsAndCloseUndoesTheSetUp) {
  std::thread([] {
    auto conn = openWMI();
    ASSERT_TRUE(conn) << conn.error().message();
    std::vector<std::string> disks;
    auto done = conn->query("SELECT * FROM Win32_LogicalDisk", [&](const Object& row) -> Done {
      disks.push_back(peek(row, "DeviceID"));
      return {};
    });
    ASSERT_TRUE(done) << done.error().message();
    ASSERT_FALSE(disks.empty());
    for (const std::string& disk : disks) {
      EXPECT_EQ(disk.size(), 2u) << disk;
      EXPECT_EQ(disk.back(), ':') << disk;
    }
    conn->close();
    // The thread is back to no COM at all.
    HRESULT again = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    EXPECT_EQ(again, S_OK);
    if (SUCCEEDED(again)) CoUninitialize();
  }).join();
}

TEST(WmiWine, QueryEdges) {
  std::thread([] {
    auto conn = openWMI();
    ASSERT_TRUE(conn) << conn.error().message();

    int visits = 0;
    auto none = conn->query("SELECT * FROM Win32_LogicalDisk WHERE DeviceID='Q:'",
                            [&](const Object&) -> Done {
                              ++visits;
                              return {};
                            });
    EXPECT_TRUE(none) << none.error().message();
    EXPECT_EQ(visits, 0);

    // Wine lists several processes: the walk stops at the visitor's first error.
    visits = 0;
    auto stopped = conn->query("SELECT * FROM Win32_Process", [&](const Object& row) -> Done {
      EXPECT_TRUE(row);
      if (++visits == 2) return fail(Error("second row refused"));
      return {};
    });
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message(), "second row refused");
    EXPECT_EQ(visits, 2);

    auto bad = conn->query("SELEC nonsense", [](const Object&) -> Done { return {}; });
    ASSERT_FALSE(bad);
    ASSERT_NE(bad.error().inner(), nullptr);
    // WMI raises an exception (scode WBEM_E_INVALID_QUERY); the text is that of
    // the call's own DISP_E_EXCEPTION, followed by a description if Wine gives one.
    const std::string& text = bad.error().inner()->message();
    const std::string head = platform::win32::codeText(static_cast<DWORD>(DISP_E_EXCEPTION));
    EXPECT_TRUE(text.starts_with(head)) << text;
    EXPECT_EQ(bad.error().message(), "SELEC nonsense: " + bad.error().inner()->message());
    conn->close();
  }).join();
}

TEST(WmiWine, OpenOnAThreadAlreadyInitialised) {
  std::thread([] {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    auto conn = openWMI();  // S_FALSE inside
    ASSERT_TRUE(conn) << conn.error().message();
    conn->close();
    CoUninitialize();
    // close gave back exactly its own initialisation.
    HRESULT again = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    EXPECT_EQ(again, S_OK);
    if (SUCCEEDED(again)) CoUninitialize();
  }).join();
}

TEST(WmiWine, OpenInAnotherApartmentFails) {
  std::thread([] {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    auto conn = openWMI();
    ASSERT_FALSE(conn);
    ASSERT_NE(conn.error().inner(), nullptr);
    EXPECT_TRUE(reportsCode(conn.error().inner()->message(), RPC_E_CHANGED_MODE));
    EXPECT_EQ(conn.error().message(), "CoInitializeEx: " + conn.error().inner()->message());
    CoUninitialize();
  }).join();
}

class WmiProp : public ComTest {};

TEST_F(WmiProp, TextAndNumbers) {
  struct Case {
    const char* name;
    std::function<void(VARIANT&)> fill;
    std::string text;
    bool numberOK;
    uint64_t number;
  };
  const Case cases[] = {
      {"64-bit as text",
       [](VARIANT& v) { V_VT(&v) = VT_BSTR, V_BSTR(&v) = bstr("18446744073709551615"); },
       "18446744073709551615", true, 18446744073709551615ULL},
      {"32-bit zero", [](VARIANT& v) { V_VT(&v) = VT_I4, V_I4(&v) = 0; }, "0", true, 0},
      {"32-bit", [](VARIANT& v) { V_VT(&v) = VT_I4, V_I4(&v) = 12; }, "12", true, 12},
      {"null", [](VARIANT& v) { V_VT(&v) = VT_NULL; }, "", true, 0},
      {"empty", [](VARIANT&) {}, "", true, 0},
      {"too large",
       [](VARIANT& v) { V_VT(&v) = VT_BSTR, V_BSTR(&v) = bstr("18446744073709551616"); },
       "18446744073709551616", false, 0},
      {"negative", [](VARIANT& v) { V_VT(&v) = VT_I4, V_I4(&v) = -1; }, "-1", false, 0},
      {"blank inside", [](VARIANT& v) { V_VT(&v) = VT_BSTR, V_BSTR(&v) = bstr("1 2"); }, "1 2",
       false, 0},
  };
  for (const Case& c : cases) {
    Store store;
    c.fill(store.stored);
    Object object(store.object.ref());
    auto text = prop(object, "Value");
    ASSERT_TRUE(text) << c.name << ": " << text.error().message();
    EXPECT_EQ(*text, c.text) << c.name;
    auto number = propU64(object, "Value");
    EXPECT_EQ(number.has_value(), c.numberOK) << c.name;
    if (number) {
      EXPECT_EQ(*number, c.number) << c.name;
    } else {
      EXPECT_NE(number.error().message().find(quote(c.text)), std::string::npos)
          << c.name << ": " << number.error().message();
    }
  }
}

TEST_F(WmiProp, FailureNamesTheProperty) {
  Thing thing;
  thing.on("Quota", [](Call& call) -> HRESULT {
    call.exception->scode = E_ACCESSDENIED;
    call.exception->bstrDescription = bstr("not yours");
    return DISP_E_EXCEPTION;
  });
  Object object(thing.ref());
  for (const char* name : {"Quota", "Missing"}) {
    auto text = prop(object, name);
    ASSERT_FALSE(text) << name;
    ASSERT_NE(text.error().inner(), nullptr) << name;
    EXPECT_EQ(text.error().message(), std::string(name) + ": " + text.error().inner()->message());
    auto number = propU64(object, name);
    ASSERT_FALSE(number) << name;
    EXPECT_EQ(number.error().message(), text.error().message());
  }
  auto quota = prop(object, "Quota");
  EXPECT_TRUE(reportsCode(quota.error().inner()->message(), DISP_E_EXCEPTION, "not yours"));
}

}  // namespace
