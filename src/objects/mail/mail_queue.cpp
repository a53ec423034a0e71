// Handing the message to a mail queue service that delivers it later: through the local service's named pipe, or by
// an HTTP post to a remote queue. Both put a block of private header lines in front of the message text that tell
// the service how to deliver it. docs/queue-hand-off.md describes both exchanges for the service's side.
//
// Both run on the caller's thread, take no part in the task state of the asynchronous operations and fire no events.
#include <stdexcept>

#include "com/error.h"
#include "delivery/http/http_request.h"
#include "delivery/http/xml_reader.h"
#include "foundation/base64.h"
#include "foundation/code_page.h"
#include "foundation/format.h"
#include "foundation/safe_array.h"
#include "foundation/text.h"
#include "objects/mail/mail.h"

namespace {

// The local queue service listens on this pipe, and is registered with the service control manager by this name.
constexpr wchar_t kQueuePipe[] = L"\\\\.\\pipe\\{6F1C2A4E-93B7-4C52-8E0D-5A7B3C9D2F41}";
constexpr wchar_t kQueueServiceName[] = L"PelorinQueue";
constexpr uint32_t kFrameMagic = 0xEF01;
constexpr uint32_t kFrameInstanceQuery = 8;
constexpr uint32_t kFrameMessage = 1;
constexpr DWORD kPipeBusyWait = 10000;
// The text of one write; the service reads in pieces of this size.
constexpr size_t kPipeWriteChunk = 8194;
// The service's replies are short texts; a longer length is no reply of the service.
constexpr uint32_t kMaxReplyPayload = 0x10000;
constexpr std::string_view kPipeTag = "[SendMailToQueueEx]";
constexpr LONG kServerError = 500;
constexpr UINT kAnsi = CP_ACP;

void AppendBigEndian(std::string& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out += static_cast<char>((value >> shift) & 0xFF);
}

uint32_t ReadBigEndian(std::string_view bytes) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i)
    value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  return value;
}

// What stands in front of the text of a frame, each field big-endian. The service's frames are read only as far as
// the payload length, and the text of a reply starts at offset 4 of the payload.
struct QueueFrameHeader {
  uint32_t magic = kFrameMagic;
  uint32_t type = 0;
  uint32_t payloadLength = 0;  // the text length field and the text
  uint32_t textLength = 0;

  std::string Bytes() const {
    std::string bytes;
    for (const uint32_t field : {magic, type, payloadLength, textLength})
      AppendBigEndian(bytes, field);
    return bytes;
  }
};

// A value that stands alone on its line must not hold a line break.
void CheckLineValue(std::string_view name, std::string_view value) {
  if (HasLineBreak(value))
    throw std::invalid_argument("The value of " + std::string(name) + " may not contain a line break.");
}

using UniqueServiceHandle = UniqueHandle<SC_HANDLE, CloseServiceHandle>;

// Whether the process is the running queue service as the service control manager knows it.
bool IsQueueServiceProcess(ULONG processId) {
  const UniqueServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return false;
  const UniqueServiceHandle service(OpenServiceW(manager.Get(), kQueueServiceName, SERVICE_QUERY_STATUS));
  if (!service) return false;
  SERVICE_STATUS_PROCESS status{};
  DWORD size = 0;
  if (!QueryServiceStatusEx(service.Get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                            &size)) {
    return false;
  }
  return status.dwCurrentState == SERVICE_RUNNING && status.dwProcessId != 0 && status.dwProcessId == processId;
}

// Whether the process runs as LocalSystem. A process whose token cannot be read is not taken to.
bool IsLocalSystemProcess(ULONG processId) {
  const UniqueKernelHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId));
  HANDLE token = nullptr;
  if (!process || !OpenProcessToken(process.Get(), TOKEN_QUERY, &token)) return false;
  const UniqueKernelHandle ownedToken(token);
  char buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD size = 0;
  if (!GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size)) return false;
  return IsWellKnownSid(reinterpret_cast<const TOKEN_USER*>(buffer)->User.Sid, WinLocalSystemSid) != FALSE;
}

// One pipe to the local service, each read and write bounded by the session's time-out.
class QueuePipe {
 public:
  explicit QueuePipe(DWORD timeout) : timeout_(timeout), event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

  // The system error, or 0.
  DWORD Open() {
    for (;;) {
      // The service may identify the caller, never act as it.
      pipe_.Reset(CreateFileW(kQueuePipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
      if (pipe_) break;
      const DWORD error = GetLastError();
      if (error != ERROR_PIPE_BUSY) return error;
      if (!WaitNamedPipeW(kQueuePipe, kPipeBusyWait)) return GetLastError();
    }
    DWORD mode = PIPE_READMODE_MESSAGE;
    if (!SetNamedPipeHandleState(pipe_.Get(), &mode, nullptr, nullptr)) return GetLastError();
    return 0;
  }

  // Whether the pipe is served by the queue service (or by LocalSystem). Any process may create a pipe of that
  // name first, and what goes through it carries the passwords, the access token and the DKIM key.
  bool ServedByQueueService() const {
    ULONG server = 0;
    if (!GetNamedPipeServerProcessId(pipe_.Get(), &server)) return false;
    return IsQueueServiceProcess(server) || IsLocalSystemProcess(server);
  }

  // The header in one write, then the text in pieces; false with the last error set when a write fails.
  bool WriteFrame(uint32_t type, std::string_view text) {
    const auto length = static_cast<uint32_t>(text.size());
    if (!WriteFileAll(QueueFrameHeader{.type = type, .payloadLength = length + 4, .textLength = length}.Bytes()))
      return false;
    for (size_t offset = 0; offset < text.size(); offset += kPipeWriteChunk)
      if (!WriteFileAll(text.substr(offset, kPipeWriteChunk))) return false;
    return true;
  }

  // The reply's text, from payload offset 4 to its first zero byte; none with the last error set.
  std::optional<std::string> ReadFrame() {
    std::string header(12, '\0');
    if (!ReadExact(header)) return std::nullopt;
    const uint32_t length = ReadBigEndian(std::string_view(header).substr(8));
    if (length > kMaxReplyPayload) {
      SetLastError(ERROR_INVALID_DATA);
      return std::nullopt;
    }
    std::string payload(length, '\0');
    if (!ReadExact(payload)) return std::nullopt;
    if (payload.size() < 4) return std::string();
    return std::string(UpToNul(std::string_view(payload).substr(4)));
  }

 private:
  // One overlapped transfer, waited for at most the time-out.
  bool Transfer(bool write, char* data, DWORD size, DWORD& done) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = event_.Get();
    ResetEvent(event_.Get());
    const BOOL started = write ? WriteFile(pipe_.Get(), data, size, nullptr, &overlapped)
                               : ReadFile(pipe_.Get(), data, size, nullptr, &overlapped);
    if (!started && GetLastError() != ERROR_IO_PENDING && GetLastError() != ERROR_MORE_DATA) return false;
    if (WaitForSingleObject(event_.Get(), timeout_) != WAIT_OBJECT_0) {
      CancelIo(pipe_.Get());
      GetOverlappedResult(pipe_.Get(), &overlapped, &done, TRUE);
      SetLastError(ERROR_TIMEOUT);
      return false;
    }
    if (!GetOverlappedResult(pipe_.Get(), &overlapped, &done, FALSE) && GetLastError() != ERROR_MORE_DATA) return false;
    return true;
  }

  bool WriteFileAll(std::string_view bytes) {
    std::string copy(bytes);
    for (size_t offset = 0; offset < copy.size();) {
      DWORD done = 0;
      if (!Transfer(true, copy.data() + offset, static_cast<DWORD>(copy.size() - offset), done)) return false;
      if (done == 0) {
        SetLastError(ERROR_WRITE_FAULT);
        return false;
      }
      offset += done;
    }
    return true;
  }

  bool ReadExact(std::string& buffer) {
    for (size_t offset = 0; offset < buffer.size();) {
      DWORD done = 0;
      if (!Transfer(false, buffer.data() + offset, static_cast<DWORD>(buffer.size() - offset), done)) return false;
      if (done == 0) {
        if (GetLastError() == 0) SetLastError(ERROR_BROKEN_PIPE);
        return false;
      }
      offset += done;
    }
    return true;
  }

  DWORD timeout_;
  UniqueKernelHandle event_;
  UniqueFile pipe_;
};

// Why the remote queue did not take the message: the last error code and description it leaves.
struct QueueFailure {
  LONG code;
  std::string description;
};

QueueFailure ServerError(std::string description) {
  if (description.empty()) description = "Unknown Error (Invalid Parameter or wrong host address).\r\n";
  return {kServerError, std::move(description)};
}

// The XML request of the remote queue, with the queue text in base64 lines.
std::string RemoteQueueRequest(BSTR instance, std::string_view text) {
  std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?><QZRequestBody><QueueRequest>\r\n";
  body += "<Instance>" + XmlEscape(BstrToCodePage(instance, CP_UTF8)) + "</Instance><PostData>";
  AppendBase64(body, text, LineWrap::Mime());
  body += "</PostData></QueueRequest></QZRequestBody>";
  return body;
}

// Posts the request and waits for the answer, which the request's own time-outs bound.
std::optional<QueueFailure> PostQueueRequest(HttpRequest& request, std::string body, BSTR url, BSTR user, BSTR password,
                                             uint32_t timeout) {
  HttpRequest::Settings settings;
  settings.timeout = timeout;
  request.Configure(settings);
  try {
    std::optional<std::wstring> login;
    if (SysStringLen(user) > 0) login = std::wstring(BstrView(user));
    request.Open(L"POST", BstrView(url), login, std::wstring(BstrView(password)));
    request.SetHeader(L"Content-Type", L"text/xml");
    request.Send(std::move(body));
    while (request.Wait(1000) == HttpRequest::Step::Running) {
    }
  } catch (const HttpRequestError& error) {
    return ServerError(error.what());
  }
  return std::nullopt;
}

// Nothing when the service took the message: a status of 2xx and a ResponseCode that begins with "NoError".
std::optional<QueueFailure> JudgeQueueAnswer(const HttpRequest& request) {
  const uint32_t status = request.Status();
  if (status < 200 || status > 299) {
    std::string reason = WStringToMultiByte(request.StatusText(), CP_UTF8);
    if (reason.empty()) reason = "Unknown Error";
    return QueueFailure{static_cast<LONG>(status), FormatString("SERVER_ERROR: %u %s", status, reason.c_str())};
  }
  try {
    const XmlAnswer answer(request.ResponseBody());
    const auto code = answer.Text({"QZResponseBody", "QueueResponse", "ResponseCode"});
    if (!code) return QueueFailure{kServerError, "500 Invalid queue response data.\r\n"};
    const std::string_view trimmed = Trimmed(*code, " \r\n\t");
    if (StartsWithNoCase(trimmed, "NoError")) return std::nullopt;
    // A refusal is a failure whether or not it says why.
    const auto message = answer.Text({"QZResponseBody", "QueueResponse", "ResponseMessage"});
    return QueueFailure{kServerError,
                        "SERVER_ERROR: " + std::string(trimmed) + (message ? " " + *message : std::string())};
  } catch (const XmlUnavailable& error) {
    return QueueFailure{kServerError, error.what()};
  } catch (const ComError& error) {
    return ServerError(error.what());
  }
}

}  // namespace

std::string CMail::BuildQueueText(bool forPipe) {
  std::string block;
  block += message_.GetXSenderHeader();
  block += message_.GetXRcptToHeader();
  block += session_.BuildDeliveryServerHeader(message_.ReturnPath);
  if (forPipe) block += session_.SaveCopy ? "X-SaveCopy: true\r\n" : "X-SaveCopy: false\r\n";
  CheckLineValue("Charset", message_.Charset);
  block += "X-Charset: " + message_.Charset + "\r\n";
  block += FormatString("X-DeliveryNotification:%d\r\n", static_cast<int>(session_.DeliveryNotification));
  block += FormatString("X-IgnoreDSNError:%d\r\n", session_.IgnoreDeliveryNotificationError ? 1 : 0);
  block += FormatString("X-IPv6Policy:%d\r\n", static_cast<int>(session_.Connector().IPv6Policy));
  if (forPipe) block += message_.GetDkimJsonHeader();
  const std::pair<std::string_view, const std::string*> lines[] = {{"X-Queue-Log: ", &session_.LogFileName},
                                                                   {"X-Bind-IP: ", &session_.LocalIP},
                                                                   {"X-Bind-IP6: ", &session_.LocalIP6}};
  for (const auto& [name, value] : lines) {
    if (value->empty()) continue;
    CheckLineValue(Trimmed(name, ": "), *value);
    block.append(name).append(*value).append("\r\n");
  }
  return block + message_.BuildMessage(false, true);
}

// Checks the settings and builds the queue text; false with "Invalid Parameter: " and the reason when either fails.
bool CMail::PrepareQueueText(bool forPipe, std::string& text) {
  if (!session_.ValidateHttpApiSettings()) {
    error_.SetDescription("Invalid Parameter: " + session_.ErrorText());
    return false;
  }
  try {
    text = BuildQueueText(forPipe);
    return true;
  } catch (const std::invalid_argument& error) {
    error_.SetDescription("Invalid Parameter: " + std::string(error.what()));
  } catch (const ComError& error) {
    error_.SetDescription(error.what());
  }
  return false;
}

STDMETHODIMP CMail::SendMailToQueue(LONG* pVal) { return SendMailToQueueEx(nullptr, pVal); }

STDMETHODIMP CMail::SendMailToQueueEx(BSTR Instant, LONG* pVal) {
  if (!pVal) return E_POINTER;
  *pVal = 1;
  return Guard([&] {
    std::string text;
    if (!PrepareQueueText(true, text)) return;
    QueuePipe pipe(session_.Timeout);
    const auto fail = [&](DWORD error, std::string_view tag = kPipeTag) {
      error_.SetDescription(FormatNativeError(error, tag));
    };
    if (const DWORD error = pipe.Open()) return fail(error);
    if (!pipe.ServedByQueueService()) return fail(ERROR_ACCESS_DENIED, "[SendMailToQueueEx] Not the queue service");
    if (!pipe.ReadFrame()) return fail(::GetLastError());
    const std::string instance(Trimmed(BstrToCodePage(Instant, CP_UTF8), " \r\n\t"));
    if (!instance.empty()) {
      if (HasLineBreak(instance)) return fail(ERROR_INVALID_PARAMETER);
      if (!pipe.WriteFrame(kFrameInstanceQuery, "inst: " + instance + "\r\n")) return fail(::GetLastError());
      const auto reply = pipe.ReadFrame();
      if (!reply) return fail(::GetLastError());
      if (reply->find(": no") != std::string::npos)
        return fail(::GetLastError(), "[SendMailToQueueEx] Non-existent instant");
    }
    if (!pipe.WriteFrame(kFrameMessage, text)) return fail(::GetLastError());
    if (!pipe.ReadFrame()) return fail(::GetLastError());
    *pVal = 0;
  });
}

STDMETHODIMP CMail::PostToRemoteQueue(BSTR Instance, BSTR URL, BSTR User, BSTR Password, LONG* pVal) {
  if (!pVal) return E_POINTER;
  *pVal = 1;
  return Guard([&] {
    std::string text;
    if (!PrepareQueueText(false, text)) return;
    HttpRequest request;
    std::optional<QueueFailure> failure =
        PostQueueRequest(request, RemoteQueueRequest(Instance, text), URL, User, Password, session_.Timeout);
    if (!failure) failure = JudgeQueueAnswer(request);
    if (!failure) {
      *pVal = 0;
      return;
    }
    error_.SetCode(failure->code);
    error_.SetDescription(std::move(failure->description));
  });
}
