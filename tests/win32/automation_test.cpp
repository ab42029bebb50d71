// The Automation layer against the tests' own IDispatch / IEnumVARIANT objects.
#include "platform/automation.h"

#include <gtest/gtest.h>
#include <oaidl.h>
#include <objbase.h>
#include <oleauto.h>
#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/format.h"
#include "fake_dispatch.h"
#include "wmi.h"

namespace {

using automation::CallKind;
using automation::Object;
using namespace fakecom;

class Automation : public ComTest {};

TEST_F(Automation, InitThreadAcceptsAnAlreadyInitialisedThread) {
  std::thread([] {
    auto first = automation::initThread();
    auto second = automation::initThread();  // S_FALSE
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
    if (second) automation::uninitThread();
    if (first) automation::uninitThread();
  }).join();
}

TEST_F(Automation, InitThreadReportsAnotherApartmentModel) {
  std::thread([] {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    auto init = automation::initThread();
    ASSERT_FALSE(init);
    EXPECT_TRUE(reportsCode(init.error().message(), RPC_E_CHANGED_MODE));
    CoUninitialize();
  }).join();
}

TEST_F(Automation, MethodPassesTextsLastFirstInTheUserLocale) {
  Thing thing;
  thing.on("Join", [](Call& call) -> HRESULT {
    if (call.flags != DISPATCH_METHOD || call.args.size() != 2 || !call.named.empty())
      return DISP_E_MEMBERNOTFOUND;
    for (VARIANT* arg : call.args)
      if (V_VT(arg) != VT_BSTR) return DISP_E_TYPEMISMATCH;
    std::string joined = narrow(V_BSTR(call.args[0])) + "|" + narrow(V_BSTR(call.args[1]));
    V_VT(call.result) = VT_BSTR;
    V_BSTR(call.result) = bstr(joined);
    return S_OK;
  });
  Object target(thing.ref());

  auto joined = automation::invoke(target, "Join", CallKind::Method,
                                   {std::string("first"), std::string("Grüße ✓")});
  ASSERT_TRUE(joined) << joined.error().message();
  EXPECT_EQ(joined->text(), "first|Grüße ✓");
  EXPECT_EQ(thing.lastLcid, GetUserDefaultLCID());

  auto asProperty = automation::invoke(target, "Join", CallKind::PropertyGet,
                                       {std::string("a"), std::string("b")});
  ASSERT_FALSE(asProperty);
  EXPECT_TRUE(reportsCode(asProperty.error().message(), DISP_E_MEMBERNOTFOUND));
}

TEST_F(Automation, PropertyPutThenGet) {
  Store store;
  Object target(store.object.ref());
  auto put = automation::invoke(target, "Value", CallKind::PropertyPut, {std::string("kept")});
  ASSERT_TRUE(put) << put.error().message();
  EXPECT_EQ(put->text(), "");
  auto get = automation::invoke(target, "Value", CallKind::PropertyGet);
  ASSERT_TRUE(get) << get.error().message();
  EXPECT_EQ(get->text(), "kept");
  // A method call is a different kind of call, which this property refuses.
  EXPECT_FALSE(automation::invoke(target, "Value", CallKind::Method));
}

TEST_F(Automation, ValueText) {
  struct Case {
    const char* name;
    std::function<void(VARIANT&)> fill;
    std::string text;
  };
  const Case cases[] = {
      {"empty", [](VARIANT&) {}, ""},
      {"null", [](VARIANT& v) { V_VT(&v) = VT_NULL; }, ""},
      {"text", [](VARIANT& v) { V_VT(&v) = VT_BSTR, V_BSTR(&v) = bstr("Grüße"); }, "Grüße"},
      {"i4 zero", [](VARIANT& v) { V_VT(&v) = VT_I4, V_I4(&v) = 0; }, "0"},
      {"i4", [](VARIANT& v) { V_VT(&v) = VT_I4, V_I4(&v) = -2147483647 - 1; }, "-2147483648"},
      {"ui4", [](VARIANT& v) { V_VT(&v) = VT_UI4, V_UI4(&v) = 4000000000u; }, "4000000000"},
      {"i8", [](VARIANT& v) { V_VT(&v) = VT_I8, V_I8(&v) = -9000000000000000000LL; },
       "-9000000000000000000"},
      {"ui8", [](VARIANT& v) { V_VT(&v) = VT_UI8, V_UI8(&v) = 18446744073709551615ULL; },
       "18446744073709551615"},
      {"ui1", [](VARIANT& v) { V_VT(&v) = VT_UI1, V_UI1(&v) = 200; }, "200"},
      {"i2", [](VARIANT& v) { V_VT(&v) = VT_I2, V_I2(&v) = -5; }, "-5"},
      {"bool", [](VARIANT& v) { V_VT(&v) = VT_BOOL, V_BOOL(&v) = VARIANT_TRUE; }, "true"},
  };
  for (const Case& c : cases) {
    Store store;
    c.fill(store.stored);
    Object target(store.object.ref());
    auto value = automation::invoke(target, "Value", CallKind::PropertyGet);
    ASSERT_TRUE(value) << c.name;
    EXPECT_EQ(value->text(), c.text) << c.name;
  }
}

TEST_F(Automation, ObjectArgumentGoesWithoutAnAddedReference) {
  Thing other;
  Thing thing;
  LONG refsDuringCall = -1;
  thing.on("Same", [&](Call& call) -> HRESULT {
    if (call.args.size() != 1 || V_VT(call.args[0]) != VT_DISPATCH) return DISP_E_TYPEMISMATCH;
    refsDuringCall = other.refs;
    V_VT(call.result) = VT_BOOL;
    V_BOOL(call.result) =
        V_DISPATCH(call.args[0]) == static_cast<IDispatch*>(&other) ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  });
  Object target(thing.ref());
  Object argument(other.ref());
  auto same = automation::invoke(target, "Same", CallKind::Method, {&argument});
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(same->text(), "true");
  EXPECT_EQ(refsDuringCall, 1);
  EXPECT_EQ(other.refs, 1);
}

TEST_F(Automation, TakeObject) {
  Thing child;
  Thing thing;
  VARTYPE kind = VT_DISPATCH;
  thing.on("Child", [&](Call& call) -> HRESULT {
    V_VT(call.result) = kind;
    if (kind == VT_DISPATCH) V_DISPATCH(call.result) = child.ref();
    if (kind == VT_UNKNOWN) V_UNKNOWN(call.result) = child.ref();
    if (kind == VT_I4) V_I4(call.result) = 5;
    return S_OK;
  });
  Object target(thing.ref());

  for (VARTYPE k : {VT_DISPATCH, VT_UNKNOWN}) {
    kind = k;
    auto value = automation::invoke(target, "Child", CallKind::Method);
    ASSERT_TRUE(value);
    auto object = value->takeObject();
    ASSERT_TRUE(object) << object.error().message();
    EXPECT_EQ(object->get(), static_cast<IDispatch*>(&child));
    EXPECT_EQ(value->text(), "");  // the value holds it no more
    value->reset();
    EXPECT_EQ(child.refs, 1) << "kind " << k;
    object->reset();
    EXPECT_EQ(child.refs, 0);
  }

  kind = VT_I4;
  auto value = automation::invoke(target, "Child", CallKind::Method);
  ASSERT_TRUE(value);
  EXPECT_FALSE(value->takeObject());
  EXPECT_EQ(value->text(), "5");
}

TEST_F(Automation, UnknownNameIsNeverInvoked) {
  Thing thing;
  Object target(thing.ref());
  auto result = automation::invoke(target, "Missing", CallKind::Method);
  ASSERT_FALSE(result);
  EXPECT_TRUE(reportsCode(result.error().message(), DISP_E_UNKNOWNNAME));
  EXPECT_EQ(thing.invokes, 0);
}

HRESULT STDAPICALLTYPE fillLater(EXCEPINFO* info) {
  info->bstrDescription = bstr("filled later");
  info->scode = E_INVALIDARG;
  info->pfnDeferredFillIn = nullptr;
  return S_OK;
}

TEST_F(Automation, ErrorTexts) {
  ASSERT_FALSE(systemText(E_INVALIDARG).empty());  // so "plain failure" checks the exact text
  struct Case {
    const char* name;
    HRESULT returned;
    SCODE scode;
    const char* description;
    bool deferred;
    HRESULT reported;
    std::string reportedDescription;
    SCODE reportedScode;
  };
  const Case cases[] = {
      // An exception is reported by the call's own HRESULT, whatever its scode says;
      // the scode is carried beside it.
      {"exception with description", DISP_E_EXCEPTION, E_INVALIDARG, "quota", false,
       DISP_E_EXCEPTION, "quota", E_INVALIDARG},
      {"exception without scode", DISP_E_EXCEPTION, 0, "quota", false, DISP_E_EXCEPTION, "quota",
       0},
      {"empty description", DISP_E_EXCEPTION, E_INVALIDARG, "", false, DISP_E_EXCEPTION, "",
       E_INVALIDARG},
      {"deferred fill-in", DISP_E_EXCEPTION, 0, nullptr, true, DISP_E_EXCEPTION, "filled later",
       E_INVALIDARG},
      {"plain failure", E_INVALIDARG, 0, nullptr, false, E_INVALIDARG, "", 0},
  };
  for (const Case& c : cases) {
    Thing thing;
    thing.on("Fail", [&](Call& call) -> HRESULT {
      if (c.returned == DISP_E_EXCEPTION) {
        call.exception->scode = c.scode;
        call.exception->bstrSource = bstr("test object");
        call.exception->bstrHelpFile = bstr("help.chm");
        if (c.description) call.exception->bstrDescription = bstr(c.description);
        if (c.deferred) call.exception->pfnDeferredFillIn = fillLater;
      }
      return c.returned;
    });
    Object target(thing.ref());
    auto result = automation::invoke(target, "Fail", CallKind::Method, {std::string("argument")});
    ASSERT_FALSE(result) << c.name;
    EXPECT_TRUE(reportsCode(result.error().message(), c.reported, c.reportedDescription)) << c.name;
    ASSERT_NE(result.error().comCode(), nullptr) << c.name;
    EXPECT_EQ(result.error().comCode()->HResult, static_cast<uint32_t>(c.reported)) << c.name;
    EXPECT_EQ(result.error().comCode()->Scode, static_cast<uint32_t>(c.reportedScode)) << c.name;
  }
}

// A German Windows describes WMI's WBEM_E_NOT_FOUND in German: the copy is
// still recognised as gone, by the exception's code.
TEST_F(Automation, WmiNotFoundRecognisedByCodeInAnyLanguage) {
  struct Case {
    const char* name;
    SCODE scode;
    const char* description;
    bool gone;
  };
  const Case cases[] = {
      {"German description", static_cast<SCODE>(0x80041002), "Nicht gefunden", true},
      {"no description", static_cast<SCODE>(0x80041002), nullptr, true},
      {"other WMI code", static_cast<SCODE>(0x80041003), "Zugriff verweigert", false},
  };
  for (const Case& c : cases) {
    Thing services;
    services.on("Get", [&](Call& call) -> HRESULT {
      call.exception->scode = c.scode;
      if (c.description) call.exception->bstrDescription = bstr(c.description);
      return DISP_E_EXCEPTION;
    });
    Object target(services.ref());
    auto got = automation::invoke(target, "Get", CallKind::Method,
                                  {std::string("Win32_ShadowCopy.ID=\"{x}\"")});
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message().find("Not found"), std::string::npos) << c.name;
    EXPECT_EQ(shadowGone(got.error()), c.gone) << c.name;
    EXPECT_EQ(shadowGone(errorf("Get x: %w", got.error())), c.gone) << c.name;
  }
}

TEST_F(Automation, ErrorTextWithoutSystemMessage) {
  const HRESULT invented = static_cast<HRESULT>(0xA0001234u);  // customer bit: no system text
  ASSERT_EQ(systemText(invented), "");
  Thing thing;
  thing.on("Fail", [&](Call&) -> HRESULT { return invented; });
  Object target(thing.ref());
  auto result = automation::invoke(target, "Fail", CallKind::Method);
  ASSERT_FALSE(result);
  const std::string& text = result.error().message();
  EXPECT_TRUE(reportsCode(text, invented));
  // The code as Microsoft's pages list codes, never a lookup's own failure.
  EXPECT_EQ(text, "error 0xA0001234 (no description)");
}

TEST_F(Automation, ForEachLendsEveryRowInOrder) {
  auto rows = makeRows(3);
  Collection collection;
  for (auto& row : rows) collection.rows.rows.push_back(row.get());
  Object target(collection.object.ref());

  std::vector<void*> seen;
  auto done = automation::forEach(target, [&](const Object& item) -> Done {
    seen.push_back(item.get());
    EXPECT_EQ(static_cast<Thing*>(static_cast<IDispatch*>(item.get()))->refs,
              1);  // lent, not copied
    return {};
  });
  ASSERT_TRUE(done) << done.error().message();
  ASSERT_EQ(seen.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(seen[i], static_cast<IDispatch*>(rows[i].get()));
  for (auto& row : rows) EXPECT_EQ(row->refs, 0);
  EXPECT_EQ(collection.rows.refs, 0);
  EXPECT_EQ(collection.object.refs, 1);
}

TEST_F(Automation, ForEachVisitorFailingOnTheSecondRow) {
  auto rows = makeRows(3);
  Collection collection;
  for (auto& row : rows) collection.rows.rows.push_back(row.get());
  Object target(collection.object.ref());

  int visits = 0;
  auto done = automation::forEach(target, [&](const Object&) -> Done {
    if (++visits == 2) return fail(Error("row two is bad"));
    return {};
  });
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "row two is bad");
  EXPECT_EQ(visits, 2);
  EXPECT_EQ(collection.rows.fetches, 2);  // the third row was never fetched
  for (auto& row : rows) EXPECT_EQ(row->refs, 0);
  EXPECT_EQ(collection.rows.refs, 0);
}

TEST_F(Automation, ForEachEnds) {
  struct Case {
    const char* name;
    int rows;
    HRESULT endStatus;
    int failAt;
    bool ok;
    int visits;
    HRESULT reported;
  };
  // A failure at a fetch is an error whether or not it brings an item: WMI
  // reports access denied, provider failures and time-outs of a query there.
  const Case cases[] = {
      {"empty collection", 0, S_FALSE, -1, true, 0, S_OK},
      {"no item with S_OK", 2, S_OK, -1, true, 2, S_OK},
      {"no item with another success code", 1, static_cast<HRESULT>(2), -1, true, 1, S_OK},
      {"no item with a failure", 2, E_FAIL, -1, false, 2, E_FAIL},
      {"no item at the first fetch with WMI's access denied", 0, static_cast<HRESULT>(0x80041003),
       -1, false, 0, static_cast<HRESULT>(0x80041003)},
      {"failure with an item", 3, S_FALSE, 1, false, 1, E_FAIL},
  };
  for (const Case& c : cases) {
    auto rows = makeRows(c.rows);
    Collection collection;
    for (auto& row : rows) collection.rows.rows.push_back(row.get());
    collection.rows.endStatus = c.endStatus;
    collection.rows.failAt = c.failAt;
    Object target(collection.object.ref());
    int visits = 0;
    auto done = automation::forEach(target, [&](const Object&) -> Done {
      ++visits;
      return {};
    });
    EXPECT_EQ(done.has_value(), c.ok) << c.name;
    if (!done) {
      EXPECT_TRUE(reportsCode(done.error().message(), c.reported)) << c.name;
      EXPECT_TRUE(hasCode(done.error(), static_cast<uint32_t>(c.reported))) << c.name;
    }
    EXPECT_EQ(visits, c.visits) << c.name;
    for (auto& row : rows) EXPECT_EQ(row->refs, 0) << c.name;
    EXPECT_EQ(collection.rows.refs, 0) << c.name;
  }
}

TEST_F(Automation, ForEachItemThatIsNoObject) {
  auto rows = makeRows(1);
  Collection collection;
  collection.rows.rows = {rows[0].get(), nullptr, rows[0].get()};
  Object target(collection.object.ref());
  int visits = 0;
  auto done = automation::forEach(target, [&](const Object&) -> Done {
    ++visits;
    return {};
  });
  EXPECT_FALSE(done);
  EXPECT_EQ(visits, 1);
  EXPECT_EQ(rows[0]->refs, 0);
  EXPECT_EQ(collection.rows.refs, 0);
}

TEST_F(Automation, ForEachOnWhatIsNoCollection) {
  Thing plain;  // no _NewEnum
  Object notCollection(plain.ref());
  auto done = automation::forEach(notCollection, [](const Object&) -> Done { return {}; });
  ASSERT_FALSE(done);
  EXPECT_TRUE(reportsCode(done.error().message(), DISP_E_UNKNOWNNAME));

  // _NewEnum gives an object that is no enumerator.
  Thing odd;
  odd.on("_NewEnum", [&](Call& call) -> HRESULT {
    V_VT(call.result) = VT_DISPATCH;
    V_DISPATCH(call.result) = plain.ref();
    return S_OK;
  });
  Object target(odd.ref());
  done = automation::forEach(target, [](const Object&) -> Done { return {}; });
  ASSERT_FALSE(done);
  EXPECT_TRUE(reportsCode(done.error().message(), E_NOINTERFACE));
  EXPECT_EQ(plain.refs, 1);  // only notCollection's
}

TEST_F(Automation, CreateReportsTheClassIDFailure) {
  auto unknownName = automation::create("Sorvane.NoSuchProgID");
  ASSERT_FALSE(unknownName);
  EXPECT_TRUE(reportsCode(unknownName.error().message(), CO_E_CLASSSTRING));

  auto unregistered = automation::create("{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}");
  ASSERT_FALSE(unregistered);
  EXPECT_TRUE(reportsCode(unregistered.error().message(), REGDB_E_CLASSNOTREG));
}

TEST_F(Automation, DispatchOf) {
  Thing thing;
  Object unknown(static_cast<IUnknown*>(thing.ref()));
  auto dispatch = automation::dispatchOf(unknown);
  ASSERT_TRUE(dispatch);
  EXPECT_EQ(dispatch->get(), static_cast<IDispatch*>(&thing));
  EXPECT_EQ(thing.refs, 2);

  Rows rows;
  Object enumerator(static_cast<IUnknown*>(rows.ref()));
  auto none = automation::dispatchOf(enumerator);
  ASSERT_FALSE(none);
  EXPECT_TRUE(reportsCode(none.error().message(), E_NOINTERFACE));
  EXPECT_EQ(rows.refs, 1);
}

// A real Automation server of the system, reached by ProgID like WMI's locator.
TEST_F(Automation, RealDictionaryByProgID) {
  auto unknown = automation::create("Scripting.Dictionary");
  ASSERT_TRUE(unknown) << unknown.error().message();
  auto dictionary = automation::dispatchOf(*unknown);
  ASSERT_TRUE(dictionary) << dictionary.error().message();
  auto added = automation::invoke(*dictionary, "Add", CallKind::Method,
                                  {std::string("key"), std::string("välue")});
  ASSERT_TRUE(added) << added.error().message();
  auto item = automation::invoke(*dictionary, "Item", CallKind::PropertyGet, {std::string("key")});
  ASSERT_TRUE(item) << item.error().message();
  EXPECT_EQ(item->text(), "välue");
  auto count = automation::invoke(*dictionary, "Count", CallKind::PropertyGet);
  ASSERT_TRUE(count) << count.error().message();
  EXPECT_EQ(count->text(), "1");
  auto again = automation::invoke(*dictionary, "Add", CallKind::Method,
                                  {std::string("key"), std::string("x")});
  EXPECT_FALSE(again);  // the key exists already
}

}  // namespace
