// Plays the local queue service on its pipe for one client: greets, answers an instance query and the message frame
// as told, and records every message that arrives (its size, then its bytes) so that the test can judge the frames.
//
//   queue_service_stand_in <record file> <instance reply> <message reply: ok | huge | none>
//   queue_service_stand_in service <settings file>
//
// The second form runs as a service that the service control manager started, with the three arguments of the first
// on the lines of the settings file. It says that it listens by making the file "<record file>.ready" and that it has
// finished by making "<record file>.done"; the first form prints "ready" instead.
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

constexpr wchar_t kPipe[] = L"\\\\.\\pipe\\{6F1C2A4E-93B7-4C52-8E0D-5A7B3C9D2F41}";

void Put32(std::string& out, unsigned value) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out += static_cast<char>((value >> shift) & 0xFF);
}

unsigned Get32(const std::string& bytes, size_t at) {
  unsigned value = 0;
  for (int i = 0; i < 4; ++i)
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

bool Reply(HANDLE pipe, unsigned type, const std::string& text, unsigned length) {
  std::string frame;
  Put32(frame, 0xEF01);
  Put32(frame, type);
  Put32(frame, length);
  Put32(frame, static_cast<unsigned>(text.size()));
  frame += text;
  DWORD written = 0;
  return WriteFile(pipe, frame.data(), static_cast<DWORD>(frame.size()), &written, nullptr) != 0;
}

// One whole message of the pipe.
bool ReadMessage(HANDLE pipe, std::string& message) {
  message.clear();
  char buffer[4096];
  for (;;) {
    DWORD read = 0;
    const BOOL done = ReadFile(pipe, buffer, sizeof buffer, &read, nullptr);
    message.append(buffer, read);
    if (done) return true;
    if (GetLastError() != ERROR_MORE_DATA) return false;
  }
}

void Touch(const std::wstring& path) {
  if (FILE* file = _wfopen(path.c_str(), L"wb")) std::fclose(file);
}

int Serve(const std::wstring& recordPath, const std::wstring& instanceReply, const std::wstring& mode, bool asService) {
  HANDLE pipe = CreateNamedPipeW(kPipe, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1,
                                 65536, 65536, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return 3;
  FILE* record = _wfopen(recordPath.c_str(), L"wb");
  if (!record) return 4;
  if (asService) {
    Touch(recordPath + L".ready");
  } else {
    std::printf("ready\n");
    std::fflush(stdout);
  }
  if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return 5;
  Reply(pipe, 0, "hello", 9);

  std::string stream, message;
  while (ReadMessage(pipe, message)) {
    std::fprintf(record, "%zu\n", message.size());
    stream += message;
    if (stream.size() < 16 || stream.size() < 16 + Get32(stream, 12)) continue;
    const unsigned type = Get32(stream, 4);
    std::fprintf(record, "frame %u\n", type);
    std::fwrite(stream.data() + 16, 1, stream.size() - 16, record);
    std::fprintf(record, "\nend\n");
    std::fflush(record);
    stream.clear();
    if (type == 8) {
      const std::string text(instanceReply.begin(), instanceReply.end());
      Reply(pipe, 8, text, static_cast<unsigned>(text.size() + 4));
    } else if (mode == L"ok") {
      Reply(pipe, 1, "queued", 10);
    } else if (mode == L"huge") {
      Reply(pipe, 1, "queued", 0x7FFFFFF0);
    } else {
      break;
    }
  }
  std::fclose(record);
  FlushFileBuffers(pipe);
  DisconnectNamedPipe(pipe);
  CloseHandle(pipe);
  if (asService) Touch(recordPath + L".done");
  return 0;
}

std::wstring settingsPath;
SERVICE_STATUS_HANDLE statusHandle = nullptr;

void Report(DWORD state, DWORD exitCode = 0) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwWin32ExitCode = exitCode;
  SetServiceStatus(statusHandle, &status);
}

// A stop comes only when the test ends without a client; nothing is left to finish then.
DWORD WINAPI Control(DWORD control, DWORD, void*, void*) {
  if (control == SERVICE_CONTROL_STOP) {
    Report(SERVICE_STOPPED);
    ExitProcess(0);
  }
  return NO_ERROR;
}

void WINAPI ServiceMain(DWORD, wchar_t**) {
  statusHandle = RegisterServiceCtrlHandlerExW(L"PelorinQueue", Control, nullptr);
  if (!statusHandle) return;
  std::wifstream settings(settingsPath.c_str());
  std::wstring record, instanceReply, mode;
  std::getline(settings, record);
  std::getline(settings, instanceReply);
  std::getline(settings, mode);
  Report(SERVICE_RUNNING);
  const int code = Serve(record, instanceReply, mode, true);
  Report(SERVICE_STOPPED, static_cast<DWORD>(code));
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 3 && std::wstring(argv[1]) == L"service") {
    settingsPath = argv[2];
    wchar_t name[] = L"PelorinQueue";
    const SERVICE_TABLE_ENTRYW table[] = {{name, ServiceMain}, {nullptr, nullptr}};
    return StartServiceCtrlDispatcherW(table) ? 0 : 6;
  }
  if (argc != 4) return 2;
  return Serve(argv[1], argv[2], argv[3], false);
}
