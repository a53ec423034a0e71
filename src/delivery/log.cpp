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

  // Opened for each record and shared with readers, so that several sessions may append to one file.
  CFileHandle file;
  if (!file.Open(LogFileName, FILE_APPEND_DATA, FILE_SHARE_READ, OPEN_ALWAYS)) return false;
  return file.WriteAll(record);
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
