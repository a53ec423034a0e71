// The type library as a client reads it: compiled clients depend on its slots, scripts on its names.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/client.h"

namespace {

ComPtr<ITypeLib> Library() {
  ComPtr<ITypeLib> library;
  ThrowIfFailed(LoadRegTypeLib(LIBID_PelorinObjLib, 1, 0, LOCALE_NEUTRAL, library.Put()));
  return library;
}

TYPEATTR Attributes(const ComPtr<ITypeInfo>& type) {
  TYPEATTR* attributes = nullptr;
  ThrowIfFailed(type->GetTypeAttr(&attributes));
  const ScopeExit release([&] { type->ReleaseTypeAttr(attributes); });
  return *attributes;
}

ComPtr<ITypeInfo> Implemented(const ComPtr<ITypeInfo>& type, int index) {
  HREFTYPE reference = 0;
  ThrowIfFailed(type->GetRefTypeOfImplType(index, &reference));
  ComPtr<ITypeInfo> implemented;
  ThrowIfFailed(type->GetRefTypeInfo(reference, implemented.Put()));
  return implemented;
}

// For a dual interface, the view that lists its own slots and not those of IDispatch.
ComPtr<ITypeInfo> TypeOf(REFGUID guid) {
  ComPtr<ITypeInfo> type;
  ThrowIfFailed(Library()->GetTypeInfoOfGuid(guid, type.Put()));
  return Attributes(type).wTypeFlags & TYPEFLAG_FDUAL ? Implemented(type, -1) : type;
}

// Such as "Add(oCert)".
std::wstring Signature(const ComPtr<ITypeInfo>& type, MEMBERID member) {
  BSTR names[16] = {};
  UINT count = 0;
  ThrowIfFailed(type->GetNames(member, names, std::size(names), &count));
  std::wstring text = std::wstring(Bstr::Adopt(names[0]).View()) + L"(";
  for (UINT i = 1; i < count; ++i)
    text.append(i > 1 ? L", " : L"").append(Bstr::Adopt(names[i]).View());
  return text + L")";
}

class Function {
 public:
  Function(REFGUID guid, UINT index) : type_(TypeOf(guid)) { ThrowIfFailed(type_->GetFuncDesc(index, &description_)); }
  Function(const Function&) = delete;
  Function& operator=(const Function&) = delete;
  ~Function() { type_->ReleaseFuncDesc(description_); }

  const FUNCDESC* operator->() const { return description_; }

 private:
  ComPtr<ITypeInfo> type_;
  FUNCDESC* description_ = nullptr;
};

struct Kind {
  TYPEKIND kind;
  WORD flags;
};

constexpr Kind kDual{TKIND_INTERFACE,
                     TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FNONEXTENSIBLE | TYPEFLAG_FDISPATCHABLE};
constexpr Kind kEvents{TKIND_DISPATCH, TYPEFLAG_FDISPATCHABLE};
constexpr Kind kClass{TKIND_COCLASS, TYPEFLAG_FCANCREATE};

TEST(TypeLibrary, ListsItsEntriesInOrder) {
  const struct {
    std::wstring_view name;
    GUID guid;
    Kind kind;
    WORD members;
  } entries[] = {
      {L"IMail", __uuidof(IMail), kDual, 197},
      {L"ICertificate", IID_ICertificate, kDual, 30},
      {L"ICertificateCollection", IID_ICertificateCollection, kDual, 10},
      {L"IDkimConfig", IID_IDkimConfig, kDual, 19},
      {L"IFastSender", IID_IFastSender, kDual, 22},
      {L"ISimpleJsonArray", IID_ISimpleJsonArray, kDual, 6},
      {L"ISimpleJsonParser", IID_ISimpleJsonParser, kDual, 11},
      {L"IBrowserUi", IID_IBrowserUi, kDual, 9},
      {L"IHttpListener", IID_IHttpListener, kDual, 9},
      {L"_IMailEvents", DIID__IMailEvents, kEvents, 8},
      {L"Mail", CLSID_Mail, kClass, 0},
      {L"_IFastSenderEvents", DIID__IFastSenderEvents, kEvents, 5},
      {L"FastSender", CLSID_FastSender, kClass, 0},
      {L"Certificate", CLSID_Certificate, kClass, 0},
      {L"CertificateCollection", CLSID_CertificateCollection, kClass, 0},
      {L"SimpleJsonParser", CLSID_SimpleJsonParser, kClass, 0},
      {L"SimpleJsonArray", CLSID_SimpleJsonArray, kClass, 0},
      {L"OAuthResponseParser", CLSID_OAuthResponseParser, kClass, 0},
      {L"IOAuthResponseParser", IID_IOAuthResponseParser, kDual, 16},
      {L"BrowserUi", CLSID_BrowserUi, kClass, 0},
      {L"_IHttpListenerEvents", DIID__IHttpListenerEvents, kEvents, 2},
      {L"HttpListener", CLSID_HttpListener, kClass, 0},
      {L"DkimConfig", CLSID_DkimConfig, kClass, 0},
      {L"OAuthCodeChallenge", CLSID_OAuthCodeChallenge, kClass, 0},
      {L"IOAuthCodeChallenge", IID_IOAuthCodeChallenge, kDual, 4},
  };
  const auto library = Library();
  ASSERT_EQ(library->GetTypeInfoCount(), std::size(entries));
  for (int index = 0; const auto& entry : entries) {
    SCOPED_TRACE(std::wstring(entry.name));
    Bstr name;
    ThrowIfFailed(library->GetDocumentation(index++, name.Put(), nullptr, nullptr, nullptr));
    EXPECT_EQ(name.View(), entry.name);
    const TYPEATTR attributes = Attributes(TypeOf(entry.guid));
    EXPECT_EQ(attributes.typekind, entry.kind.kind);
    EXPECT_EQ(attributes.wTypeFlags, entry.kind.flags);
    EXPECT_EQ(attributes.cFuncs, entry.members);
  }
}

TEST(TypeLibrary, IsVersionOneOfItsIdentifier) {
  const auto library = Library();
  TLIBATTR* attributes = nullptr;
  ThrowIfFailed(library->GetLibAttr(&attributes));
  const ScopeExit release([&] { library->ReleaseTLibAttr(attributes); });
  EXPECT_EQ(attributes->guid, LIBID_PelorinObjLib);
  EXPECT_EQ(attributes->wMajorVerNum, 1);
  EXPECT_EQ(attributes->wMinorVerNum, 0);
  EXPECT_EQ(attributes->syskind, sizeof(void*) == 8 ? SYS_WIN64 : SYS_WIN32);
}

TEST(TypeLibrary, GivesEachClassItsDefaultInterfaceAndEvents) {
  const std::pair<CLSID, std::vector<IID>> classes[] = {
      {CLSID_Mail, {IID_IMail, DIID__IMailEvents}},
      {CLSID_FastSender, {IID_IFastSender, DIID__IFastSenderEvents}},
      {CLSID_HttpListener, {IID_IHttpListener, DIID__IHttpListenerEvents}},
      {CLSID_Certificate, {IID_ICertificate}},
      {CLSID_CertificateCollection, {IID_ICertificateCollection}},
      {CLSID_SimpleJsonParser, {IID_ISimpleJsonParser}},
      {CLSID_SimpleJsonArray, {IID_ISimpleJsonArray}},
      {CLSID_OAuthResponseParser, {IID_IOAuthResponseParser}},
      {CLSID_BrowserUi, {IID_IBrowserUi}},
      {CLSID_DkimConfig, {IID_IDkimConfig}},
      {CLSID_OAuthCodeChallenge, {IID_IOAuthCodeChallenge}},
  };
  for (int row = 0; const auto& [clsid, interfaces] : classes) {
    SCOPED_TRACE(row++);
    const auto type = TypeOf(clsid);
    ASSERT_EQ(Attributes(type).cImplTypes, interfaces.size());
    for (UINT i = 0; i < interfaces.size(); ++i) {
      EXPECT_EQ(Attributes(Implemented(type, i)).guid, interfaces[i]);
      INT flags = 0;
      ThrowIfFailed(type->GetImplTypeFlags(i, &flags));
      EXPECT_EQ(flags, IMPLTYPEFLAG_FDEFAULT | (i == 0 ? 0 : IMPLTYPEFLAG_FSOURCE));
    }
  }
}

TEST(TypeLibrary, KeepsMembersInTheirSlots) {
  const struct {
    IID iid;
    UINT index;
    MEMBERID id;
    INVOKEKIND kind;
    std::wstring_view signature;
    std::wstring_view help;
  } members[] = {
      {IID_IMail, 0, 1, INVOKE_PROPERTYGET, L"BodyFormat(pVal)", L"property BodyFormat"},
      {IID_IMail, 12, 8, INVOKE_PROPERTYGET, L"ServerAddr(pVal)", L"property ServerAddr"},
      {IID_IMail, 34, 20, INVOKE_FUNC, L"AddRecipient(strName, strAddress, Flags, pVal)", L"method AddRecipient"},
      {IID_IMail, 68, 48, INVOKE_FUNC, L"SaveMailEx(PickupPath, pVal)", L"method SaveEx"},
      {IID_IMail, 188, 125, INVOKE_PROPERTYPUT, L"ConnectType()",
       L"0:Plain TCP; 1:SSLAuto; 2:STARTTLS; 3:DirectSSL; 4:TryTLS;"},
      {IID_IMail, 194, 128, INVOKE_FUNC, L"SaveAsDraft(pVal)", L"method SaveAsDraft - Graph API only"},
      {IID_ICertificate, 29, 22, INVOKE_PROPERTYGET, L"Thumbprint(pVal)", L"property Thumbprint"},
      {IID_IFastSender, 0, 1, INVOKE_FUNC, L"Send(pSmtp, nKey, tParam, pVal)", L"method Send"},
      {IID_IHttpListener, 4, 5, INVOKE_PROPERTYGET, L"RequestUrl(pVal)", L"method RequestUrl"},
      {DIID__IMailEvents, 2, 3, INVOKE_FUNC, L"OnError(lError, ErrDescription)", L"method OnError"},
  };
  for (const auto& member : members) {
    SCOPED_TRACE(std::wstring(member.signature));
    const Function function(member.iid, member.index);
    EXPECT_EQ(function->memid, member.id);
    EXPECT_EQ(function->invkind, member.kind);
    const auto type = TypeOf(member.iid);
    EXPECT_EQ(Signature(type, member.id), member.signature);
    Bstr help;
    ThrowIfFailed(type->GetDocumentation(member.id, nullptr, help.Put(), nullptr, nullptr));
    EXPECT_EQ(help.View(), member.help);
  }
}

TEST(TypeLibrary, SaveMailExDefaultsToThePickupFolder) {
  const Function saveMailEx(IID_IMail, 68);
  const PARAMDESC& path = saveMailEx->lprgelemdescParam[0].paramdesc;
  ASSERT_EQ(path.wParamFlags, PARAMFLAG_FIN | PARAMFLAG_FOPT | PARAMFLAG_FHASDEFAULT);
  ASSERT_EQ(path.pparamdescex->varDefaultValue.vt, VT_BSTR);
  EXPECT_STREQ(path.pparamdescex->varDefaultValue.bstrVal, LR"(C:\Inetpub\mailroot\Pickup)");
}

TEST(TypeLibrary, OnBeforeConnectPassesItsArgumentsByReference) {
  constexpr VARTYPE kTypes[] = {VT_BSTR, VT_BSTR, VT_BSTR, VT_I4, VT_BOOL};
  const Function onBeforeConnect(DIID__IFastSenderEvents, 4);
  ASSERT_EQ(onBeforeConnect->cParams, std::ssize(kTypes));
  for (size_t i = 0; i < std::size(kTypes); ++i) {
    const ELEMDESC& parameter = onBeforeConnect->lprgelemdescParam[i];
    EXPECT_EQ(parameter.paramdesc.wParamFlags, PARAMFLAG_FIN | PARAMFLAG_FOUT);
    ASSERT_EQ(parameter.tdesc.vt, VT_PTR);
    EXPECT_EQ(parameter.tdesc.lptdesc->vt, kTypes[i]);
  }
}

}  // namespace
