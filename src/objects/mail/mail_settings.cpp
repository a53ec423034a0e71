// The delivery settings of the Mail object, kept in its session. A change of server, port, login or connection type
// means that a connection kept from an earlier send no longer serves.
#include <cstdlib>

#include "foundation/code_page.h"
#include "foundation/text.h"
#include "objects/mail/mail.h"

namespace {

// The value is CP_ACP, which stands for the system's ANSI code page without being its number, so
// AnsiCut asks GetACP for the real one.
constexpr UINT kAnsi = 0;
// Counts UTF-16 units in AnsiWithin but converted bytes in AnsiCut. The setters that compare a
// size with 251 let the same 250 bytes through.
constexpr size_t kMaxSetting = 250;

// The ANSI text, or an empty one for NULL and for a text of more than `limit` UTF-16 units.
std::string AnsiWithin(BSTR text, size_t limit) {
  // The length is taken before the conversion, in UTF-16 units. In a double-byte code page 200
  // units can become 400 bytes, so the result may hold more than `limit` bytes.
  if (!text || SysStringLen(text) > limit) return {};
  return BstrToCodePage(text, kAnsi);
}

// Shortens where AnsiWithin refuses: an overlong text keeps its beginning. The cut needs the code
// page because a limit in bytes can fall inside a multi-byte character.
std::string AnsiCut(BSTR text) {
  const std::string converted = BstrToCodePage(text, kAnsi);
  return std::string(CutAtCharacter(converted, kMaxSetting, GetACP()));
}

}  // namespace

// ---- Server and login

STDMETHODIMP CMail::get_ServerAddr(BSTR* pVal) { return ReturnText(pVal, session_.ServerAddr, kAnsi); }
// Takes a host alone or a host and a port in one text. "smtp.example.org 587" is split at index 16
// into the host and port 587, which replaces ServerPort; a host alone leaves ServerPort as it was.
// NULL clears the address and keeps the port.
STDMETHODIMP CMail::put_ServerAddr(BSTR newVal) {
  return Guard([&] {
    if (!newVal) {
      if (!session_.ServerAddr.empty()) DropKeptConnection();
      session_.ServerAddr.clear();
      return;
    }
    const std::string converted = BstrToCodePage(newVal, kAnsi);
    // Counted in bytes and before trimming, so blanks around the host use up the limit too. A
    // longer text is ignored: the former address and port stay.
    if (converted.size() >= 251) return;
    const std::string_view text = Trimmed(converted, kWhitespace);
    std::string_view host = text;
    // "host port": the last blank separates a port number.
    if (const size_t blank = text.rfind(' '); blank != std::string_view::npos) {
      // The host ends at the blank even when no positive number follows it; the tail is then
      // dropped and ServerPort stays.
      host = Trimmed(text.substr(0, blank), kWhitespace);
      const int port = LeadingInteger(text.substr(blank + 1));
      if (port > 0) {
        if (static_cast<uint32_t>(port) != session_.ServerPort) DropKeptConnection();
        session_.ServerPort = static_cast<uint32_t>(port);
      }
    }
    // Host names do not depend on case, so a change of case alone keeps the connection, though the
    // new spelling is stored.
    if (!EqualsNoCase(host, session_.ServerAddr)) DropKeptConnection();
    session_.ServerAddr = host;
  });
}

STDMETHODIMP CMail::get_ServerPort(LONG* pVal) { return ReturnValue(pVal, session_.ServerPort); }
STDMETHODIMP CMail::put_ServerPort(LONG newVal) {
  // Compared before the assignment, while the old port is still known. Setting the port already in
  // use keeps the connection.
  if (static_cast<uint32_t>(newVal) != session_.ServerPort) DropKeptConnection();
  session_.ServerPort = static_cast<uint32_t>(newVal);
  return S_OK;
}

// Held in milliseconds and given in whole seconds, rounded down: 2500 reads as 2.
STDMETHODIMP CMail::get_Timeout(LONG* pVal) { return ReturnValue(pVal, session_.Timeout / 1000); }
STDMETHODIMP CMail::put_Timeout(LONG newVal) {
  // Zero changes nothing and the sign is ignored, so -30 acts as 30. Widening to long long first
  // lets even -2147483648 lose its sign without overflow.
  if (newVal != 0) session_.Timeout = CSmtp::TimeoutFromSeconds(std::llabs(static_cast<long long>(newVal)));
  return S_OK;
}

STDMETHODIMP CMail::get_UserName(BSTR* pVal) { return ReturnText(pVal, session_.UserName, kAnsi); }
STDMETHODIMP CMail::put_UserName(BSTR newVal) {
  return Guard([&] {
    std::string name = BstrToCodePage(newVal, kAnsi);
    // An overlong name becomes empty instead of leaving the old one, as put_ServerAddr does. This
    // precedes the comparison, so it drops the connection unless the stored name was empty
    // already.
    if (name.size() >= 251) name.clear();
    if (name != session_.UserName) DropKeptConnection();
    session_.UserName = std::move(name);
  });
}

STDMETHODIMP CMail::get_Password(BSTR* pVal) { return ReturnText(pVal, session_.Password, CP_UTF8); }
STDMETHODIMP CMail::put_Password(BSTR newVal) {
  return Guard([&] {
    // UTF-8 here and in the getter, so characters outside the ANSI code page survive. There is no
    // length limit.
    std::string password = BstrToCodePage(newVal, CP_UTF8);
    if (password != session_.Password) DropKeptConnection();
    session_.Password = std::move(password);
  });
}

STDMETHODIMP CMail::get_AuthType(LONG* pVal) { return ReturnValue(pVal, session_.AuthType); }
STDMETHODIMP CMail::put_AuthType(LONG newVal) {
  // Numbers outside -1 to 5 are ignored and the former type stays.
  if (newVal >= -1 && newVal <= 5) session_.AuthType = newVal;
  return S_OK;
}

STDMETHODIMP CMail::get_Protocol(LONG* pVal) { return ReturnValue(pVal, session_.Protocol); }
STDMETHODIMP CMail::put_Protocol(LONG newVal) {
  // The cast turns negative numbers into very large ones (-1 becomes 4294967295), so one
  // comparison checks both ends. Outside 0 to 4 the setting falls back to 0, where put_AuthType
  // would keep the old value.
  session_.Protocol = static_cast<ULONG>(newVal) < 5 ? newVal : 0;
  return S_OK;
}

STDMETHODIMP CMail::get_EWSImpersonatedUser(BSTR* pVal) {
  return ReturnText(pVal, session_.EWSImpersonatedUser, kAnsi);
}
STDMETHODIMP CMail::put_EWSImpersonatedUser(BSTR newVal) {
  return Guard([&] {
    // Cleared first, so a text of 251 bytes or more leaves the setting empty, not at its former
    // value.
    session_.EWSImpersonatedUser.clear();
    std::string user = BstrToCodePage(newVal, kAnsi);
    if (user.size() < 251) session_.EWSImpersonatedUser = std::move(user);
  });
}

STDMETHODIMP CMail::get_Alias(BSTR* pVal) { return ReturnText(pVal, session_.Alias, CP_UTF8); }
STDMETHODIMP CMail::put_Alias(BSTR newVal) {
  return Guard([&] { session_.Alias = BstrToCodePage(newVal, CP_UTF8); });
}

STDMETHODIMP CMail::get_Drafts(BSTR* pVal) { return ReturnText(pVal, session_.Drafts, CP_UTF8); }
STDMETHODIMP CMail::put_Drafts(BSTR newVal) {
  return Guard([&] {
    // NULL keeps the former value; emptying the setting takes an empty text that is not NULL.
    if (newVal) session_.Drafts = BstrToCodePage(newVal, CP_UTF8);
  });
}

// ---- TLS

STDMETHODIMP CMail::get_ConnectType(LONG* pVal) { return ReturnValue(pVal, session_.ConnectType); }
STDMETHODIMP CMail::put_ConnectType(LONG newVal) {
  // Negative numbers fail this unsigned test as well. What is outside 0 to 4 changes neither the
  // type nor the connection.
  if (static_cast<ULONG>(newVal) < 5) {
    if (static_cast<uint32_t>(newVal) != session_.ConnectType) DropKeptConnection();
    session_.ConnectType = newVal;
  }
  return S_OK;
}

STDMETHODIMP CMail::get_SSL_starttls(LONG* pVal) {
  const auto mode = static_cast<TlsMode>(session_.ConnectType);
  // Only two modes have a number of their own here. TryTls, which the setter selects for 2, reads
  // back as -1, like Plain and SslAuto.
  return ReturnValue(pVal, mode == TlsMode::StartTls ? 1 : mode == TlsMode::DirectSsl ? 0 : -1);
}
STDMETHODIMP CMail::put_SSL_starttls(LONG newVal) {
  TlsMode mode = static_cast<TlsMode>(session_.ConnectType);
  switch (newVal) {
    case 0: mode = TlsMode::DirectSsl; break;
    case 1: mode = TlsMode::StartTls; break;
    case 2: mode = TlsMode::TryTls; break;
    default:
      // Other numbers mean SslAuto, but only where TLS is already in use: from Plain, -1 leaves
      // the mode Plain, while 0, 1 and 2 turn TLS on.
      if (mode != TlsMode::Plain) mode = TlsMode::SslAuto;
      break;
  }
  // Going through put_ConnectType makes a changed mode drop the kept connection.
  return put_ConnectType(static_cast<LONG>(mode));
}

STDMETHODIMP CMail::get_SSL_ignorecerterror(LONG* pVal) { return ReturnValue(pVal, session_.SSL_ignorecerterror); }
STDMETHODIMP CMail::put_SSL_ignorecerterror(LONG newVal) {
  // Only positive numbers switch this on; -1 counts as off.
  session_.SSL_ignorecerterror = newVal > 0;
  return S_OK;
}

// ---- Envelope options

STDMETHODIMP CMail::get_DeliveryNotification(LONG* pVal) { return ReturnValue(pVal, session_.DeliveryNotification); }
STDMETHODIMP CMail::put_DeliveryNotification(LONG newVal) {
  session_.DeliveryNotification = newVal;
  return S_OK;
}

STDMETHODIMP CMail::get_IgnoreDeliveryNotificationError(LONG* pVal) {
  return ReturnValue(pVal, session_.IgnoreDeliveryNotificationError != 0 ? 1 : 0);
}
STDMETHODIMP CMail::put_IgnoreDeliveryNotificationError(LONG newVal) {
  session_.IgnoreDeliveryNotificationError = newVal > 0;
  return S_OK;
}

STDMETHODIMP CMail::get_PIPELINING(VARIANT_BOOL* pVal) { return ReturnValue(pVal, session_.PIPELINING > 0); }
STDMETHODIMP CMail::put_PIPELINING(VARIANT_BOOL newVal) {
  // VARIANT_TRUE is -1, and only that exact number switches this on; 1 switches it off.
  session_.PIPELINING = newVal == VARIANT_TRUE ? 1 : 0;
  return S_OK;
}

STDMETHODIMP CMail::get_SaveCopy(VARIANT_BOOL* pVal) { return ReturnValue(pVal, session_.SaveCopy > 0); }
STDMETHODIMP CMail::put_SaveCopy(VARIANT_BOOL newVal) {
  // The same exact comparison as for PIPELINING.
  session_.SaveCopy = newVal == VARIANT_TRUE ? 1 : 0;
  return S_OK;
}

// ---- Network

STDMETHODIMP CMail::get_LocalIP(BSTR* pVal) { return ReturnText(pVal, session_.LocalIP, kAnsi); }
STDMETHODIMP CMail::put_LocalIP(BSTR newVal) {
  // NULL or a text of more than 250 units clears the address.
  return Guard([&] { session_.LocalIP = AnsiWithin(newVal, kMaxSetting); });
}

STDMETHODIMP CMail::get_LocalIP6(BSTR* pVal) { return ReturnText(pVal, session_.LocalIP6, kAnsi); }
STDMETHODIMP CMail::put_LocalIP6(BSTR newVal) {
  return Guard([&] { session_.LocalIP6 = AnsiWithin(newVal, kMaxSetting); });
}

STDMETHODIMP CMail::get_IPv6Policy(LONG* pVal) { return ReturnValue(pVal, session_.Connector().IPv6Policy); }
STDMETHODIMP CMail::put_IPv6Policy(LONG newVal) {
  // Anything but 1 or 2 becomes 0, so an unknown number resets an earlier choice.
  session_.Connector().IPv6Policy = newVal == 1 || newVal == 2 ? newVal : 0;
  return S_OK;
}

STDMETHODIMP CMail::get_DnsServerIP(BSTR* pVal) { return ReturnText(pVal, session_.DnsServerIP, kAnsi); }
STDMETHODIMP CMail::put_DnsServerIP(BSTR newVal) {
  return Guard([&] {
    std::string server = BstrToCodePage(newVal, CP_UTF8);
    session_.DnsServerIP = TrimChars(server, kWhitespace);
  });
}

STDMETHODIMP CMail::get_SocksProxyServer(BSTR* pVal) { return ReturnText(pVal, session_.SocksProxyServer, kAnsi); }
STDMETHODIMP CMail::put_SocksProxyServer(BSTR newVal) {
  // An overlong value is shortened here, not refused as for LocalIP.
  return Guard([&] { session_.SocksProxyServer = AnsiCut(newVal); });
}

STDMETHODIMP CMail::get_SocksProxyUser(BSTR* pVal) { return ReturnText(pVal, session_.SocksProxyUser, kAnsi); }
STDMETHODIMP CMail::put_SocksProxyUser(BSTR newVal) {
  return Guard([&] { session_.SocksProxyUser = AnsiCut(newVal); });
}

STDMETHODIMP CMail::get_SocksProxyPassword(BSTR* pVal) { return ReturnText(pVal, session_.SocksProxyPassword, kAnsi); }
STDMETHODIMP CMail::put_SocksProxyPassword(BSTR newVal) {
  return Guard([&] { session_.SocksProxyPassword = AnsiCut(newVal); });
}

STDMETHODIMP CMail::get_SocksProxyPort(LONG* pVal) { return ReturnValue(pVal, session_.SocksProxyPort); }
STDMETHODIMP CMail::put_SocksProxyPort(LONG newVal) {
  // Zero and negative numbers keep the former port.
  if (newVal > 0) session_.SocksProxyPort = newVal;
  return S_OK;
}

STDMETHODIMP CMail::get_ProxyProtocol(LONG* pVal) { return ReturnValue(pVal, session_.ProxyProtocol); }
STDMETHODIMP CMail::put_ProxyProtocol(LONG newVal) {
  // Accepts 0 to 2; negative numbers become large in the cast and are ignored too.
  if (static_cast<ULONG>(newVal) < 3) session_.ProxyProtocol = newVal;
  return S_OK;
}

STDMETHODIMP CMail::get_HttpProxyAuthType(LONG* pVal) { return ReturnValue(pVal, session_.HttpProxyAuthType); }
STDMETHODIMP CMail::put_HttpProxyAuthType(LONG newVal) {
  session_.HttpProxyAuthType = newVal == 1 ? 1 : 0;
  return S_OK;
}

// ---- The log

STDMETHODIMP CMail::get_LogLevel(LONG* pVal) { return ReturnValue(pVal, session_.LogLevel); }
STDMETHODIMP CMail::put_LogLevel(LONG newVal) {
  // No range is checked; a negative number is kept as its unsigned counterpart.
  session_.LogLevel = static_cast<uint32_t>(newVal);
  return S_OK;
}

STDMETHODIMP CMail::WriteLog(BSTR LogContent) {
  return Guard([&] {
    if (LogContent) session_.WriteLog(BstrToCodePage(LogContent, kAnsi));
  });
}
