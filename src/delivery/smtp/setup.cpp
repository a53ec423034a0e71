// From a list of server entries to a connection that is ready for AUTH and MAIL FROM: TCP, the greeting, HELO or
// EHLO and what the server offers (RFC 5321, sections 3.1 and 4.1.1.1).

#include "delivery/session.h"
#include "foundation/date_text.h"
#include "foundation/format.h"
#include "foundation/text.h"

namespace {

constexpr std::string_view kNoDsnText =
    "Server says: 500 No supported DSN marshal found - Server does not support DeliveryNotification;\r\n";

struct ServerEntry {
  std::string_view host;
  uint32_t port;
};

// "host" or "host port"; a port outside 1 to 65535 gives way to the default.
ServerEntry SplitEntry(std::string_view entry, uint32_t defaultPort) {
  const size_t blank = entry.find(' ');
  if (blank == std::string_view::npos) return {entry, defaultPort};
  const std::string_view portText = Trimmed(entry.substr(blank + 1));
  uint32_t port = 0;
  bool digits = !portText.empty() && portText.size() <= 5;
  for (const char c : portText) {
    digits = digits && c >= '0' && c <= '9';
    if (digits) port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  return {entry.substr(0, blank), digits && port >= 1 && port <= 65535 ? port : defaultPort};
}

}  // namespace

TlsMode CSmtp::EffectiveTlsMode() const {
  switch (static_cast<TlsMode>(ConnectType)) {
    case TlsMode::SslAuto:
      return ServerPort == 25 || ServerPort == 587 || ServerPort == 2525 ? TlsMode::StartTls : TlsMode::DirectSsl;
    case TlsMode::StartTls:
    case TlsMode::DirectSsl:
    case TlsMode::TryTls: return static_cast<TlsMode>(ConnectType);
    default: return TlsMode::Plain;
  }
}

bool CSmtp::ConnectServerList() {
  terminated_ = false;
  FireBeforeConnect();

  const std::string list = ServerAddr;
  WriteLog(std::string("\r\n").append(kLogRule).append("\r\n"));
  bool tried = false;
  for (const std::string_view piece : Split(list, ';')) {
    const std::string_view entry = Trimmed(piece);
    if (entry.empty()) continue;
    tried = true;
    if (IsTerminated()) return false;
    WriteLog(FormatString("DATE: %s\r\n", FormatRfc822Date().c_str()));
    if (ConnectServer(entry)) {
      connectedEntry_ = entry;
      return true;
    }
    WriteLog("connect failed\r\n");
  }
  // No attempt left a text, and one from an earlier operation must not stand for this failure.
  if (!tried) errorText_ = "No server found in ServerAddr.";
  return false;
}

void CSmtp::ForgetServer() {
  // Nothing that one server said may be taken for what the next one says.
  receiveBuffer_.clear();
  capabilities_.clear();
  authMechanisms_.clear();
  serverPipelining_ = false;
  serverDsn_ = false;
  connectedEntry_.clear();
}

bool CSmtp::ConnectServer(std::string_view entry) {
  currentHost_ = entry;
  Close();
  ForgetServer();
  connector_.LocalIP = LocalIP;
  connector_.LocalIP6 = LocalIP6;

  const ServerEntry server = SplitEntry(entry, ServerPort);
  currentHost_ = server.host;
  currentPort_ = server.port;

  if (!SocksProxyServer.empty()) {
    if (!ConnectProxy()) return false;
  } else {
    WriteLog(FormatString("Start to connect %s %u ...\r\n", currentHost_.c_str(), server.port));
    if (!connector_.ConnectNonBlocking(server.host, server.port)) {
      errorText_ = std::string("Current server: ").append(entry).append("; ").append(errorText_);
      return false;
    }
  }

  const TlsMode mode = EffectiveTlsMode();
  if (mode == TlsMode::DirectSsl && !StartSsl()) return false;
  if (!ReadGreeting()) return false;

  errorPrefix_ = ErrorPrefix::Hello;
  if (!SendHello(mode)) return false;

  if (!SecureAfterHello(mode)) return false;

  if (!serverDsn_ && DeliveryNotification >= 1 && IgnoreDeliveryNotificationError == 0) {
    errorText_ = kNoDsnText;
    return false;
  }
  return true;
}

bool CSmtp::SecureAfterHello(TlsMode mode) {
  if (mode == TlsMode::StartTls) return StartTls() && StartSsl() && SendHello(mode);
  if (mode != TlsMode::TryTls) return true;
  if (StartTls()) return StartSsl() && SendHello(mode);
  if (IsTerminated()) return false;
  WriteLog("[SSL]STARTTLS is not supported, use normal TCP\r\n");
  return true;
}

bool CSmtp::SendHello(TlsMode mode) {
  const bool credentials = !UserName.empty() && !Password.empty();
  const bool useHelo = !credentials && mode != TlsMode::StartTls && mode != TlsMode::TryTls && DeliveryNotification == 0
                       && PIPELINING == 0 && !needsExtensions_;
  std::string command = (SpecialFlags & SessionFlag::ResetInPlaceOfHello) != 0
                            ? std::string("RSET\r\n")
                            : FormatString(useHelo ? "HELO %s\r\n" : "EHLO %s\r\n", GetHeloName().c_str());

  if (!SendCommand(command)) {
    if (!terminated_) errorText_ = "socket error";
    return false;
  }
  SmtpReply reply;
  if (!ReadResponse(reply)) return false;
  if (reply.code.empty() || reply.code[0] != '2') {
    SetServerSays(reply);
    return false;
  }
  ParseCapabilities(reply.text);
  return true;
}

std::string CSmtp::GetLocalAddressText() const {
  sockaddr_storage local{};
  int size = sizeof local;
  if (getsockname(connector_.Socket(), reinterpret_cast<sockaddr*>(&local), &size) != 0) return {};
  char host[NI_MAXHOST] = {};
  if (getnameinfo(reinterpret_cast<sockaddr*>(&local), size, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) {
    return {};
  }
  return host;
}

std::string CSmtp::GetHeloName() const {
  std::string name = ComputerName;
  if (EqualsNoCase(name, "localip")) {
    name = GetLocalAddressText();
  } else if (name.empty()) {
    // The system fixes the name when it starts, and each read of it is a registry lookup: once a process is enough.
    static const std::string computerName = [] {
      char computer[261] = {};
      DWORD size = sizeof computer;
      return GetComputerNameA(computer, &size) ? std::string(computer, size) : std::string("unknown.local");
    }();
    name = computerName;
  }

  // Only letters, digits, '-' and '.' may stand in a domain (RFC 1123, section 2.1); every other byte becomes a
  // letter, so that the same name always gives the same greeting.
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = ToLowerAscii(name[i]);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || ((c == '-' || c == '.') && i > 0);
    name[i] = keep ? c : static_cast<char>('a' + static_cast<unsigned char>(c) % 26);
  }
  if (name.find('.') == std::string::npos) name += ".local";
  return name;
}

void CSmtp::ParseCapabilities(std::string_view reply) {
  capabilities_.clear();
  // Mechanisms are only those of this reply, so that none survives from before STARTTLS (RFC 3207, section 4.2).
  authMechanisms_.clear();
  serverPipelining_ = false;
  serverDsn_ = false;

  const size_t firstEnd = reply.find('\n');
  if (firstEnd == std::string_view::npos) return;
  std::string_view rest = reply.substr(firstEnd + 1);
  for (size_t end; (end = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(end + 1)) {
    std::string_view line = rest.substr(0, end);
    line = line.size() > 3 ? line.substr(4) : std::string_view();
    const std::string_view keyword = Trimmed(line, " \r\n\t");
    if (keyword.empty()) continue;
    if (StartsWithNoCase(keyword, "AUTH ")) {
      ParseAuthMechanisms(keyword.substr(5));
      capabilities_.emplace_back("AUTH");
      continue;
    }
    if (EqualsNoCase(keyword, "PIPELINING")) serverPipelining_ = true;
    if (EqualsNoCase(keyword, "DSN")) serverDsn_ = true;
    capabilities_.emplace_back(keyword);
  }
}

void CSmtp::ParseAuthMechanisms(std::string_view text) {
  authMechanisms_.clear();
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of(" \t", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view word = Trimmed(text.substr(start, end - start), " \r\n\t");
    if (!word.empty()) authMechanisms_.emplace_back(word);
    start = end + 1;
  }
}

bool CSmtp::HasCapability(std::string_view keyword) const {
  if (keyword.empty()) return false;
  for (const std::string& entry : capabilities_) {
    if (EqualsNoCase(entry, keyword)) return true;
  }
  return false;
}

bool CSmtp::HasAuthMechanism(std::string_view mechanism) const {
  if (mechanism.empty()) return false;
  for (const std::string& entry : authMechanisms_) {
    if (EqualsNoCase(entry, mechanism)) return true;
  }
  return false;
}
