// What the Python tests ask of the security layer directly. It signs a message text as the message builder does,
// so that a DKIM verifier can judge the result, and puts certificates into the user's store and takes them out:
//
//   security_tool.exe MESSAGE OUTPUT json SETTINGS   with the DkimSettings JSON in the file SETTINGS
//   security_tool.exe MESSAGE OUTPUT dk DKFILE       with a DK file
//   security_tool.exe install PFX PASSWORD -         puts the file's certificate and key in the user's MY store
//   security_tool.exe uninstall SUBJECT - -          takes them out again
//   security_tool.exe protection FILE - -            writes the file's DACL to stdout as SDDL
//
// OUTPUT receives the signature header followed by the message; OUTPUT.log what the signer logged, OUTPUT.key the
// public key of a DK file's certificate.
#include <cstdio>
#include <string>

#include "idl/platform.h"

#include <aclapi.h>
#include <sddl.h>

#include "foundation/file_handle.h"
#include "security/certificate_key.h"
#include "security/dkim_signer.h"

namespace {

bool WriteFile(const std::wstring& path, std::string_view bytes) {
  CFileHandle file;
  return file.OpenW(path, GENERIC_WRITE, 0, CREATE_ALWAYS) && file.WriteAll(bytes);
}

// The physical store in the registry: what is deleted through the logical system store may come back.
UniqueCertStore OpenMyStore() {
  return UniqueCertStore(CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY"));
}

int Install(const wchar_t* pfxPath, const wchar_t* password) {
  const auto pfx = ReadWholeFile(pfxPath);
  if (!pfx) return 3;
  CRYPT_DATA_BLOB blob{static_cast<DWORD>(pfx->size()), reinterpret_cast<BYTE*>(const_cast<char*>(pfx->data()))};
  UniqueCertStore imported(PFXImportCertStore(&blob, password, 0));
  UniqueCertStore my = OpenMyStore();
  if (!imported || !my) return 5;
  PCCERT_CONTEXT first = CertEnumCertificatesInStore(imported.Get(), nullptr);
  const bool added =
      first && CertAddCertificateContextToStore(my.Get(), first, CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  if (first) CertFreeCertificateContext(first);
  return added ? 0 : 5;
}

int Uninstall(const wchar_t* subject) {
  UniqueCertStore my = OpenMyStore();
  if (!my) return 5;
  while (PCCERT_CONTEXT found =
             CertFindCertificateInStore(my.Get(), X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_STR_W, subject, nullptr)) {
    DeleteKeyContainer(found, false);
    CertDeleteCertificateFromStore(found);
  }
  return 0;
}

int Protection(const wchar_t* path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PACL dacl = nullptr;
  if (GetNamedSecurityInfoW(path, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                            &descriptor)
      != ERROR_SUCCESS) {
    return 5;
  }
  wchar_t* text = nullptr;
  const bool converted = ConvertSecurityDescriptorToStringSecurityDescriptorW(
      descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr);
  LocalFree(descriptor);
  if (!converted) return 5;
  std::fputws(text, stdout);
  LocalFree(text);
  return 0;
}

}  // namespace

int wmain(int count, wchar_t** arguments) {
  if (count != 5) {
    std::fputs("usage: security_tool MESSAGE OUTPUT json|dk FILE\n", stderr);
    return 2;
  }
  if (std::wstring_view(arguments[1]) == L"install") return Install(arguments[2], arguments[3]);
  if (std::wstring_view(arguments[1]) == L"uninstall") return Uninstall(arguments[2]);
  if (std::wstring_view(arguments[1]) == L"protection") return Protection(arguments[2]);
  const auto message = ReadWholeFile(arguments[1]);
  if (!message) return 3;
  const std::wstring output = arguments[2];
  const std::wstring kind = arguments[3];

  std::string log;
  const DkimLog collect = [&log](std::string_view text) { log += text; };
  std::string publicKey;
  std::string header;
  if (kind == L"json") {
    const auto json = ReadWholeFile(arguments[4]);
    if (!json) return 3;
    DkimSettings settings;
    settings.LoadFromJson(*json);
    header = SignWithDkimConfig(settings, *message, collect);
  } else {
    const std::wstring path = arguments[4];
    header = SignWithDkFile(*message, std::string(path.begin(), path.end()), publicKey, collect);
  }
  const bool written = WriteFile(output, header + *message) && WriteFile(output + L".log", log)
                       && WriteFile(output + L".key", publicKey);
  return written ? 0 : 4;
}
