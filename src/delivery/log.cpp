// The session log: one record per call, appended to the log file with a local time stamp, and every text also
// reported to the listener.
#include "delivery/session.h"

#include "foundation/file_handle.h"
#include "foundation/format.h"
#include "foundation/handles.h"

namespace {

std::string TimeStamp() {
  SYSTEMTIME now;
  GetLocalTime(&now);
  return FormatString("[%02d:%02d:%02d.%03d] ", now.wHour, now.wMinute, now.wSecond, now.wMilliseconds);
}

}  // namespace

bool CSmtp::WriteLog(std::string_view text) {
  // Opening the file sets the last error even when it succeeds, and a failure logged on its way to the caller must
  // reach it with its own code.
  const LastErrorGuard keepLastError;
  if (listener_) listener_->OnWriteLog(text);
  if (LogFileName.empty() || text.empty()) return true;

  std::string record = TimeStamp();
  record += text;
  if (text.back() != '\n') record += "\r\n";

  return AppendToLogFile(record);
}

bool CSmtp::AppendToLogFile(std::string_view bytes) {
  // Opened once for the session rather than for each record (a virus scanner looks at a file on every close), and
  // shared for writing, so that FastSender workers and other sessions append to the same file. Each record is one
  // appending write, so records of parallel writers never mix.
  if (logFileOpened_ != LogFileName) {
    logFileOpened_.clear();
    if (!logFile_.Open(LogFileName, FILE_APPEND_DATA, kLogFileSharing, OPEN_ALWAYS)) return false;
    logFileOpened_ = LogFileName;
  }
  return logFile_.WriteAll(bytes);
}

void CSmtp::LogCommand(std::string_view text) {
  if (LogFileName.empty() || text.empty()) return;
  WriteLog(std::string("[C] ").append(text));
}

void CSmtp::LogServerLine(std::string_view line) {
  if (LogFileName.empty() || line.empty()) return;
  WriteLog(std::string("[S] ").append(line));
}

void CSmtp::WriteLogHeader() {
  if (LogFileName.empty() && (listener_ == nullptr || !listener_->TakesLog())) return;
  std::string header = "\r\n";
  header.append(kLogRule).append("\r\n");
  header += FormatString("Server: %s\r\n", ServerAddr.c_str());
  header += FormatString("Port: %u\r\n", ServerPort);
  header += FormatString("Protocol: %u\r\n", Protocol);
  header += FormatString("ConnectType: %u\r\n", ConnectType);
  header += FormatString("AuthType: %d\r\n", AuthType);
  header += FormatString("User: %s\r\n", UserName.c_str());
  header += "Password: ******\r\n";
  if (!EWSImpersonatedUser.empty()) header += FormatString("EwsImpersonatedUser: %s\r\n", EWSImpersonatedUser.c_str());
  if (!SocksProxyServer.empty()) {
    header += FormatString("ProxyServer: %s\r\n", SocksProxyServer.c_str());
    header += FormatString("ProxyPort: %u\r\n", SocksProxyPort);
    header += FormatString("ProxyProtocol: %u\r\n", ProxyProtocol);
    header += FormatString("ProxyUser: %s\r\n", SocksProxyUser.c_str());
    header += "ProxyPassword: ******\r\n";
  }
  header.append(kLogRule).append("\r\n");
  WriteLog(header);
}
