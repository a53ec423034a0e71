// Drives the registered DLL early-bound for the benchmark, and prints what it measured as lines of
// "sample <name> <milliseconds>" and "value <name> <number>" for bench/run.py to read.
//
//   driver compose <port> <count>             compose and send a 10 KiB text message <count> times, kept connection,
//                                             in turns with the floor when BENCH_TURNS is set (turns.h)
//   driver protected <port> <count> <kind> <keys>  the same with TLS, DKIM or S/MIME ("tls", "dkim", "smime")
//   driver attach <port> <count> <file>       attach <file>, build and send, <count> times, kept connection, in turns
//                                             with the floor when BENCH_TURNS is set
//   driver load <count> <file> <saved>        attach <file> and save to <saved>; then load <saved>; <count> times each
//   driver parts <count> <message> <saved>    load <message>, a message of many parts, and save it to <saved>
//   driver fast <port> <workers> <count> <keep> <pipelining>
//                                             <count> messages through a FastSender of <workers> threads, with
//                                             its KeepConnection and the message's PIPELINING as given (0 or 1)
//   driver idle-fast <port>                   CPU time of a FastSender that has sent one message and waits
//   driver idle-listener                      CPU time of an HttpListener that waits for a request
//   driver idle-nothing                       CPU time of the same wait without either
//   driver terminate <port> <ssl> <file> <ms> attach <file> (or "-" for none), start an asynchronous send, wait <ms>,
//   and call Terminate
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "com/com_ptr.h"
#include "com/connection_point.h"
#include "com/error.h"
#include "com/object.h"
#include "foundation/automation.h"
#include "idl/interfaces.h"
#include "turns.h"

// After <windows.h>, which the line above brings.
#include <psapi.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kComposedBodySize = 10 * 1024;
constexpr DWORD kIdleSeconds = 3;
constexpr DISPID kOnSent = 1;

double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void Sample(const char* name, double milliseconds) { std::printf("sample %s %.3f\n", name, milliseconds); }
void Value(const char* name, double number) { std::printf("value %s %.3f\n", name, number); }

// Seconds since 1970 on the system clock, which the sink on the other side of loopback reads too.
double UnixSeconds() {
  FILETIME now;
  GetSystemTimePreciseAsFileTime(&now);
  const ULONGLONG ticks = (static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  constexpr ULONGLONG kTicksTo1970 = 116444736000000000ULL;
  return static_cast<double>(ticks - kTicksTo1970) / 1e7;
}

void Check(HRESULT result, const char* what) {
  if (FAILED(result)) {
    std::fprintf(stderr, "%s failed: 0x%08lx\n", what, static_cast<unsigned long>(result));
    std::exit(2);
  }
}

class Apartment {
 public:
  Apartment() { ThrowIfFailed(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)); }
  Apartment(const Apartment&) = delete;
  Apartment& operator=(const Apartment&) = delete;
  ~Apartment() { CoUninitialize(); }
};

template <typename Interface>
ComPtr<Interface> Create(REFCLSID clsid) {
  ComPtr<Interface> object;
  Check(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(object.Put())), "CoCreateInstance");
  return object;
}

void PumpFor(const std::function<bool()>& done, std::chrono::milliseconds patience) {
  const auto deadline = Clock::now() + patience;
  while (!done() && Clock::now() < deadline) {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
    for (MSG message; PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE);)
      DispatchMessageW(&message);
  }
}

// Counts the events of one DISPID that a source fires.
class Counter final : public ComObject<IDispatch> {
 public:
  Counter(REFIID events, DISPID counted) : events_(events), counted_(counted) {}

  STDMETHODIMP GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  STDMETHODIMP Invoke(DISPID event, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    if (event == counted_) ++count;
    return S_OK;
  }

  long count = 0;

 private:
  IUnknown* FindInterface(REFIID iid) override { return iid == events_ ? this : ComObject::FindInterface(iid); }

  IID events_;
  DISPID counted_;
};

ComPtr<Counter> CountEvents(IUnknown* source, DISPID counted) {
  ComPtr<IConnectionPointContainer> container;
  ComPtr<IEnumConnectionPoints> points;
  ComPtr<IConnectionPoint> point;
  ULONG fetched = 0;
  IID events;
  Check(source->QueryInterface(IID_PPV_ARGS(container.Put())), "QueryInterface");
  Check(container->EnumConnectionPoints(points.Put()), "EnumConnectionPoints");
  Check(points->Next(1, point.Put(), &fetched), "Next");
  Check(point->GetConnectionInterface(&events), "GetConnectionInterface");
  ComPtr<Counter> counter = MakeObject<Counter>(events, counted);
  DWORD cookie = 0;
  Check(point->Advise(static_cast<IDispatch*>(counter.Get()), &cookie), "Advise");
  return counter;
}

// The same sender, recipient and subject as the peers in bench/run.py. PIPELINING is on, as a caller who wants
// speed sets it; the sink offers it.
ComPtr<IMail> NewMail(LONG port, bool pipelining = true) {
  ComPtr<IMail> mail = Create<IMail>(CLSID_Mail);
  LONG added = 0;
  Check(mail->put_ServerAddr(Bstr(L"127.0.0.1").Get()), "ServerAddr");
  Check(mail->put_ServerPort(port), "ServerPort");
  Check(mail->put_FromAddr(Bstr(L"ann@example.com").Get()), "FromAddr");
  Check(mail->AddRecipient(Bstr(L"Bob").Get(), Bstr(L"bob@example.net").Get(), 0, &added), "AddRecipient");
  Check(mail->put_Subject(Bstr(L"Benchmark").Get()), "Subject");
  Check(mail->put_Timeout(30), "Timeout");
  Check(mail->put_PIPELINING(pipelining ? VARIANT_TRUE : VARIANT_FALSE), "PIPELINING");
  return mail;
}

// Lines of 76 characters, as many as fill about 10 KiB.
std::wstring ComposedBody() {
  std::wstring body;
  for (int line = 0; body.size() < kComposedBodySize; ++line) {
    std::wstring text = L"Line " + std::to_wstring(line) + L" ";
    text.resize(76, L'x');
    body += text + L"\r\n";
  }
  return body;
}

void Send(IMail* mail, const char* what) {
  LONG result = -1;
  Check(mail->SendMail(&result), "SendMail");
  if (result != 0) {
    Bstr description;
    mail->GetLastErrDescription(description.Put());
    std::fprintf(stderr, "%s: SendMail said %ld: %ls\n", what, static_cast<long>(result),
                 description.Get() ? description.Get() : L"");
    std::exit(3);
  }
}

void Attach(IMail* mail, const std::wstring& file) {
  LONG result = -1;
  Check(mail->ClearAttachment(), "ClearAttachment");
  Check(mail->AddAttachment(Bstr(file).Get(), &result), "AddAttachment");
  if (result != 0) {
    std::fprintf(stderr, "AddAttachment said %ld\n", static_cast<long>(result));
    std::exit(3);
  }
}

// Composes and sends `count` messages of about 10 KiB on one connection, each a sample named `name`.
int Compose(IMail* mail, int count, const char* name) {
  Check(mail->put_KeepConnection(1), "KeepConnection");
  const std::wstring body = ComposedBody();
  Turns turns(L"dll");
  for (int i = 0; i < count; ++i) {
    turns.Wait();
    const auto start = Clock::now();
    Check(mail->put_BodyText(Bstr(body).Get()), "BodyText");
    Send(mail, name);
    Sample(name, MillisecondsSince(start));
    turns.Pass();
  }
  turns.End();
  return mail->Close();
}

std::wstring ReadText(const std::wstring& path) {
  std::wstring text;
  if (FILE* file = _wfopen(path.c_str(), L"rb")) {
    for (int c; (c = std::fgetc(file)) != EOF;)
      text += static_cast<wchar_t>(c);
    std::fclose(file);
  }
  return text;
}

// The same with one kind of protection: "tls" (TLS from the first byte), "dkim" (a DKIM signature) or "smime"
// (signed and encrypted). The keys are those that bench/run.py made in `keys`.
int ComposeProtected(LONG port, int count, const std::string& kind, const std::wstring& keys) {
  ComPtr<IMail> mail = NewMail(port);
  VARIANT_BOOL ok = VARIANT_FALSE;
  if (kind == "tls") {
    Check(mail->put_ConnectType(3), "ConnectType");
    Check(mail->put_SSL_ignorecerterror(1), "SSL_ignorecerterror");
  } else if (kind == "dkim") {
    ComPtr<IDkimConfig> dkim = Create<IDkimConfig>(CLSID_DkimConfig);
    Check(dkim->put_Domain(Bstr(L"example.com").Get()), "Domain");
    Check(dkim->put_Selector(Bstr(L"bench").Get()), "Selector");
    Check(dkim->put_PrivateKey(Bstr(ReadText(keys + L"\\dkim.pem")).Get()), "PrivateKey");
    Check(mail->put_DkimSignerConfig(dkim.Get()), "DkimSignerConfig");
  } else if (kind == "smime") {
    ComPtr<ICertificate> signer;
    Check(mail->get_SignerCert(signer.Put()), "SignerCert");
    Check(signer->LoadPFXFromFile(Bstr(keys + L"\\signer.pfx").Get(), Bstr(L"bench").Get(), 0, &ok), "LoadPFX");
    if (!ok) return 4;
    ComPtr<ICertificate> recipient = Create<ICertificate>(CLSID_Certificate);
    Check(recipient->LoadCertFromFile(Bstr(keys + L"\\recipient.pem").Get(), &ok), "LoadCertFromFile");
    if (!ok) return 4;
    ComPtr<ICertificateCollection> recipients;
    Check(mail->get_RecipientsCerts(recipients.Put()), "RecipientsCerts");
    Check(recipients->Add(recipient.Get()), "Add");
  } else {
    return 1;
  }
  return Compose(mail.Get(), count, kind.c_str());
}

struct Memory {
  double workingSet;
  double privateBytes;
  double peakWorkingSet;
  double peakPrivateBytes;
};

Memory MemoryNow() {
  PROCESS_MEMORY_COUNTERS_EX counters{};
  counters.cb = sizeof counters;
  GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters), sizeof counters);
  // The commit charge and its peak are the one pair of counters: PrivateUsage is the same figure on Windows, but
  // Wine leaves it 0, which made the growth of private bytes the whole peak since the process began.
  return {static_cast<double>(counters.WorkingSetSize), static_cast<double>(counters.PagefileUsage),
          static_cast<double>(counters.PeakWorkingSetSize), static_cast<double>(counters.PeakPagefileUsage)};
}

int AttachAndSend(LONG port, int count, const std::wstring& file) {
  ComPtr<IMail> mail = NewMail(port);
  Check(mail->put_KeepConnection(1), "KeepConnection");
  Check(mail->put_BodyText(Bstr(L"The file is attached.").Get()), "BodyText");
  const Memory before = MemoryNow();
  Turns turns(L"dll");
  for (int i = 0; i < count; ++i) {
    turns.Wait();
    const auto start = Clock::now();
    Attach(mail.Get(), file);
    Send(mail.Get(), "attach");
    Sample("attach", MillisecondsSince(start));
    turns.Pass();
  }
  turns.End();
  const Memory after = MemoryNow();
  Value("working_set_growth", after.peakWorkingSet - before.workingSet);
  Value("private_bytes_growth", after.peakPrivateBytes - before.privateBytes);
  return mail->Close();
}

int LoadThenSave(int count, const std::wstring& message, const std::wstring& saved) {
  LONG result = -1;
  for (int i = 0; i < count; ++i) {
    ComPtr<IMail> mail = Create<IMail>(CLSID_Mail);
    auto start = Clock::now();
    Check(mail->LoadMessage(Bstr(message).Get(), &result), "LoadMessage");
    Sample("load", MillisecondsSince(start));
    if (result != 0) return 3;
    start = Clock::now();
    Check(mail->SaveMail(Bstr(saved).Get(), &result), "SaveMail");
    Sample("save", MillisecondsSince(start));
    if (result != 0) return 3;
  }
  return 0;
}

int AttachThenLoad(int count, const std::wstring& file, const std::wstring& saved) {
  ComPtr<IMail> mail = NewMail(25);
  Check(mail->put_BodyText(Bstr(L"The file is attached.").Get()), "BodyText");
  LONG result = -1;
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    Attach(mail.Get(), file);
    Check(mail->SaveMail(Bstr(saved).Get(), &result), "SaveMail");
    Sample("build", MillisecondsSince(start));
    if (result != 0) return 3;
  }
  for (int i = 0; i < count; ++i) {
    ComPtr<IMail> loading = Create<IMail>(CLSID_Mail);
    const auto start = Clock::now();
    Check(loading->LoadMessage(Bstr(saved).Get(), &result), "LoadMessage");
    Sample("load", MillisecondsSince(start));
    if (result != 0) {
      std::fprintf(stderr, "LoadMessage said %ld\n", static_cast<long>(result));
      return 3;
    }
  }
  return 0;
}

// Hands `count` messages to a FastSender and waits until it has reported each of them sent.
int FastSend(LONG port, LONG workers, int count, bool keep, bool pipelining) {
  ComPtr<IFastSender> sender = Create<IFastSender>(CLSID_FastSender);
  ComPtr<Counter> sent = CountEvents(sender.Get(), kOnSent);
  Check(sender->put_MaxThreads(workers), "MaxThreads");
  Check(sender->put_KeepConnection(keep ? 1 : 0), "KeepConnection");
  ComPtr<IMail> mail = NewMail(port, pipelining);
  Check(mail->put_BodyText(Bstr(L"Hello").Get()), "BodyText");
  const auto start = Clock::now();
  LONG result = 0;
  for (int i = 0; i < count; ++i)
    Check(sender->Send(mail.Get(), i, Bstr(L"").Get(), &result), "Send");
  Sample("fast_queued", MillisecondsSince(start));
  PumpFor([&] { return sent->count >= count; }, std::chrono::minutes(2));
  Sample("fast", MillisecondsSince(start));
  Check(sender->StopAllThreads(), "StopAllThreads");
  return sent->count >= count ? 0 : 4;
}

double ProcessCpuSeconds() {
  FILETIME created, exited, kernel, user;
  GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
  auto seconds = [](const FILETIME& time) {
    return static_cast<double>((static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime) / 1e7;
  };
  return seconds(kernel) + seconds(user);
}

// The share of one core that the process used while it pumped messages for a few seconds.
void MeasureIdle(const char* name) {
  const double cpuBefore = ProcessCpuSeconds();
  const auto start = Clock::now();
  // Wakes only for messages, so that the driver's own polling does not count.
  const auto end = start + std::chrono::seconds(kIdleSeconds);
  for (auto now = start; now < end; now = Clock::now()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
    MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(left) + 1, QS_ALLINPUT);
    for (MSG message; PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE);)
      DispatchMessageW(&message);
  }
  const double wall = MillisecondsSince(start) / 1000;
  Value(name, 100 * (ProcessCpuSeconds() - cpuBefore) / wall);
}

int IdleFastSender(LONG port) {
  ComPtr<IFastSender> sender = Create<IFastSender>(CLSID_FastSender);
  ComPtr<Counter> sent = CountEvents(sender.Get(), kOnSent);
  Check(sender->put_MaxThreads(4), "MaxThreads");
  ComPtr<IMail> mail = NewMail(port, false);
  Check(mail->put_BodyText(Bstr(L"Hello").Get()), "BodyText");
  LONG result = 0;
  Check(sender->Send(mail.Get(), 1, Bstr(L"").Get(), &result), "Send");
  PumpFor([&] { return sent->count >= 1; }, std::chrono::seconds(30));
  if (sent->count < 1) return 4;
  MeasureIdle("idle_fast_sender_cpu_percent");
  return sender->StopAllThreads();
}

// The same wait with no object of the DLL: what Wine and the driver cost by themselves.
int IdleNothing() {
  MeasureIdle("idle_nothing_cpu_percent");
  return 0;
}

int IdleListener() {
  ComPtr<IHttpListener> listener = Create<IHttpListener>(CLSID_HttpListener);
  VARIANT_BOOL ok = VARIANT_FALSE;
  Check(listener->Create(Bstr(L"127.0.0.1").Get(), 0, &ok), "Create");
  if (!ok) return 4;
  Check(listener->BeginGetRequestUrl(&ok), "BeginGetRequestUrl");
  if (!ok) return 4;
  MeasureIdle("idle_listener_cpu_percent");
  return listener->Close();
}

// The sink stalls at the stage under test; the time of the Terminate call goes out for it to compare.
int Terminate(LONG port, bool ssl, const std::wstring& file, int waitMilliseconds) {
  ComPtr<IMail> mail = NewMail(port);
  Check(mail->put_BodyText(Bstr(L"The file is attached.").Get()), "BodyText");
  if (!file.empty()) Attach(mail.Get(), file);
  if (ssl) {
    LONG result = 0;
    Check(mail->SSL_init(&result), "SSL_init");
    Check(mail->put_SSL_ignorecerterror(1), "SSL_ignorecerterror");
  }
  Check(mail->put_Asynchronous(1), "Asynchronous");
  LONG result = -1;
  Check(mail->SendMail(&result), "SendMail");
  PumpFor([] { return false; }, std::chrono::milliseconds(waitMilliseconds));
  std::printf("value terminate_at %.6f\n", UnixSeconds());
  std::fflush(stdout);
  const auto start = Clock::now();
  Check(mail->Terminate(), "Terminate");
  Sample("terminate_call", MillisecondsSince(start));
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) {
    std::wstring wide(argv[i]);
    arguments.emplace_back(wide.begin(), wide.end());
  }
  auto wide = [&](size_t index) { return std::wstring(argv[index + 1]); };
  auto number = [&](size_t index) { return std::atoi(arguments.at(index).c_str()); };
  if (arguments.empty()) return 1;
  Apartment apartment;
  const std::string& mode = arguments[0];
  int status = 1;
  if (mode == "compose") status = Compose(NewMail(number(1)).Get(), number(2), "compose");
  if (mode == "protected") status = ComposeProtected(number(1), number(2), arguments.at(3), wide(4));
  if (mode == "attach") status = AttachAndSend(number(1), number(2), wide(3));
  if (mode == "load") status = AttachThenLoad(number(1), wide(2), wide(3));
  if (mode == "parts") status = LoadThenSave(number(1), wide(2), wide(3));
  if (mode == "fast") status = FastSend(number(1), number(2), number(3), number(4) != 0, number(5) != 0);
  if (mode == "idle-fast") status = IdleFastSender(number(1));
  if (mode == "idle-listener") status = IdleListener();
  if (mode == "idle-nothing") status = IdleNothing();
  if (mode == "terminate")
    status = Terminate(number(1), number(2) != 0, arguments.at(3) == "-" ? L"" : wide(3), number(4));
  std::fflush(stdout);
  return status;
}
