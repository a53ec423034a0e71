// One job of the bulk sender: a self-contained copy of everything that its delivery needs, taken from a Mail object
// or a message file, so that the client may change or reuse the Mail object at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "foundation/automation.h"

struct FastSendJob {
  int32_t nKey = 0;
  // NULL stays NULL.
  Bstr tParam;

  // ANSI texts, but for Password, LogFileName, Alias, Drafts and the envelope (sender and recipients), which are UTF-8.
  std::string ServerAddr;  // empty: direct delivery to the recipients' mail exchanger
  int32_t ServerPort = 0;
  int32_t Protocol = 0;
  int32_t ConnectType = 0;
  int32_t WrapEmailAddr = 0;
  int32_t LogLevel = 0;
  int32_t SSL_ignorecerterror = 0;
  int32_t PIPELINING = 0;
  int32_t SaveCopy = 0;
  int32_t IPv6Policy = 0;
  int32_t Timeout = 0;  // seconds
  std::string UserName;
  std::string Password;
  std::string EWSImpersonatedUser;
  int32_t AuthType = 0;
  std::string LogFileName;
  std::string PickupPath;  // set for a job that goes into a pickup folder
  std::string sender;
  std::string LocalIP;
  // Every address followed by ";".
  std::string recipients;
  // The message as built, byte for byte; none for a job that only tests the recipients.
  std::optional<std::string> content;
  std::string LocalIP6;
  std::string SocksProxyServer;
  std::string SocksProxyUser;
  std::string SocksProxyPassword;
  int32_t SocksProxyPort = 0;
  int32_t ProxyProtocol = 0;
  int32_t DeliveryNotification = 0;
  int32_t IgnoreDeliveryNotificationError = 0;
  std::string DnsServerIP;
  std::string Alias;
  std::string Drafts;
};

// The byte bounds of the record's bounded texts; a longer text is cut.
namespace JobBound {
inline constexpr size_t Host = 260;
inline constexpr size_t Name = 259;
inline constexpr size_t LocalIP = 32;
inline constexpr size_t DnsServerIP = 64;
}  // namespace JobBound
