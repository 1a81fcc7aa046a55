// A C++ automation client of KELDA.DLL, run under Wine by the Windows tests
// and built for both architectures, each testing the DLL of its own. It
// checks what a script host cannot: the type library and the vtable, the
// registry, SAFEARRAYs, error information on both binding paths, reference
// counting during a call, marshalling to another apartment, and the window.
//
//   kelda_client_test registry DLL [OTHER_DLL]
//       DLL is registered in this process's registry view and serves it;
//       with OTHER_DLL, the other architecture's DLL is registered beside it
//       in the other view
//   kelda_client_test unregistered [OTHER_DLL]
//       nothing is left in this view but, with OTHER_DLL, the shared ProgID
//       key, kept with the other architecture's intact registration;
//       without it, nothing is left anywhere
//   kelda_client_test automation DB_PATH DLL
//       the object through both bindings, served by DLL
//   kelda_client_test window DB_PATH RECT_FILE RELEASE_FILE
//       trains with the window shown, writes the window's position to
//       RECT_FILE and keeps it on screen until RELEASE_FILE appears
//
// Prints every failed check and ends with "N passed, N failed".
#include <windows.h>

#include <objbase.h>
#include <oleauto.h>

#include <cmath>
#include <cstdio>
#include <cwchar>
#include <functional>
#include <string>
#include <vector>

#include "torvika.h"

namespace {

int passed = 0;
int failed = 0;

void Check(bool ok, const char* what, int line) {
  if (ok) {
    ++passed;
  } else {
    ++failed;
    std::printf("FAILED (line %d): %s\n", line, what);
    std::fflush(stdout);
  }
}

#define CHECK(cond) Check((cond), #cond, __LINE__)
#define CHECK_HR(expected, expr)                                                        \
  do {                                                                                  \
    const HRESULT hr_ = (expr);                                                         \
    if (hr_ != static_cast<HRESULT>(expected)) {                                        \
      std::printf("  got 0x%08lX, expected 0x%08lX\n", static_cast<unsigned long>(hr_), \
                  static_cast<unsigned long>(expected));                                \
    }                                                                                   \
    Check(hr_ == static_cast<HRESULT>(expected), #expr " == " #expected, __LINE__);     \
  } while (0)

// What differs between the 32-bit and the 64-bit client, in one place: the
// type library's platform and its key, and the flag that reaches the other
// architecture's registry view. Type library offsets scale with the pointer
// size where they are checked.
#ifdef _WIN64
constexpr SYSKIND kSysKind = SYS_WIN64;
constexpr wchar_t kPlatform[] = L"win64";
constexpr wchar_t kOtherPlatform[] = L"win32";
constexpr REGSAM kOtherView = KEY_WOW64_32KEY;
#else
constexpr SYSKIND kSysKind = SYS_WIN32;
constexpr wchar_t kPlatform[] = L"win32";
constexpr wchar_t kOtherPlatform[] = L"win64";
constexpr REGSAM kOtherView = KEY_WOW64_64KEY;
#endif

constexpr wchar_t kCaption[] = L"Neural Network Status";
constexpr wchar_t kHelpString[] = L"Vantor Software - Neural Network Runtime";

// Run-time error n as the component returns it.
constexpr HRESULT ErrorHr(unsigned n) { return static_cast<HRESULT>(0x800A0000u | n); }

template <class T>
class Ptr {
 public:
  Ptr() = default;
  explicit Ptr(T* p) : p_(p) {}
  ~Ptr() { Reset(); }
  Ptr(const Ptr&) = delete;
  Ptr& operator=(const Ptr&) = delete;
  void Reset() {
    if (p_ != nullptr) p_->Release();
    p_ = nullptr;
  }
  T** Out() {
    Reset();
    return &p_;
  }
  void** OutVoid() { return reinterpret_cast<void**>(Out()); }
  T* operator->() const { return p_; }
  T* get() const { return p_; }
  T* Detach() {
    T* p = p_;
    p_ = nullptr;
    return p;
  }

 private:
  T* p_ = nullptr;
};

class Bstr {
 public:
  Bstr() = default;
  explicit Bstr(const wchar_t* text) : b_(SysAllocString(text)) {}
  Bstr(const wchar_t* text, UINT length) : b_(SysAllocStringLen(text, length)) {}
  ~Bstr() { SysFreeString(b_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  BSTR* Out() {
    SysFreeString(b_);
    b_ = nullptr;
    return &b_;
  }
  BSTR get() const { return b_; }
  std::wstring str() const { return std::wstring(b_ != nullptr ? b_ : L"", SysStringLen(b_)); }

 private:
  BSTR b_ = nullptr;
};

std::wstring GuidText(REFGUID guid) {
  wchar_t text[40] = {};
  StringFromGUID2(guid, text, 40);
  return text;
}

// A registry value under HKEY_CLASSES_ROOT, in this process's view or, with
// kOtherView, the other architecture's; text starting "\x01" when missing.
std::wstring RegText(const std::wstring& key, const wchar_t* name = nullptr, REGSAM view = 0) {
  HKEY handle = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ | view, &handle) != ERROR_SUCCESS) {
    return L"\x01missing key";
  }
  wchar_t data[1024] = {};
  DWORD size = sizeof data - sizeof(wchar_t);
  DWORD type = 0;
  const LSTATUS status =
      RegQueryValueExW(handle, name, nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
  RegCloseKey(handle);
  if (status != ERROR_SUCCESS || type != REG_SZ) return L"\x01missing value";
  return data;
}

bool KeyExists(const std::wstring& key, REGSAM view = 0) {
  HKEY handle = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ | view, &handle) != ERROR_SUCCESS) {
    return false;
  }
  RegCloseKey(handle);
  return true;
}

DWORD WINAPI ThreadMain(void* body) {
  (*static_cast<std::function<void()>*>(body))();
  return 0;
}

// Runs `body` on a thread of its own; the caller waits for the handle.
HANDLE StartThread(std::function<void()>& body) {
  return CreateThread(nullptr, 0, ThreadMain, &body, 0, nullptr);
}

bool SamePath(const std::wstring& a, const std::wstring& b) {
  return _wcsicmp(a.c_str(), b.c_str()) == 0;
}

// ---- registry -------------------------------------------------------------

constexpr wchar_t kProgIdClsid[] = L"TORVIKA.Network\\Clsid";

std::wstring ClassKey() { return L"CLSID\\" + GuidText(CLSID_Network); }
std::wstring InterfaceKey() { return L"Interface\\" + GuidText(IID__Network); }
std::wstring LibraryKey() { return L"TypeLib\\" + GuidText(LIBID_TORVIKA); }

// The registration of the DLL at `dll` in one registry view. Windows
// redirects the class and interface keys per view; the type library's key is
// one for both, with a subkey per platform, and so is the ProgID's key.
void CheckRegistration(const std::wstring& dll, REGSAM view, const wchar_t* platform) {
  const std::wstring clsid = GuidText(CLSID_Network);
  const std::wstring libid = GuidText(LIBID_TORVIKA);
  const std::wstring cls = ClassKey();
  const std::wstring iface = InterfaceKey();
  const std::wstring lib = LibraryKey() + L"\\3.0";

  // The shared ProgID key is read from this process's own view only: Wine 8
  // answers a 64-bit process's KEY_WOW64_32KEY look-up of it from the
  // redirected node, where nothing is, unlike Windows. The other
  // architecture's own client checks it from its side.
  if (view == 0) CHECK(RegText(kProgIdClsid) == clsid);
  CHECK(SamePath(RegText(cls + L"\\InprocServer32", nullptr, view), dll));
  CHECK(RegText(cls + L"\\InprocServer32", L"ThreadingModel", view) == L"Apartment");
  CHECK(RegText(cls + L"\\ProgID", nullptr, view) == L"TORVIKA.Network");
  CHECK(RegText(cls + L"\\TypeLib", nullptr, view) == libid);
  CHECK(RegText(iface + L"\\ProxyStubClsid32", nullptr, view) ==
        L"{00020424-0000-0000-C000-000000000046}");
  CHECK(RegText(iface + L"\\TypeLib", nullptr, view) == libid);
  CHECK(RegText(iface + L"\\TypeLib", L"Version", view) == L"3.0");
  CHECK(RegText(lib) == kHelpString);
  CHECK(SamePath(RegText(lib + L"\\0\\" + platform), dll));
  CHECK(SamePath(RegText(lib + L"\\409\\" + platform), dll));
}

// Nothing of the class in one view, and no type library subkeys of the
// platform. The shared ProgID key is the caller's to check.
void CheckNoRegistration(REGSAM view, const wchar_t* platform) {
  CHECK(!KeyExists(ClassKey(), view));
  CHECK(!KeyExists(InterfaceKey(), view));
  CHECK(!KeyExists(LibraryKey() + L"\\3.0\\0\\" + platform));
  CHECK(!KeyExists(LibraryKey() + L"\\3.0\\409\\" + platform));
}

// The path of the KELDA.DLL loaded in this process.
std::wstring LoadedServer() {
  wchar_t path[MAX_PATH * 4] = {};
  GetModuleFileNameW(GetModuleHandleW(L"KELDA.DLL"), path, MAX_PATH * 4);
  return path;
}

void TestRegistry(const std::wstring& dll, const std::wstring& other_dll) {
  CheckRegistration(dll, 0, kPlatform);
  if (!other_dll.empty()) {
    CheckRegistration(other_dll, kOtherView, kOtherPlatform);
  }

  CLSID found{};
  CHECK_HR(S_OK, CLSIDFromProgID(L"TORVIKA.Network", &found));
  CHECK(found == CLSID_Network);
  for (LCID lcid : {LCID{0}, LCID{0x409}}) {
    Ptr<ITypeLib> typelib;
    CHECK_HR(S_OK, LoadRegTypeLib(LIBID_TORVIKA, 3, 0, lcid, typelib.Out()));
  }
  // The registration serves this process's hosts with its own DLL.
  Ptr<IDispatch> object;
  CHECK_HR(S_OK,
           CoCreateInstance(found, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, object.OutVoid()));
  CHECK(SamePath(LoadedServer(), dll));
}

void TestUnregistered(const std::wstring& other_dll) {
  CheckNoRegistration(0, kPlatform);
  CLSID found{};
  if (other_dll.empty()) {
    CheckNoRegistration(kOtherView, kOtherPlatform);
    CHECK(!KeyExists(LibraryKey()));
    CHECK(!KeyExists(L"TORVIKA.Network"));
    CHECK(FAILED(CLSIDFromProgID(L"TORVIKA.Network", &found)));
  } else {
    CheckRegistration(other_dll, kOtherView, kOtherPlatform);
    // The ProgID key is shared and stays for the other architecture's hosts:
    // it still names the class, which this view no longer serves.
    CHECK(RegText(kProgIdClsid) == GuidText(CLSID_Network));
    CHECK_HR(S_OK, CLSIDFromProgID(L"TORVIKA.Network", &found));
    CHECK(found == CLSID_Network);
  }
  Ptr<IUnknown> object;
  CHECK_HR(REGDB_E_CLASSNOTREG, CoCreateInstance(CLSID_Network, nullptr, CLSCTX_INPROC_SERVER,
                                                 IID_IUnknown, object.OutVoid()));
}

// ---- automation -------------------------------------------------------------

struct Db {
  std::wstring path;
};

HRESULT NewNetwork(Ptr<_Network>& out) {
  return CoCreateInstance(CLSID_Network, nullptr, CLSCTX_INPROC_SERVER, IID__Network,
                          out.OutVoid());
}

HRESULT CanUnloadNow() {
  const HMODULE module = GetModuleHandleW(L"KELDA.DLL");
  if (module == nullptr) return E_UNEXPECTED;
  const auto can_unload = reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(
      reinterpret_cast<void (*)()>(GetProcAddress(module, "DllCanUnloadNow")));
  return can_unload != nullptr ? can_unload() : E_UNEXPECTED;
}

void Configure(_Network* net, const Db& db, const wchar_t* table, LONG epochs) {
  Bstr path(db.path.c_str());
  Bstr name(table);
  CHECK_HR(S_OK, net->put_MSAccessDBName(path.get()));
  CHECK_HR(S_OK, net->put_MSAccessTableName(name.get()));
  CHECK_HR(S_OK, net->put_Epochs(epochs));
}

// The doubles of an InputRelevance result, after checking its shape.
std::vector<double> Scores(VARIANT& v, LONG expected) {
  std::vector<double> out;
  CHECK(V_VT(&v) == (VT_ARRAY | VT_R8));
  if (V_VT(&v) != (VT_ARRAY | VT_R8)) return out;
  SAFEARRAY* array = V_ARRAY(&v);
  CHECK(SafeArrayGetDim(array) == 1);
  LONG lower = -1;
  LONG upper = -1;
  SafeArrayGetLBound(array, 1, &lower);
  SafeArrayGetUBound(array, 1, &upper);
  CHECK(lower == 0);
  CHECK(upper == expected - 1);
  for (LONG i = lower; i <= upper; ++i) {
    double d = NAN;
    SafeArrayGetElement(array, &i, &d);
    out.push_back(d);
  }
  return out;
}

struct Slot {
  const wchar_t* name;
  INVOKEKIND kind;
  MEMBERID id;
  SHORT params;
};
// _Network's members in vtable order, with their DISPIDs.
const Slot kSlots[] = {
    {L"MSAccessDBName", INVOKE_PROPERTYGET, 0x4003000A, 1},
    {L"MSAccessDBName", INVOKE_PROPERTYPUT, 0x4003000A, 1},
    {L"MSAccessTableName", INVOKE_PROPERTYGET, 0x4003000B, 1},
    {L"MSAccessTableName", INVOKE_PROPERTYPUT, 0x4003000B, 1},
    {L"Epochs", INVOKE_PROPERTYGET, 0x4003000C, 1},
    {L"Epochs", INVOKE_PROPERTYPUT, 0x4003000C, 1},
    {L"HiddenLayerCount", INVOKE_PROPERTYGET, 0x4003000D, 1},
    {L"HiddenLayerCount", INVOKE_PROPERTYPUT, 0x4003000D, 1},
    {L"RunNetwork", INVOKE_FUNC, 0x60030007, 0},
    {L"ShowStatus", INVOKE_FUNC, 0x60030009, 1},
    {L"InputRelevance", INVOKE_FUNC, 0x6003000C, 1},
};

void TestTypeInformation(_Network* net) {
  UINT count = 0;
  CHECK_HR(S_OK, net->GetTypeInfoCount(&count));
  CHECK(count == 1);
  Ptr<ITypeInfo> dispatch_info;
  CHECK_HR(S_OK, net->GetTypeInfo(0, 0, dispatch_info.Out()));
  if (dispatch_info.get() == nullptr) return;

  // The library.
  Ptr<ITypeLib> library;
  UINT index = 0;
  CHECK_HR(S_OK, dispatch_info->GetContainingTypeLib(library.Out(), &index));
  TLIBATTR* lib = nullptr;
  CHECK_HR(S_OK, library->GetLibAttr(&lib));
  if (lib != nullptr) {
    CHECK(lib->guid == LIBID_TORVIKA);
    CHECK(lib->wMajorVerNum == 3 && lib->wMinorVerNum == 0);
    CHECK(lib->lcid == 0x409);
    CHECK(lib->syskind == kSysKind);
    // Only the loader's own FHASDISKIMAGE may be there.
    CHECK((lib->wLibFlags & (LIBFLAG_FRESTRICTED | LIBFLAG_FCONTROL | LIBFLAG_FHIDDEN)) == 0);
    library->ReleaseTLibAttr(lib);
  }
  Bstr name;
  Bstr doc;
  CHECK_HR(S_OK, library->GetDocumentation(-1, name.Out(), doc.Out(), nullptr, nullptr));
  CHECK(name.str() == L"TORVIKA");
  CHECK(doc.str() == kHelpString);
  CHECK(library->GetTypeInfoCount() == 2);
  TYPEKIND kind = TKIND_MAX;
  CHECK_HR(S_OK, library->GetTypeInfoType(0, &kind));
  CHECK(kind == TKIND_DISPATCH || kind == TKIND_INTERFACE);
  CHECK_HR(S_OK, library->GetDocumentation(0, name.Out(), nullptr, nullptr, nullptr));
  CHECK(name.str() == L"_Network");
  CHECK_HR(S_OK, library->GetTypeInfoType(1, &kind));
  CHECK(kind == TKIND_COCLASS);
  CHECK_HR(S_OK, library->GetDocumentation(1, name.Out(), nullptr, nullptr, nullptr));
  CHECK(name.str() == L"Network");

  // The class: creatable, _Network its one (default) interface.
  Ptr<ITypeInfo> coclass;
  CHECK_HR(S_OK, library->GetTypeInfoOfGuid(CLSID_Network, coclass.Out()));
  if (coclass.get() != nullptr) {
    TYPEATTR* attr = nullptr;
    coclass->GetTypeAttr(&attr);
    CHECK(attr != nullptr && attr->cImplTypes == 1 && (attr->wTypeFlags & TYPEFLAG_FCANCREATE));
    if (attr != nullptr) coclass->ReleaseTypeAttr(attr);
    INT flags = 0;
    CHECK_HR(S_OK, coclass->GetImplTypeFlags(0, &flags));
    CHECK(flags == IMPLTYPEFLAG_FDEFAULT);
  }

  // The interface: its flags and its 18 vtable slots in order.
  constexpr WORD kInterfaceFlags =
      TYPEFLAG_FHIDDEN | TYPEFLAG_FDUAL | TYPEFLAG_FNONEXTENSIBLE | TYPEFLAG_FDISPATCHABLE;
  TYPEATTR* attr = nullptr;
  CHECK_HR(S_OK, dispatch_info->GetTypeAttr(&attr));
  if (attr != nullptr) {
    CHECK(attr->guid == IID__Network);
    CHECK((attr->wTypeFlags & kInterfaceFlags) == kInterfaceFlags);
    dispatch_info->ReleaseTypeAttr(attr);
  }
  Ptr<ITypeInfo> vtable_info;
  HREFTYPE ref = 0;
  CHECK_HR(S_OK, dispatch_info->GetRefTypeOfImplType(static_cast<UINT>(-1), &ref));
  CHECK_HR(S_OK, dispatch_info->GetRefTypeInfo(ref, vtable_info.Out()));
  if (vtable_info.get() == nullptr) return;
  CHECK_HR(S_OK, vtable_info->GetTypeAttr(&attr));
  if (attr == nullptr) return;
  CHECK(attr->typekind == TKIND_INTERFACE);
  // The OLE-automation flag belongs to the vtable side of a dual interface.
  CHECK((attr->wTypeFlags & (kInterfaceFlags | TYPEFLAG_FOLEAUTOMATION)) ==
        (kInterfaceFlags | TYPEFLAG_FOLEAUTOMATION));
  CHECK(attr->cFuncs == 11);
  CHECK(attr->cbSizeVft == 18 * sizeof(void*));
  vtable_info->ReleaseTypeAttr(attr);

  for (UINT i = 0; i < 11; ++i) {
    FUNCDESC* func = nullptr;
    CHECK_HR(S_OK, vtable_info->GetFuncDesc(i, &func));
    if (func == nullptr) continue;
    Bstr func_name;
    vtable_info->GetDocumentation(func->memid, func_name.Out(), nullptr, nullptr, nullptr);
    const bool ok = func_name.str() == kSlots[i].name && func->invkind == kSlots[i].kind &&
                    func->memid == kSlots[i].id && func->cParams == kSlots[i].params &&
                    func->oVft == static_cast<SHORT>((7 + i) * sizeof(void*)) &&
                    func->callconv == CC_STDCALL && func->elemdescFunc.tdesc.vt == VT_HRESULT;
    if (!ok) std::printf("  slot %u: %ls\n", i + 1, kSlots[i].name);
    CHECK(ok);
    vtable_info->ReleaseFuncDesc(func);
  }
}

void TestDispIds(_Network* net) {
  for (const Slot& slot : kSlots) {
    LPOLESTR name = const_cast<LPOLESTR>(slot.name);
    DISPID id = 0;
    CHECK_HR(S_OK, net->GetIDsOfNames(IID_NULL, &name, 1, 0x409, &id));
    CHECK(id == slot.id);
  }
  LPOLESTR lower = const_cast<LPOLESTR>(L"epochs");
  DISPID id = 0;
  CHECK_HR(S_OK, net->GetIDsOfNames(IID_NULL, &lower, 1, 0x409, &id));
  CHECK(id == 0x4003000C);
  LPOLESTR unknown = const_cast<LPOLESTR>(L"Train");
  CHECK_HR(DISP_E_UNKNOWNNAME, net->GetIDsOfNames(IID_NULL, &unknown, 1, 0x409, &id));
}

// What a script cannot hand over (the script tests cover the rest).
void TestProperties(_Network* net) {
  Bstr text;
  // Stored as they are: outside ASCII, and past an embedded NUL.
  const wchar_t odd[] =
      L"C:\\Daten\\\x00dc"
      L"bung \x6570\x636e.db\0tail";
  Bstr stored(odd, static_cast<UINT>(sizeof odd / sizeof(wchar_t) - 1));
  CHECK_HR(S_OK, net->put_MSAccessDBName(stored.get()));
  CHECK_HR(S_OK, net->get_MSAccessDBName(text.Out()));
  CHECK(text.str() == stored.str());
  CHECK_HR(S_OK, net->put_MSAccessTableName(nullptr));
  CHECK_HR(S_OK, net->get_MSAccessTableName(text.Out()));
  CHECK(text.str().empty());
  CHECK_HR(E_POINTER, net->get_Epochs(nullptr));
}

void TestErrors(_Network* net, const Db& db) {
  Ptr<ISupportErrorInfo> support;
  CHECK_HR(S_OK, net->QueryInterface(IID_ISupportErrorInfo, support.OutVoid()));
  if (support.get() != nullptr) {
    CHECK_HR(S_OK, support->InterfaceSupportsErrorInfo(IID__Network));
  }

  // Early bound: the HRESULT carries the number, the error information the rest.
  Bstr empty(L"");
  CHECK_HR(S_OK, net->put_MSAccessDBName(empty.get()));
  CHECK_HR(ErrorHr(3024), net->RunNetwork());
  Ptr<IErrorInfo> info;
  CHECK_HR(S_OK, GetErrorInfo(0, info.Out()));
  if (info.get() != nullptr) {
    Bstr source;
    Bstr description;
    info->GetSource(source.Out());
    info->GetDescription(description.Out());
    CHECK(source.str() == L"TORVIKA.Network");
    CHECK(description.str().find(L"Could not find file") != std::wstring::npos);
  }

  Configure(net, db, L"NoSuchTable", 1);
  CHECK_HR(ErrorHr(3078), net->RunNetwork());

  // The component reads files only: a server's name says so, its password masked.
  Bstr server(L"postgresql://ann:Secret-9@db.example/sales");
  CHECK_HR(S_OK, net->put_MSAccessDBName(server.get()));
  CHECK_HR(ErrorHr(3151), net->RunNetwork());
  CHECK_HR(S_OK, GetErrorInfo(0, info.Out()));
  if (info.get() != nullptr) {
    Bstr description;
    info->GetDescription(description.Out());
    CHECK(description.str().find(L"SQLite database files only") != std::wstring::npos);
    CHECK(description.str().find(L"Secret-9") == std::wstring::npos);
  }

  // Late bound: DISP_E_EXCEPTION with everything in the EXCEPINFO.
  Bstr missing((db.path + L".missing").c_str());
  CHECK_HR(S_OK, net->put_MSAccessDBName(missing.get()));
  DISPPARAMS none{};
  EXCEPINFO exception{};
  VARIANT result;
  VariantInit(&result);
  CHECK_HR(DISP_E_EXCEPTION, net->Invoke(0x60030007, IID_NULL, 0x409, DISPATCH_METHOD, &none,
                                         &result, &exception, nullptr));
  CHECK(exception.scode == ErrorHr(3024));
  CHECK(exception.bstrSource != nullptr &&
        std::wstring(exception.bstrSource) == L"TORVIKA.Network");
  CHECK(exception.bstrDescription != nullptr &&
        std::wcsstr(exception.bstrDescription, L".missing") != nullptr);
  SysFreeString(exception.bstrSource);
  SysFreeString(exception.bstrDescription);
  SysFreeString(exception.bstrHelpFile);

  // The failures left the object usable.
  Configure(net, db, L"Sales", 2);
  CHECK_HR(S_OK, net->RunNetwork());
  // A call that succeeds leaves no stale error information behind.
  CHECK(GetErrorInfo(0, info.Out()) == S_FALSE);
}

// Hosts hand over Unicode paths; the file must be found under its own name.
void TestPathOutsideAscii(_Network* net, const Db& db) {
  const std::wstring copy = db.path.substr(0, db.path.find_last_of(L'\\') + 1) +
                            L"\x00dc"
                            L"bung \x6570\x636e.db";
  CHECK(CopyFileW(db.path.c_str(), copy.c_str(), FALSE));
  Configure(net, Db{copy}, L"Sales", 2);
  CHECK_HR(S_OK, net->RunNetwork());
  DeleteFileW(copy.c_str());
}

void TestRelevance(_Network* net, const Db& db) {
  // Before a run of its own an object has nothing to score.
  Ptr<_Network> fresh;
  CHECK_HR(S_OK, NewNetwork(fresh));
  Configure(fresh.get(), db, L"Wide", 1);
  VARIANT v;
  VariantInit(&v);
  CHECK_HR(ErrorHr(9), fresh->InputRelevance(&v));
  CHECK(V_VT(&v) == VT_EMPTY);
  // No database named: Empty, and nothing opened.
  Bstr empty(L"");
  fresh->put_MSAccessDBName(empty.get());
  CHECK_HR(S_OK, fresh->InputRelevance(&v));
  CHECK(V_VT(&v) == VT_EMPTY);

  SHORT hidden = -1;
  Configure(net, db, L"Wide", 20);
  CHECK_HR(S_OK, net->put_HiddenLayerCount(0));
  CHECK_HR(S_OK, net->RunNetwork());
  CHECK_HR(S_OK, net->get_HiddenLayerCount(&hidden));
  CHECK(hidden == 20);

  CHECK_HR(S_OK, net->InputRelevance(&v));
  const std::vector<double> early = Scores(v, 3);
  VariantClear(&v);
  for (double d : early) CHECK(std::isfinite(d) && d >= 0.0);

  DISPPARAMS none{};
  CHECK_HR(S_OK,
           net->Invoke(0x6003000C, IID_NULL, 0x409, DISPATCH_METHOD, &none, &v, nullptr, nullptr));
  CHECK(Scores(v, 3) == early);
  VariantClear(&v);

  // Another object on this thread resets the learning parameters but keeps
  // the trained network: the scores stay.
  Ptr<_Network> second;
  CHECK_HR(S_OK, NewNetwork(second));
  CHECK_HR(S_OK, net->InputRelevance(&v));
  CHECK(Scores(v, 3) == early);
  VariantClear(&v);

  // An object on another thread trains a network of its own.
  HRESULT other = E_FAIL;
  std::function<void()> body = [&] {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    {
      Ptr<_Network> theirs;
      if (SUCCEEDED(NewNetwork(theirs))) {
        Bstr path(db.path.c_str());
        Bstr table(L"Sales");
        theirs->put_MSAccessDBName(path.get());
        theirs->put_MSAccessTableName(table.get());
        theirs->put_Epochs(15);
        other = theirs->RunNetwork();
      }
    }
    CoUninitialize();
  };
  const HANDLE worker = StartThread(body);
  WaitForSingleObject(worker, INFINITE);
  CloseHandle(worker);
  CHECK_HR(S_OK, other);
  CHECK_HR(S_OK, net->InputRelevance(&v));
  CHECK(Scores(v, 3) == early);
  VariantClear(&v);

  VARIANT shown;
  VariantInit(&shown);
  V_VT(&shown) = VT_I4;
  CHECK_HR(S_OK, net->ShowStatus(&shown));
  CHECK(V_VT(&shown) == VT_EMPTY);
}

// A host may drop its last reference from an event handler that runs while
// RunNetwork yields; the call must finish on the live object.
_Network* victim = nullptr;
bool released = false;

LRESULT CALLBACK HostWindow(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_APP && victim != nullptr) {
    victim->Release();
    victim = nullptr;
    released = true;
    return 0;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

void TestReferenceHeldDuringCall(const Db& db) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = HostWindow;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"KeldaClientTestHost";
  RegisterClassW(&wc);
  const HWND host = CreateWindowW(L"KeldaClientTestHost", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  GetModuleHandleW(nullptr), nullptr);
  CHECK(host != nullptr);

  Ptr<_Network> net;
  CHECK_HR(S_OK, NewNetwork(net));
  Configure(net.get(), db, L"Sales", 3);
  victim = net.Detach();
  PostMessageW(host, WM_APP, 0, 0);
  _Network* running = victim;
  CHECK_HR(S_OK, running->RunNetwork());
  CHECK(released);
  // Gone now: no object, no lock and no window keep the DLL.
  CHECK_HR(S_OK, CanUnloadNow());
  DestroyWindow(host);
}

// A host's event handler that runs while RunNetwork yields cannot change
// the run: a second RunNetwork or an InputRelevance is refused, with error
// information naming the run in progress; a new object is served, its reset
// of the learning parameters put off until the run ends.
struct NestedCalls {
  _Network* net = nullptr;
  bool made = false;
  HRESULT run = E_FAIL;
  std::wstring run_description;
  HRESULT relevance = E_FAIL;
  HRESULT created = E_FAIL;
} nested;

LRESULT CALLBACK NestingHost(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message != WM_APP + 1 || nested.net == nullptr || nested.made) {
    return DefWindowProcW(hwnd, message, wparam, lparam);
  }
  nested.made = true;
  nested.run = nested.net->RunNetwork();
  Ptr<IErrorInfo> info;
  if (GetErrorInfo(0, info.Out()) == S_OK && info.get() != nullptr) {
    Bstr description;
    info->GetDescription(description.Out());
    nested.run_description = description.str();
  }
  VARIANT v;
  VariantInit(&v);
  nested.relevance = nested.net->InputRelevance(&v);
  VariantClear(&v);
  Ptr<_Network> extra;
  nested.created = NewNetwork(extra);
  return 0;
}

void TestNestedCalls(_Network* net, const Db& db) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = NestingHost;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"KeldaClientTestNesting";
  RegisterClassW(&wc);
  const HWND host = CreateWindowW(L"KeldaClientTestNesting", L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                  nullptr, GetModuleHandleW(nullptr), nullptr);
  CHECK(host != nullptr);

  Configure(net, db, L"Sales", 3);
  nested = NestedCalls{};
  nested.net = net;
  PostMessageW(host, WM_APP + 1, 0, 0);
  CHECK_HR(S_OK, net->RunNetwork());
  CHECK(nested.made);
  CHECK_HR(ErrorHr(3219), nested.run);
  CHECK(nested.run_description.find(L"while RunNetwork is in progress") != std::wstring::npos);
  CHECK_HR(ErrorHr(3219), nested.relevance);
  CHECK_HR(S_OK, nested.created);
  nested = NestedCalls{};

  // Once the run has returned, the same calls are served.
  VARIANT v;
  VariantInit(&v);
  CHECK_HR(S_OK, net->InputRelevance(&v));
  CHECK(Scores(v, 2).size() == 2);
  VariantClear(&v);
  CHECK_HR(S_OK, net->RunNetwork());
  DestroyWindow(host);
}

// Calls from another apartment go through the type library's marshaller,
// which finds the library through the registration.
void TestOtherApartment(_Network* net) {
  IStream* stream = nullptr;
  CHECK_HR(S_OK, CoMarshalInterThreadInterfaceInStream(IID__Network, net, &stream));
  HRESULT put = E_FAIL;
  HRESULT run = E_FAIL;
  std::function<void()> body = [&] {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    {
      Ptr<_Network> proxy;
      if (SUCCEEDED(CoGetInterfaceAndReleaseStream(stream, IID__Network, proxy.OutVoid()))) {
        put = proxy->put_Epochs(42);
        Bstr missing(L"Z:\\no\\such\\file.db");
        proxy->put_MSAccessDBName(missing.get());
        // Wine 8 carries the HRESULT between apartments but not the error
        // information, so only the number is checked here.
        run = proxy->RunNetwork();
      }
    }
    CoUninitialize();
  };
  const HANDLE worker = StartThread(body);
  // The object's apartment must serve the calls meanwhile.
  while (MsgWaitForMultipleObjects(1, &worker, FALSE, 60000, QS_ALLINPUT) == WAIT_OBJECT_0 + 1) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  }
  WaitForSingleObject(worker, 60000);
  CloseHandle(worker);
  CHECK_HR(S_OK, put);
  CHECK_HR(ErrorHr(3024), run);
  LONG epochs = 0;
  net->get_Epochs(&epochs);
  CHECK(epochs == 42);
}

// A window the user closes is replaced, hidden, at the next update.
void TestWindowClosedByUser(_Network* net, const Db& db) {
  VARIANT v;
  VariantInit(&v);
  CHECK_HR(S_OK, net->ShowStatus(&v));
  HWND window = FindWindowW(nullptr, kCaption);
  CHECK(window != nullptr && IsWindowVisible(window));
  PostMessageW(window, WM_CLOSE, 0, 0);
  Configure(net, db, L"Sales", 1);
  CHECK_HR(S_OK, net->RunNetwork());
  CHECK(FindWindowW(nullptr, kCaption) == nullptr);
  CHECK_HR(S_OK, net->ShowStatus(&v));
  window = FindWindowW(nullptr, kCaption);
  CHECK(window != nullptr && IsWindowVisible(window));
}

void TestVersionResource() {
  const std::wstring path = LoadedServer();
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  CHECK(size > 0);
  std::vector<BYTE> data(size);
  CHECK(GetFileVersionInfoW(path.c_str(), 0, size, data.data()));
  const auto value = [&](const wchar_t* name) -> std::wstring {
    void* text = nullptr;
    UINT length = 0;
    const std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    if (!VerQueryValueW(data.data(), key.c_str(), &text, &length)) return L"\x01missing";
    return std::wstring(static_cast<const wchar_t*>(text));
  };
  CHECK(value(L"FileVersion") == L"1.00");
  CHECK(value(L"ProductVersion") == L"1.00");
  CHECK(value(L"InternalName") == L"KELDA");
  CHECK(value(L"OriginalFilename") == L"KELDA.DLL");
  CHECK(value(L"OLESelfRegister").empty());
}

void TestAutomation(const Db& db, const std::wstring& dll) {
  {
    Ptr<_Network> net;
    CHECK_HR(S_OK, NewNetwork(net));
    if (net.get() == nullptr) return;
    CHECK(SamePath(LoadedServer(), dll));
    CHECK_HR(S_FALSE, CanUnloadNow());
    for (const char* name :
         {"DllCanUnloadNow", "DllGetClassObject", "DllRegisterServer", "DllUnregisterServer"}) {
      CHECK(GetProcAddress(GetModuleHandleW(L"KELDA.DLL"), name) != nullptr);
    }
    TestVersionResource();
    TestTypeInformation(net.get());
    TestDispIds(net.get());
    TestProperties(net.get());
    TestErrors(net.get(), db);
    TestPathOutsideAscii(net.get(), db);
    TestOtherApartment(net.get());
    TestNestedCalls(net.get(), db);
  }
  CHECK_HR(S_OK, CanUnloadNow());
  TestReferenceHeldDuringCall(db);

  // From here on a window exists.
  Ptr<_Network> net;
  CHECK_HR(S_OK, NewNetwork(net));
  TestRelevance(net.get(), db);
  TestWindowClosedByUser(net.get(), db);
  net.Reset();
  // The window outlives the objects and keeps the DLL loaded.
  CHECK_HR(S_FALSE, CanUnloadNow());
}

// ---- window -------------------------------------------------------------------

void PumpFor(DWORD milliseconds) {
  const ULONGLONG end = GetTickCount64() + milliseconds;
  while (GetTickCount64() < end) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    Sleep(20);
  }
}

bool WriteText(const std::wstring& path, const std::string& text) {
  FILE* f = _wfopen(path.c_str(), L"wb");
  if (f == nullptr) return false;
  std::fputs(text.c_str(), f);
  std::fclose(f);
  return true;
}

void TestWindow(const Db& db, const std::wstring& rect_file, const std::wstring& release_file) {
  Ptr<_Network> net;
  CHECK_HR(S_OK, NewNetwork(net));
  if (net.get() == nullptr) return;
  VARIANT v;
  VariantInit(&v);
  CHECK_HR(S_OK, net->ShowStatus(&v));
  Configure(net.get(), db, L"Smooth", 600);
  CHECK_HR(S_OK, net->RunNetwork());
  const HWND window = FindWindowW(nullptr, kCaption);
  CHECK(window != nullptr && IsWindowVisible(window));
  if (window == nullptr) return;
  wchar_t caption[64] = {};
  GetWindowTextW(window, caption, 64);
  CHECK(std::wstring(caption) == kCaption);
  CHECK(GetWindow(window, GW_OWNER) == nullptr);
  PumpFor(500);

  RECT client{};
  GetClientRect(window, &client);
  POINT origin{0, 0};
  ClientToScreen(window, &origin);
  RECT frame{};
  GetWindowRect(window, &frame);
  char text[128];
  std::snprintf(text, sizeof text, "%ld %ld %ld %ld %ld\n", origin.x, origin.y,
                client.right - client.left, client.bottom - client.top, frame.top);
  CHECK(WriteText(rect_file, failed == 0 ? text : "failed\n"));

  // On screen until the screenshot is taken.
  const ULONGLONG deadline = GetTickCount64() + 60000;
  while (GetFileAttributesW(release_file.c_str()) == INVALID_FILE_ATTRIBUTES &&
         GetTickCount64() < deadline) {
    PumpFor(50);
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  setvbuf(stdout, nullptr, _IONBF, 0);
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
    std::printf("CoInitializeEx failed\n");
    return 2;
  }
  const std::wstring mode = argc > 1 ? argv[1] : L"";
  if (mode == L"registry" && (argc == 3 || argc == 4)) {
    TestRegistry(argv[2], argc == 4 ? argv[3] : L"");
  } else if (mode == L"unregistered" && (argc == 2 || argc == 3)) {
    TestUnregistered(argc == 3 ? argv[2] : L"");
  } else if (mode == L"automation" && argc == 4) {
    TestAutomation(Db{argv[2]}, argv[3]);
  } else if (mode == L"window" && argc == 5) {
    TestWindow(Db{argv[2]}, argv[3], argv[4]);
  } else {
    std::printf(
        "usage: kelda_client_test registry DLL [OTHER_DLL] | unregistered [OTHER_DLL] | "
        "automation DB DLL | window DB RECT_FILE RELEASE_FILE\n");
    return 2;
  }
  CoUninitialize();
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 && passed > 0 ? 0 : 1;
}
