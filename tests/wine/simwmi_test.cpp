// The COM face of the simulated WMI (simwmi.dll beside this binary), called
// directly through its class factory: the VARIANT types WMI scripting uses,
// failures as exceptions carrying WMI's code and description, and the walk's
// fetch failing through a Fail line for Next.
#include <oaidl.h>
#include <objbase.h>
#include <oleauto.h>
#include <windows.h>

#include <string>
#include <vector>

#include "core/text.h"
#include "test_support.h"

namespace {

// The server's class, as scripts/wine-simwmi registers it.
constexpr CLSID kServerClass = {
    0x6b1e5a4c, 0x2f3d, 0x4e8a, {0x9c, 0x71, 0x53, 0xd0, 0xa2, 0xb4, 0xe9, 0xf1}};

// toUtf16 yields char16_t units; wchar_t is also 16 bits on Windows, so copying them one by one
// keeps surrogate pairs intact.
std::wstring wide(const std::string& text) {
  std::u16string w = toUtf16(text);
  return std::wstring(w.begin(), w.end());
}

// A null BSTR is a valid empty string. The length comes from SysStringLen, not from a terminator,
// so a NUL inside the text would be kept.
std::string narrow(BSTR s) {
  return s ? fromUtf16(std::u16string(s, s + SysStringLen(s))) : std::string();
}

// One call's outcome: its HRESULT, the result and the exception.
struct Call {
  // Starts as a failure, so a Call that was never made cannot pass for S_OK.
  HRESULT hr = E_FAIL;
  VARIANT result;
  EXCEPINFO exception{};
  // The destructor clears the result even when no call filled it, and VariantClear needs a valid
  // type to look at.
  Call() { VariantInit(&result); }
  // Frees what Invoke handed over. Strings that no exception set are still null from the zeroed
  // EXCEPINFO, which SysFreeString accepts.
  ~Call() {
    VariantClear(&result);
    SysFreeString(exception.bstrSource);
    SysFreeString(exception.bstrDescription);
    SysFreeString(exception.bstrHelpFile);
  }
  // A copy would hold the same strings and object, and both destructors would free them.
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  // Takes the object out of the result (the caller releases it).
  IDispatch* object() {
    if (V_VT(&result) != VT_DISPATCH) return nullptr;
    // Only the type tag changes, without VariantClear: the pointer stays readable for the next
    // line, and the destructor no longer releases the reference that now belongs to the caller.
    V_VT(&result) = VT_EMPTY;
    return V_DISPATCH(&result);
  }
};

// Asks the DLL itself for its class factory, so no registry lookup takes part, and keeps the
// locator that every test starts from. TearDown also checks reference counting: a test that
// forgets one Release fails there.
class SimWmiCom : public testsupport::TempProgramData {
 protected:
  void SetUp() override {
    TempProgramData::SetUp();
    std::string self = testsupport::selfPath();
    module_ =
        LoadLibraryW(wide(self.substr(0, self.find_last_of('\\') + 1) + "simwmi.dll").c_str());
    ASSERT_NE(module_, nullptr);
    auto get = reinterpret_cast<HRESULT(__stdcall*)(REFCLSID, REFIID, void**)>(
        reinterpret_cast<void*>(GetProcAddress(module_, "DllGetClassObject")));
    ASSERT_NE(get, nullptr);
    IClassFactory* factory = nullptr;
    ASSERT_EQ(get(kServerClass, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(&locator_)),
              S_OK);
    // The locator holds its own reference; the factory's has to go as well before the DLL can
    // report that it may be unloaded.
    factory->Release();
  }
  void TearDown() override {
    // Goes before the unload question below, since the locator is itself one of the DLL's objects.
    // The null checks cover a SetUp that stopped halfway, after which GoogleTest still runs
    // TearDown.
    if (locator_) locator_->Release();
    if (module_) {
      auto unload = reinterpret_cast<HRESULT(__stdcall*)()>(
          reinterpret_cast<void*>(GetProcAddress(module_, "DllCanUnloadNow")));
      // Every object the test was given has been released.
      EXPECT_EQ(unload(), S_OK);
      FreeLibrary(module_);
    }
    TempProgramData::TearDown();
  }

  // Writes the simulated machine: a C: volume in every test, then the test's own lines. Fields are
  // parted by tabs and each line ends in LF, so `extra` must bring its own line ends. The tests
  // call this before services().
  void machine(const std::string& extra) {
    std::string dir = root_ + "\\Simulated Windows";
    CreateDirectoryW(wide(dir).c_str(), nullptr);
    std::string text =
        "Win32_Volume\tDriveLetter=C:\tDeviceID=\\\\?\\Volume{1}\\\tCapacity=536870912000\t"
        "FreeSpace=214748364800\n" +
        extra;
    HANDLE h = CreateFileW(wide(dir + "\\machine.txt").c_str(), GENERIC_WRITE, 0, nullptr,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(h);
  }

  // Invokes `name` on `target` with text arguments (or one put value).
  static void call(Call& out, IDispatch* target, const std::string& name, WORD flags,
                   const std::vector<std::string>& args = {}) {
    std::wstring w = wide(name);
    LPOLESTR names = w.data();
    DISPID id = 0;
    // Late binding as a script does it: the name becomes a DISPID first. If that fails, the call
    // ends here with the result still empty and no exception filled in.
    out.hr = target->GetIDsOfNames(IID_NULL, &names, 1, LOCALE_USER_DEFAULT, &id);
    if (FAILED(out.hr)) return;
    std::vector<VARIANTARG> slots(args.size());
    for (size_t i = 0; i < args.size(); ++i) {
      // DISPPARAMS holds arguments last to first: of two, args[0] lands in slots[1] and args[1] in
      // slots[0].
      VARIANTARG& slot = slots[args.size() - 1 - i];
      VariantInit(&slot);
      V_VT(&slot) = VT_BSTR;
      V_BSTR(&slot) = SysAllocString(wide(args[i]).c_str());
    }
    // A property put must pass its value as an argument named DISPID_PROPERTYPUT; the other kinds
    // of call name none. It also returns nothing, hence the null result pointer below.
    DISPID put = DISPID_PROPERTYPUT;
    DISPPARAMS params{slots.data(), flags == DISPATCH_PROPERTYPUT ? &put : nullptr,
                      static_cast<UINT>(slots.size()), flags == DISPATCH_PROPERTYPUT ? 1u : 0u};
    UINT argError = 0;
    out.hr = target->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params,
                            flags == DISPATCH_PROPERTYPUT ? nullptr : &out.result, &out.exception,
                            &argError);
    // The caller of Invoke keeps ownership of the arguments, so their strings are freed here
    // whether or not the call succeeded.
    for (VARIANTARG& slot : slots) VariantClear(&slot);
  }

  // Returns a reference the test must release, or null when the connection gave no object; the
  // EXPECT does not stop the test, so callers assert on the pointer.
  IDispatch* services() {
    Call c;
    call(c, locator_, "ConnectServer", DISPATCH_METHOD);
    EXPECT_EQ(c.hr, S_OK);
    return c.object();
  }

  HMODULE module_ = nullptr;
  IDispatch* locator_ = nullptr;
};

TEST_F(SimWmiCom, ValuesHaveWmiScriptingTypes) {
  // Skip=2 lets two fetches through, the row and the end of the walk, so the third is the one that
  // fails.
  machine("Fail\tCall=Next\tSkip=2\tDescription=walk\n");
  IDispatch* svc = services();
  ASSERT_NE(svc, nullptr);
  Call rows;
  call(rows, svc, "ExecQuery", DISPATCH_METHOD, {"SELECT DeviceID, Capacity FROM Win32_Volume"});
  ASSERT_EQ(rows.hr, S_OK);
  IDispatch* collection = rows.object();
  ASSERT_NE(collection, nullptr);

  Call count;
  call(count, collection, "Count", DISPATCH_PROPERTYGET);
  EXPECT_EQ(V_VT(&count.result), VT_I4);
  EXPECT_EQ(V_I4(&count.result), 1);

  // `walk` keeps its own reference to the enumerator until the test body ends, which is still
  // before TearDown; QueryInterface adds a second one, released through `items`.
  Call walk;
  call(walk, collection, "_NewEnum", DISPATCH_PROPERTYGET);
  ASSERT_EQ(V_VT(&walk.result), VT_UNKNOWN);
  IEnumVARIANT* items = nullptr;
  ASSERT_EQ(
      V_UNKNOWN(&walk.result)->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void**>(&items)),
      S_OK);
  VARIANT item;
  VariantInit(&item);
  ULONG fetched = 0;
  ASSERT_EQ(items->Next(1, &item, &fetched), S_OK);
  ASSERT_EQ(fetched, 1u);
  ASSERT_EQ(V_VT(&item), VT_DISPATCH);
  struct Case {
    std::string name;
    VARTYPE type;
    std::string text;
  } cases[] = {
      {"Capacity", VT_BSTR, "536870912000"},  // 64-bit figures as decimal text
      {"deviceid", VT_BSTR, "\\\\?\\Volume{1}\\"},
      {"FreeSpace", VT_NULL, ""},  // left out of the query's list
  };
  // "deviceid" shows that property names match in any case, and FreeSpace that a property the
  // query did not select reads as null with S_OK, not as an error.
  for (const Case& c : cases) {
    Call value;
    call(value, V_DISPATCH(&item), c.name, DISPATCH_PROPERTYGET);
    EXPECT_EQ(value.hr, S_OK) << c.name;
    EXPECT_EQ(V_VT(&value.result), c.type) << c.name;
    if (c.type == VT_BSTR) {
      EXPECT_EQ(narrow(V_BSTR(&value.result)), c.text);
    }
  }
  Call unknown;
  call(unknown, V_DISPATCH(&item), "Bogus", DISPATCH_PROPERTYGET);
  EXPECT_EQ(unknown.hr, DISP_E_UNKNOWNNAME);  // a dispatch error, no exception
  // Releases the row and leaves the variant empty, ready for the next fetch.
  VariantClear(&item);

  // The end of the walk, then the Fail line for the third fetch.
  EXPECT_EQ(items->Next(1, &item, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 0u);
  // Next has no EXCEPINFO, so WMI's code comes back as the HRESULT itself.
  EXPECT_EQ(items->Next(1, &item, &fetched), static_cast<HRESULT>(0x80041001));
  EXPECT_EQ(fetched, 0u);
  items->Release();
  collection->Release();
  svc->Release();
}

TEST_F(SimWmiCom, FailuresAreExceptionsWithWmiCodeAndDescription) {
  machine(
      "Win32_Volume\tDriveLetter=D:\tDeviceID=\\\\?\\Volume{2}\\\tSim.Absent=1\n"
      "Win32_ShadowCopy\tID={D0000000-0000-0000-0000-000000000002}\t"
      "InstallDate=20240315143000.000000+060\tVolumeName=\\\\?\\Volume{2}\\\n"
      "Fail\tCall=ExecQuery\tArg=Win32_ShadowStorage\tDescription=quota\n"
      "Fail\tCall=ExecQuery\tArg=Win32_Volume\tHResult=0x80041010\n");
  IDispatch* svc = services();
  ASSERT_NE(svc, nullptr);
  struct Case {
    std::string member, arg;
    uint32_t code;
    std::string description;
  } cases[] = {
      {"Get", "Win32_ShadowCopy.ID=\"{00000000-0000-0000-0000-000000000000}\"", 0x80041002,
       "Not found"},
      // A copy of a disk that is not connected is not there either.
      {"Get", "Win32_ShadowCopy.ID=\"{D0000000-0000-0000-0000-000000000002}\"", 0x80041002,
       "Not found"},
      {"ExecQuery", "SELECT * FROM Win32_ShadowStorage", 0x80041001, "quota"},
      {"ExecQuery", "SELECT * FROM Win32_Volume", 0x80041010, "Invalid class"},
      {"ExecQuery", "SELECT * FROM Win32_Nothing", 0x80041010, "Invalid class"},
  };
  for (const Case& c : cases) {
    Call failed;
    call(failed, svc, c.member, DISPATCH_METHOD, {c.arg});
    // Invoke reports only that an exception was raised; WMI's own code is in scode. A Fail line
    // without HResult gives 0x80041001, and one without Description gives the code's usual text.
    EXPECT_EQ(failed.hr, DISP_E_EXCEPTION) << c.arg;
    EXPECT_EQ(static_cast<uint32_t>(failed.exception.scode), c.code) << c.arg;
    EXPECT_EQ(narrow(failed.exception.bstrDescription), c.description) << c.arg;
  }
  svc->Release();
}

TEST_F(SimWmiCom, CreateGivesAnIntegerReturnValueAndATextID) {
  machine("");
  IDispatch* svc = services();
  ASSERT_NE(svc, nullptr);
  // These live until the test ends, but object() empties each one it is used on, so those pointers
  // are released by hand at the bottom.
  Call cls, methods, method, inClass, in, put, out, rv, id;
  call(cls, svc, "Get", DISPATCH_METHOD, {"Win32_ShadowCopy"});
  IDispatch* shadowClass = cls.object();
  ASSERT_NE(shadowClass, nullptr);
  call(methods, shadowClass, "Methods_", DISPATCH_PROPERTYGET);
  IDispatch* methodSet = methods.object();
  ASSERT_NE(methodSet, nullptr);
  call(method, methodSet, "Item", DISPATCH_METHOD, {"Create"});
  IDispatch* create = method.object();
  ASSERT_NE(create, nullptr);
  call(inClass, create, "InParameters", DISPATCH_PROPERTYGET);
  IDispatch* paramClass = inClass.object();
  ASSERT_NE(paramClass, nullptr);
  call(in, paramClass, "SpawnInstance_", DISPATCH_METHOD);
  IDispatch* params = in.object();
  ASSERT_NE(params, nullptr);
  call(put, params, "Volume", DISPATCH_PROPERTYPUT, {"C:\\"});
  EXPECT_EQ(put.hr, S_OK);

  // ExecMethod_("Create", params): the object goes as VT_DISPATCH.
  std::wstring w = L"ExecMethod_";
  LPOLESTR names = w.data();
  DISPID exec = 0;
  ASSERT_EQ(shadowClass->GetIDsOfNames(IID_NULL, &names, 1, LOCALE_USER_DEFAULT, &exec), S_OK);
  // Built by hand because call() passes only text. The order is reversed again: the parameters in
  // args[0], the method's name in args[1].
  VARIANTARG args[2];
  VariantInit(&args[0]);
  V_VT(&args[0]) = VT_DISPATCH;
  // Lent without AddRef, so this variant must not be cleared afterwards; only the BSTR in args[1]
  // is freed.
  V_DISPATCH(&args[0]) = params;
  VariantInit(&args[1]);
  V_VT(&args[1]) = VT_BSTR;
  V_BSTR(&args[1]) = SysAllocString(L"Create");
  DISPPARAMS dp{args, nullptr, 2, 0};
  out.hr = shadowClass->Invoke(exec, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &dp,
                               &out.result, &out.exception, nullptr);
  SysFreeString(V_BSTR(&args[1]));
  ASSERT_EQ(out.hr, S_OK);
  IDispatch* result = out.object();
  ASSERT_NE(result, nullptr);
  call(rv, result, "ReturnValue", DISPATCH_PROPERTYGET);
  EXPECT_EQ(V_VT(&rv.result), VT_I4);
  EXPECT_EQ(V_I4(&rv.result), 0);
  call(id, result, "ShadowID", DISPATCH_PROPERTYGET);
  ASSERT_EQ(V_VT(&id.result), VT_BSTR);
  // A GUID in braces: 32 digits, 4 hyphens and 2 braces make 38 characters.
  EXPECT_EQ(narrow(V_BSTR(&id.result)).size(), 38u);

  // All but the locator, which TearDown releases.
  for (IDispatch* o : {result, params, paramClass, create, methodSet, shadowClass, svc})
    o->Release();
}

}  // namespace
