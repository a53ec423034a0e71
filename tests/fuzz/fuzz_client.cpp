// The mutation suite's client: a program that uses the registered DLL early-bound through its C++ header, as any
// compiled client does, and throws damaged input at one target, case after case, in its own process.
//
//   fuzz_client.exe <target> <seed> <first case> <count> <seed folder>
//
// Before each case it prints "case <number>", so that whoever runs it can name the case that ended the process.
// A watchdog ends the process with "hang <number>" when a case takes too long and with "memory <number>" when the
// process grows without bound; a reader that succeeds on input that is garbage for certain is reported as
// "garbage <number> <mutations>". The last line is "done <count> <accepted>": how many cases ran, and how many of them
// a reader took as sound.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <PelorinObj.h>
#include <psapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/inputs.h"
#include "support/smtp_responder.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---- A few COM helpers of a client's own

class Bstr {
 public:
  Bstr() = default;
  explicit Bstr(const std::wstring& text) : value_(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  ~Bstr() { SysFreeString(value_); }
  operator BSTR() const { return value_; }
  BSTR* Put() {
    SysFreeString(value_);
    value_ = nullptr;
    return &value_;
  }

 private:
  BSTR value_ = nullptr;
};

template <typename Interface>
class Ptr {
 public:
  Ptr() = default;
  Ptr(const Ptr&) = delete;
  Ptr& operator=(const Ptr&) = delete;
  ~Ptr() { Reset(); }
  Interface* operator->() const { return object_; }
  Interface* Get() const { return object_; }
  Interface** Put() {
    Reset();
    return &object_;
  }
  void Reset() {
    if (object_) object_->Release();
    object_ = nullptr;
  }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  Interface* object_ = nullptr;
};

template <typename Interface>
void Create(REFCLSID clsid, REFIID iid, Ptr<Interface>& object) {
  const HRESULT created =
      CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, reinterpret_cast<void**>(object.Put()));
  if (FAILED(created)) {
    std::printf("error cannot create an object: 0x%08lx\n", static_cast<unsigned long>(created));
    std::exit(2);
  }
}

// Bytes as the VARIANT of a byte array, the form the load members take.
class ByteArray {
 public:
  explicit ByteArray(std::string_view bytes) {
    VariantInit(&value_);
    SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(bytes.size()));
    void* data = nullptr;
    if (array && SUCCEEDED(SafeArrayAccessData(array, &data))) {
      if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
      SafeArrayUnaccessData(array);
    }
    value_.vt = VT_ARRAY | VT_UI1;
    value_.parray = array;
  }
  ByteArray(const ByteArray&) = delete;
  ByteArray& operator=(const ByteArray&) = delete;
  ~ByteArray() { VariantClear(&value_); }
  const VARIANT& Get() const { return value_; }

 private:
  VARIANT value_;
};

// Text as a BSTR, byte for byte in the low half of each character, so that every byte of the input reaches the
// component, NUL and all.
std::wstring Widen(std::string_view bytes) {
  std::wstring wide(bytes.size(), L'\0');
  for (size_t at = 0; at < bytes.size(); ++at)
    wide[at] = static_cast<unsigned char>(bytes[at]);
  return wide;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

void WriteFile(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The files of the seed folder whose names end with one of `endings`.
std::vector<std::string> Seeds(const std::filesystem::path& folder, std::initializer_list<std::string_view> endings) {
  std::vector<std::filesystem::path> paths;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    for (const std::string_view ending : endings)
      if (entry.is_regular_file() && name.ends_with(ending)) paths.push_back(entry.path());
  }
  std::sort(paths.begin(), paths.end());
  std::vector<std::string> seeds;
  for (const auto& path : paths)
    seeds.push_back(ReadFile(path));
  return seeds;
}

// ---- The watchdog

std::atomic<int64_t> g_case = -1;
// Cases whose input a reader took, to show that the mutations reach past the first check.
std::atomic<int64_t> g_accepted = 0;
std::atomic<int64_t> g_caseStart = 0;  // steady-clock milliseconds
constexpr auto kCaseLimit = 60s;
constexpr SIZE_T kMemoryLimit = SIZE_T{3} << 30;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

void Watch() {
  for (;;) {
    std::this_thread::sleep_for(100ms);
    const int64_t current = g_case.load();
    if (current < 0) continue;
    if (NowMs() - g_caseStart.load() > std::chrono::milliseconds(kCaseLimit).count()) {
      std::printf("hang %lld\n", static_cast<long long>(current));
      std::fflush(stdout);
      TerminateProcess(GetCurrentProcess(), 3);
    }
    PROCESS_MEMORY_COUNTERS memory{};
    if (GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof memory) && memory.PagefileUsage > kMemoryLimit) {
      std::printf("memory %lld\n", static_cast<long long>(current));
      std::fflush(stdout);
      TerminateProcess(GetCurrentProcess(), 4);
    }
  }
}

// ---- The targets

struct Context {
  uint64_t seed;
  std::filesystem::path seeds;
  std::filesystem::path scratch;
};

// Runs one case; false when a reader succeeded on garbage.
using Target = std::function<bool(fuzz::Random& random, std::string& how)>;

// With PELORIN_FUZZ_DUMP naming a folder, each case's input is written there before it runs, as
// <target>-<case>.bin, so that a failing case can be looked at and kept as a fixture.
std::filesystem::path g_dumpFolder;
std::string g_dumpName;

void Dump(std::string_view bytes) {
  if (!g_dumpFolder.empty()) WriteFile(g_dumpFolder / g_dumpName, bytes);
}

Target MimeTarget(const Context& context) {
  auto corpus = std::make_shared<std::vector<std::string>>(Seeds(context.seeds, {".eml", ".txt", ".msg"}));
  auto mail = std::make_shared<Ptr<IMail>>();
  Create(CLSID_Mail, IID_IMail, *mail);
  return [corpus, mail](fuzz::Random& random, std::string& how) {
    const fuzz::Input input = fuzz::MutateMessage(random, *corpus);
    how = input.how;
    Dump(input.bytes);
    const ByteArray bytes(input.bytes);
    LONG result = 1;
    (*mail)->LoadMessageChunk(bytes.Get(), &result);
    if (result == 0) {
      ++g_accepted;
      // What was loaded is read back and built again.
      Bstr text;
      (*mail)->get_Subject(text.Put());
      (*mail)->get_BodyText(text.Put());
      (*mail)->get_AltBody(text.Put());
      (*mail)->GetEmailContent(text.Put());
    }
    return true;
  };
}

Target JsonTarget(const Context& context) {
  auto corpus = std::make_shared<std::vector<std::string>>(Seeds(context.seeds, {".json"}));
  auto parser = std::make_shared<Ptr<ISimpleJsonParser>>();
  Create(CLSID_SimpleJsonParser, IID_ISimpleJsonParser, *parser);
  return [corpus, parser](fuzz::Random& random, std::string& how) {
    const fuzz::Input input = fuzz::MutateJson(random, *corpus);
    how = input.how;
    Dump(input.bytes);
    const Bstr source(Widen(input.bytes));
    Bstr text;
    LONG number = 0;
    VARIANT_BOOL flag = VARIANT_FALSE;
    for (const wchar_t* key : {L"access_token", L"k", L"expires_in", L"", L"a\"b"}) {
      const Bstr name{std::wstring(key)};
      (*parser)->GetJsonValue(source, name, text.Put());
      (*parser)->GetStringValue(source, name, text.Put());
      (*parser)->GetIntValue(source, name, &number);
      (*parser)->GetBoolValue(source, name, &flag);
    }
    Ptr<ISimpleJsonArray> array;
    if (SUCCEEDED((*parser)->ParseArray(source, array.Put())) && array) {
      LONG count = 0;
      array->get_Count(&count);
      if (count > 0) ++g_accepted;
      for (LONG item = 0; item < count && item < 1000; ++item)
        array->Item(item, text.Put());
    }
    (*parser)->JwtBase64UrlDecode(source, text.Put());
    return true;
  };
}

// DER and PEM certificates, and PFX files, through Certificate.
Target CertificateTarget(const Context& context, std::string_view kind) {
  std::vector<std::string> seeds;
  if (kind == "der") seeds = Seeds(context.seeds, {".der"});
  if (kind == "pem") seeds = Seeds(context.seeds, {".pem"});
  if (kind == "pfx") seeds = Seeds(context.seeds, {".pfx"});
  if (seeds.empty()) {
    std::printf("error no seeds for %.*s\n", static_cast<int>(kind.size()), kind.data());
    std::exit(2);
  }
  auto corpus = std::make_shared<std::vector<std::string>>(std::move(seeds));
  auto certificate = std::make_shared<Ptr<ICertificate>>();
  Create(CLSID_Certificate, IID_ICertificate, *certificate);
  const std::string which(kind);
  const std::filesystem::path file = context.scratch / "certificate.pem";
  return [corpus, certificate, which, file](fuzz::Random& random, std::string& how) {
    const fuzz::Input input = which == "pem" ? fuzz::MutatePem(random, *corpus) : fuzz::MutateDer(random, *corpus);
    how = input.how;
    Dump(input.bytes);
    const ByteArray bytes(input.bytes);
    VARIANT_BOOL loaded = VARIANT_FALSE;
    if (which == "pfx") {
      const Bstr password(L"secret");
      (*certificate)->LoadPFX(bytes.Get(), password, 0, &loaded);
    } else if (which == "pem") {
      // Armoured text comes from files.
      WriteFile(file, input.bytes);
      (*certificate)->LoadCertFromFile(Bstr(file.wstring()), &loaded);
    } else {
      (*certificate)->LoadCert(bytes.Get(), &loaded);
    }
    if (loaded) {
      ++g_accepted;
      Bstr text;
      (*certificate)->get_Subject(text.Put());
      (*certificate)->get_Issuer(text.Put());
      (*certificate)->get_SerialNumber(text.Put());
      (*certificate)->get_PublicKey(text.Put());
      (*certificate)->Unload();
    }
    return !(input.garbage && loaded);
  };
}

// Private keys, armoured or as base64 DER, damaged, given to the RS256 signer.
Target KeyTarget(const Context& context) {
  auto corpus = std::make_shared<std::vector<std::string>>(Seeds(context.seeds, {".key"}));
  if (corpus->empty()) {
    std::printf("error no key seeds\n");
    std::exit(2);
  }
  auto parser = std::make_shared<Ptr<ISimpleJsonParser>>();
  Create(CLSID_SimpleJsonParser, IID_ISimpleJsonParser, *parser);
  return [corpus, parser](fuzz::Random& random, std::string& how) {
    const fuzz::Input input = random() % 2 ? fuzz::MutatePem(random, *corpus) : fuzz::MutateDer(random, *corpus);
    how = input.how;
    Dump(input.bytes);
    Bstr signature;
    (*parser)->SignRs256WithPrivateKey(Bstr(Widen(input.bytes)), Bstr(L"eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJhIn0"),
                                       signature.Put());
    if (signature && SysStringLen(signature) > 0) ++g_accepted;
    return true;
  };
}

// Token files: the parser's own file, damaged, read back.
Target TokenTarget(const Context& context) {
  auto parser = std::make_shared<Ptr<IOAuthResponseParser>>();
  Create(CLSID_OAuthResponseParser, IID_IOAuthResponseParser, *parser);
  const std::filesystem::path file = context.scratch / "token.json";
  std::vector<std::string> seeds;
  for (const std::string& response : Seeds(context.seeds, {".json"})) {
    (*parser)->Load(Bstr(Widen(response)));
    VARIANT_BOOL saved = VARIANT_FALSE;
    (*parser)->SaveToFile(Bstr(file.wstring()), &saved);
    if (saved) seeds.push_back(ReadFile(file));
  }
  if (seeds.empty()) {
    std::printf("error no token file could be written\n");
    std::exit(2);
  }
  auto corpus = std::make_shared<std::vector<std::string>>(std::move(seeds));
  return [corpus, parser, file](fuzz::Random& random, std::string& how) {
    const fuzz::Input input = random() % 2 ? fuzz::MutateJson(random, *corpus) : fuzz::MutateDer(random, *corpus);
    how = input.how;
    Dump(input.bytes);
    WriteFile(file, input.bytes);
    VARIANT_BOOL loaded = VARIANT_FALSE;
    (*parser)->LoadFromFile(Bstr(file.wstring()), &loaded);
    if (loaded) ++g_accepted;
    Bstr text;
    (*parser)->get_AccessToken(text.Put());
    (*parser)->get_RefreshToken(text.Put());
    (*parser)->get_IdToken(text.Put());
    (*parser)->get_EmailInIdToken(text.Put());
    (*parser)->get_Scope(text.Put());
    return true;
  };
}

Target DkimTarget(const Context& context) {
  auto config = std::make_shared<Ptr<IDkimConfig>>();
  Create(CLSID_DkimConfig, IID_IDkimConfig, *config);
  std::vector<std::string> seeds;
  for (const std::string& json : Seeds(context.seeds, {".dkim.json"}))
    seeds.push_back(json);
  if (seeds.empty()) {
    std::printf("error no DKIM seeds\n");
    std::exit(2);
  }
  auto corpus = std::make_shared<std::vector<std::string>>(std::move(seeds));
  return [corpus, config](fuzz::Random& random, std::string& how) {
    const fuzz::Input input = fuzz::MutateJson(random, *corpus);
    how = input.how;
    Dump(input.bytes);
    VARIANT_BOOL loaded = VARIANT_FALSE;
    (*config)->LoadFromJson(Bstr(Widen(input.bytes)), &loaded);
    if (loaded) {
      ++g_accepted;
      Bstr json;
      (*config)->ToJson(json.Put());
    }
    return true;
  };
}

// A hostile server on loopback answers one connection per case.
Target SmtpTarget(const Context&) {
  struct State {
    std::mutex lock;
    fuzz::SmtpScript script;
  };
  auto state = std::make_shared<State>();
  auto server = std::make_shared<SmtpResponder>([state](int, std::string_view line) -> SmtpResponder::Answer {
    thread_local size_t step = 0;
    if (line.empty()) step = 0;
    const std::lock_guard hold(state->lock);
    if (step >= state->script.replies.size()) return {"", true};
    const std::string& reply = state->script.replies[step++];
    // A reply that leaves the client waiting for more ends the connection, so that a case costs no time-out.
    const size_t lastLine = reply.rfind('\n', reply.size() < 2 ? 0 : reply.size() - 2);
    const std::string_view last = std::string_view(reply).substr(lastLine == std::string::npos ? 0 : lastLine + 1);
    const bool complete = reply.ends_with("\n") && last.size() >= 4 && last[3] != '-';
    return {reply, step == state->script.replies.size() || !complete};
  });
  auto mail = std::make_shared<Ptr<IMail>>();
  Create(CLSID_Mail, IID_IMail, *mail);
  std::wstring entry;
  for (const char c : server->Entry())
    entry += static_cast<wchar_t>(c);
  (*mail)->put_ServerAddr(Bstr(entry));
  (*mail)->put_FromAddr(Bstr(L"ann@example.com"));
  LONG added = 0;
  (*mail)->AddRecipient(Bstr(L""), Bstr(L"bob@example.net"), 0, &added);
  (*mail)->put_Subject(Bstr(L"Hostile"));
  (*mail)->put_BodyText(Bstr(L"Hello"));
  (*mail)->put_Timeout(2);
  return [state, server, mail](fuzz::Random& random, std::string& how) {
    fuzz::SmtpScript script = fuzz::HostileSmtp(random);
    how = script.how;
    std::string joined;
    for (const std::string& reply : script.replies)
      joined.append(reply).append("\n<next reply>\n");
    Dump(joined);
    const bool accepts = script.accepts;
    {
      const std::lock_guard hold(state->lock);
      state->script = std::move(script);
    }
    LONG result = 1;
    (*mail)->SendMail(&result);
    (*mail)->Close();
    if (result == 0) ++g_accepted;
    return accepts || result != 0;
  };
}

// Hostile requests to the loopback listener, from a thread of this process.
Target HttpTarget(const Context&) {
  auto listener = std::make_shared<Ptr<IHttpListener>>();
  Create(CLSID_HttpListener, IID_IHttpListener, *listener);
  VARIANT_BOOL created = VARIANT_FALSE;
  (*listener)->Create(Bstr(L"127.0.0.1"), 0, &created);
  LONG port = 0;
  (*listener)->get_ListenPort(&port);
  if (!created || port == 0) {
    std::printf("error the listener did not start\n");
    std::exit(2);
  }
  return [listener, port](fuzz::Random& random, std::string& how) {
    const fuzz::Input request = fuzz::HostileHttpRequest(random);
    how = request.how;
    Dump(request.bytes);
    std::thread browser([&] {
      const SOCKET socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(static_cast<u_short>(port));
      const DWORD patience = 5000;
      setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&patience), sizeof patience);
      setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&patience), sizeof patience);
      if (connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        std::string_view rest = request.bytes;
        while (!rest.empty()) {
          const int sent = send(socket, rest.data(), static_cast<int>(std::min<size_t>(rest.size(), 65536)), 0);
          if (sent <= 0) break;
          rest.remove_prefix(static_cast<size_t>(sent));
        }
        shutdown(socket, SD_SEND);
        char buffer[4096];
        while (recv(socket, buffer, sizeof buffer, 0) > 0) {
        }
      }
      closesocket(socket);
    });
    VARIANT_BOOL waited = VARIANT_FALSE;
    (*listener)->GetRequestUrl(5000, &waited);
    Bstr url;
    (*listener)->get_RequestUrl(url.Put());
    if (url && SysStringLen(url) > 0) {
      ++g_accepted;
      VARIANT_BOOL answered = VARIANT_FALSE;
      (*listener)->SendResponse(Bstr(L"200 OK"), Bstr(L"text/html"), Bstr(L"<p>done</p>"), &answered);
    }
    (*listener)->ClearUrl();
    browser.join();
    return true;
  };
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::printf("usage: fuzz_client <target> <seed> <first case> <count> <seed folder>\n");
    return 2;
  }
  const std::string target = argv[1];
  const uint64_t seed = std::strtoull(argv[2], nullptr, 0);
  const int64_t first = std::strtoll(argv[3], nullptr, 0);
  const int64_t count = std::strtoll(argv[4], nullptr, 0);
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 2;
  WSADATA winsock;
  WSAStartup(MAKEWORD(2, 2), &winsock);
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  const Context context{seed, argv[5],
                        std::filesystem::path(temp) / (L"fuzz-" + std::to_wstring(GetCurrentProcessId()))};
  std::filesystem::create_directories(context.scratch);

  const std::map<std::string, std::function<Target()>> targets = {
      {"mime", [&] { return MimeTarget(context); }},
      {"json", [&] { return JsonTarget(context); }},
      {"der", [&] { return CertificateTarget(context, "der"); }},
      {"pem", [&] { return CertificateTarget(context, "pem"); }},
      {"pfx", [&] { return CertificateTarget(context, "pfx"); }},
      {"key", [&] { return KeyTarget(context); }},
      {"token", [&] { return TokenTarget(context); }},
      {"dkim", [&] { return DkimTarget(context); }},
      {"smtp", [&] { return SmtpTarget(context); }},
      {"http", [&] { return HttpTarget(context); }},
  };
  const auto found = targets.find(target);
  if (found == targets.end()) {
    std::printf("error unknown target %s\n", target.c_str());
    return 2;
  }
  Target run = found->second();
  if (const char* dump = std::getenv("PELORIN_FUZZ_DUMP")) g_dumpFolder = dump;
  std::thread(Watch).detach();

  int failures = 0;
  for (int64_t number = first; number < first + count; ++number) {
    std::printf("case %lld\n", static_cast<long long>(number));
    std::fflush(stdout);
    g_caseStart = NowMs();
    g_case = number;
    fuzz::Random random = fuzz::CaseRandom(seed, static_cast<uint64_t>(number), target);
    g_dumpName = target + "-" + std::to_string(number) + ".bin";
    std::string how;
    if (!run(random, how)) {
      std::printf("garbage %lld %s\n", static_cast<long long>(number), how.c_str());
      ++failures;
    }
    g_case = -1;
  }
  // The target's objects are released under the watchdog too.
  std::printf("teardown\n");
  std::fflush(stdout);
  g_caseStart = NowMs();
  g_case = first + count;
  run = nullptr;
  CoUninitialize();
  g_case = -1;
  std::error_code ignored;
  std::filesystem::remove_all(context.scratch, ignored);
  std::printf("done %lld %lld\n", static_cast<long long>(count), static_cast<long long>(g_accepted.load()));
  std::fflush(stdout);
  return failures == 0 ? 0 : 1;
}
