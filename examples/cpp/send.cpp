// Sends one plain message from a compiled program that uses the DLL early-bound, through the C++ header that
// `cmake --install` puts into include/. Against an installed copy:
//
//   x86_64-w64-mingw32-g++ -std=c++20 -municode -static -I <prefix>/include -o send.exe send.cpp
//       -lole32 -loleaut32 -luuid   (on one line)
//   send.exe <server> <port>
//
// With Visual C++: cl /std:c++20 /EHsc /I <prefix>\include send.cpp ole32.lib oleaut32.lib
#include <initguid.h>  // first, so that the header below defines the GUIDs as well as declaring them

#include <PelorinObj.h>

#include <cstdio>
#include <cwchar>

namespace {

// Owns a BSTR, so that every string handed to or taken from the component is freed once.
class Bstr {
 public:
  Bstr() = default;
  explicit Bstr(const wchar_t* text) : value_(SysAllocString(text)) {}
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  ~Bstr() { SysFreeString(value_); }
  operator BSTR() const { return value_; }
  BSTR* Put() {
    SysFreeString(value_);
    value_ = nullptr;
    return &value_;
  }
  const wchar_t* Text() const { return value_ ? value_ : L""; }

 private:
  BSTR value_ = nullptr;
};

// Reports a call that failed as a COM call, which is different from a send that the server refused.
bool Succeeded(HRESULT result, const char* step) {
  if (SUCCEEDED(result)) return true;
  std::fprintf(stderr, "%s failed: 0x%08lX\n", step, static_cast<unsigned long>(result));
  return false;
}

int Send(IMail& mail, const wchar_t* server, long port) {
  LONG status = 0;
  if (!Succeeded(mail.put_ServerAddr(Bstr(server)), "ServerAddr") || !Succeeded(mail.put_ServerPort(port), "ServerPort")
      || !Succeeded(mail.put_From(Bstr(L"Ann Example <ann@example.com>")), "From")
      || !Succeeded(mail.AddRecipient(Bstr(L"Bob Example"), Bstr(L"bob@example.net"), 0, &status), "AddRecipient")
      || !Succeeded(mail.put_Subject(Bstr(L"Hello from C++")), "Subject")
      || !Succeeded(mail.put_BodyText(Bstr(L"Hello Bob,\r\n\r\nthis came from a compiled program.")), "BodyText")
      || !Succeeded(mail.SendMail(&status), "SendMail"))
    return 1;
  if (status != 0) {
    // The component's own result codes: 0 is success, anything else says where the send stopped.
    Bstr description;
    mail.GetLastErrDescription(description.Put());
    std::fprintf(stderr, "SendMail returned %ld: %ls\n", static_cast<long>(status), description.Text());
    return 1;
  }
  std::puts("Sent.");
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    std::fputs("usage: send <server> <port>\n", stderr);
    return 2;
  }
  if (!Succeeded(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), "CoInitializeEx")) return 1;
  int exit_code = 1;
  IMail* mail = nullptr;
  if (Succeeded(CoCreateInstance(CLSID_Mail, nullptr, CLSCTX_INPROC_SERVER, IID_IMail, reinterpret_cast<void**>(&mail)),
                "CoCreateInstance")) {
    exit_code = Send(*mail, argv[1], std::wcstol(argv[2], nullptr, 10));
    mail->Release();
  }
  CoUninitialize();
  return exit_code;
}
