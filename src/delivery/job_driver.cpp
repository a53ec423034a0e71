// The road of one bulk job through a session: into a pickup folder, or over a kept or new SMTP connection.
#include "delivery/fast_send_job.h"

#include <algorithm>

#include "delivery/session.h"
#include "foundation/code_page.h"
#include "foundation/file_handle.h"
#include "foundation/guid.h"
#include "foundation/text.h"

namespace {

// Five names are tried before a pickup folder is given up.
constexpr int kPickupNameAttempts = 5;
constexpr size_t kMaxPickupName = 260;

// The job's ";"-separated recipients; the job's own list stays as it is.
std::vector<std::string> SplitRecipients(const FastSendJob& job) {
  std::vector<std::string> recipients;
  for (const std::string_view item : Split(job.recipients, ';')) {
    const std::string_view address = Trimmed(item);
    if (!address.empty()) recipients.emplace_back(address);
  }
  return recipients;
}

// "x-receiver: " with the recipients, each further one on a continuation line.
std::string PickupReceiverLine(std::string_view recipients) {
  std::string line = "x-receiver: ";
  bool first = true;
  for (const std::string_view item : Split(recipients, ';')) {
    if (item.empty()) continue;
    if (!first) line += ",\r\n\t";
    line += item;
    first = false;
  }
  return line + "\r\n";
}

// Always a new file: one that is there already is another message, which the mail service may be reading.
bool CreatePickupFile(const std::string& folder, CFileHandle& file, std::wstring& path) {
  try {
    for (int attempt = 0; attempt < kPickupNameAttempts; ++attempt) {
      const std::string name = folder + "\\" + NewGuidString() + ".eml";
      if (name.size() > kMaxPickupName) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
      }
      path = MultiByteToWString(name, CP_ACP);
      if (file.OpenW(path, GENERIC_WRITE | DELETE, 0, CREATE_NEW)) return true;
      if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) return false;
    }
  } catch (const std::exception&) {
    SetLastError(ERROR_OUTOFMEMORY);
  }
  return false;
}

}  // namespace

void CSmtp::LoadJobSettings(const FastSendJob& job) {
  LogFileName = job.LogFileName;
  LogLevel = static_cast<uint32_t>(job.LogLevel);
  SaveCopy = static_cast<uint32_t>(job.SaveCopy);
  LocalIP = job.LocalIP;
  LocalIP6 = job.LocalIP6;
  UserName = job.UserName;
  EWSImpersonatedUser = job.EWSImpersonatedUser;
  Password = job.Password;
  AuthType = job.AuthType;
  ServerPort = static_cast<uint32_t>(job.ServerPort);
  ConnectType = static_cast<uint32_t>(job.ConnectType);
  WrapEmailAddr = static_cast<uint32_t>(job.WrapEmailAddr);
  SSL_ignorecerterror = static_cast<uint32_t>(job.SSL_ignorecerterror);
  Timeout = TimeoutFromSeconds(job.Timeout);
  DeliveryNotification = job.DeliveryNotification;
  Protocol = static_cast<uint32_t>(job.Protocol);
  Drafts = job.Drafts;
  Alias = job.Alias;
  PIPELINING = static_cast<uint32_t>(job.PIPELINING);
  IgnoreDeliveryNotificationError = static_cast<uint32_t>(job.IgnoreDeliveryNotificationError);
  if (connectionOpen_ != 0) return;

  SocksProxyPort = static_cast<uint32_t>(job.SocksProxyPort);
  ProxyProtocol = static_cast<uint32_t>(job.ProxyProtocol);
  connector_.IPv6Policy = job.IPv6Policy;
  SocksProxyServer = job.SocksProxyServer;
  SocksProxyUser = job.SocksProxyUser;
  SocksProxyPassword = job.SocksProxyPassword;
  DnsServerIP = job.DnsServerIP;
  ServerAddr = job.ServerAddr;
  if (job.ServerAddr.empty()) {
    // The mail exchangers of the recipients' domain take no login of ours.
    UserName.clear();
    Password.clear();
  }
}

bool CSmtp::SaveToPickup(const FastSendJob& job) {
  resultCode_ = ResultCode::Data;
  // A line break would let the rest of an address pass for a header line of its own.
  if (HasLineBreak(job.recipients)) {
    SetResult(ResultCode::Recipients, ErrorPrefix::Recipients);
    errorText_ = "A recipient address holds a line break.";
    return false;
  }

  const std::string receivers = PickupReceiverLine(job.recipients);
  CFileHandle file(0);
  std::wstring path;
  if (!CreatePickupFile(job.PickupPath, file, path)) {
    SetSystemError(0, "Failed to create the pickup file");
    return false;
  }
  if (!file.WriteAll(receivers) || !file.WriteAll(job.content.value_or(std::string()))) {
    SetSystemError(0, "Failed to write the pickup file");
    // A mail service that watches the folder must never take half a message for a whole one.
    DiscardOpenFile(file, path);
    return false;
  }
  file.Close();
  resultCode_ = ResultCode::Success;
  return true;
}

bool CSmtp::SendJob(const FastSendJob& job) {
  terminated_ = false;
  resultCode_ = ResultCode::Success;
  if (!job.PickupPath.empty()) return SaveToPickup(job);

  LoadJobSettings(job);
  WriteLogHeader();

  if (Protocol != static_cast<uint32_t>(DeliveryProtocol::Smtp)) {
    if (job.content) return SendContentViaHttpApi(*job.content);
    SetResult(ResultCode::Data, ErrorPrefix::Recipients);
    errorText_ = "Http protocol doesn't support testing address.";
    return false;
  }

  const std::vector<std::string> recipients = SplitRecipients(job);
  if (recipients.empty()) {
    SetResult(ResultCode::Recipients, ErrorPrefix::Recipients);
    errorText_ = "No recipient found in current message.";
    return false;
  }
  // Before any lookup or connection: such a job can only fail, and its text must not steer either.
  if (!AddressesAreSafe(job.sender, recipients)) return false;
  mailParameters_.clear();
  needsExtensions_ = (job.content && !IsAscii(*job.content)) || !IsAscii(job.sender)
                     || std::any_of(recipients.begin(), recipients.end(), [](const auto& r) { return !IsAscii(r); });

  const auto connect = [&] {
    if (ServerAddr.empty() && !ResolveMx(recipients.front())) {
      SetResult(ResultCode::DnsLookup, ErrorPrefix::DnsLookup);
      return false;
    }
    if (!ConnectServerList()) {
      SetResult(ResultCode::Connection, ErrorPrefix::Connection);
      return false;
    }
    connectionOpen_ = 1;
    FireConnected();
    if (!Authenticate()) {
      SetResult(ResultCode::Authentication, ErrorPrefix::Authentication);
      return false;
    }
    return true;
  };
  TextPieces content;
  if (job.content) content.AppendBorrowed(*job.content);
  const auto deliver = [&] {
    if (!ChooseMailParameters(job.sender, recipients, content)) return false;
    if (job.content) {
      const bool envelope = PIPELINING != 0 && serverPipelining_ ? SendEnvelopePipelined(job.sender, recipients)
                                                                 : SendEnvelope(job.sender, recipients);
      return envelope && SendData(content, false);
    }
    if (!SendTestEnvelope(job.sender, recipients)) return false;
    ++messageCount_;
    return true;
  };

  const bool kept = connectionOpen_ != 0;
  if (!kept && !connect()) return false;
  if (deliver()) return true;
  // A kept connection that has gone while it waited, or that refused the RSET left owing from its last message,
  // fails before this message began on it: the job goes on a new connection, as it would have without the pool.
  if (!kept || !MessageNeverBegan() || IsTerminated()) return false;
  Close();
  LoadJobSettings(job);
  return connect() && deliver();
}
