// TLS, logins and tunnels against peers that the tests did not write; test_secure_connections.py starts them, names
// their ports in the environment, and afterwards judges what arrived and what the logs hold.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "delivery/recording_listener.h"
#include "message/message.h"

namespace {

// Set by the peers' script.
std::string Setting(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::string Entry(const char* peer) {
  const std::string port = Setting(peer);
  EXPECT_FALSE(port.empty()) << peer << " is set by test_secure_connections.py, which starts the peers";
  return "localhost " + port;
}

const std::string kPassword = Setting("PELORIN_TEST_PASSWORD");

class SecureConnection : public ::testing::Test {
 protected:
  // Each session logs to its own file in the folder that the script reads afterwards.
  void Prepare(CSmtp& session, const std::string& entry, const std::string& logName) {
    PrepareSession(session, listener_, entry, 10000);
    session.LogFileName = Setting("PELORIN_TEST_LOG_DIR") + "\\" + logName + ".log";
    session.SSL_ignorecerterror = 0;
  }

  static std::string LogOf(const CSmtp& session) {
    std::ifstream file(session.LogFileName, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
  }

  static void Address(CSmtpMessage& message, const std::string& subject, std::string body = "Hello over TLS.\r\n") {
    message.From = CMailAddress("ann@example.com", "Ann");
    message.AddRecipient("bob@example.net", "Bob", RecipientKind::To);
    message.Subject = subject;
    message.BodyText = std::move(body);
  }

  RecordingListener listener_;
};

TEST_F(SecureConnection, TheServerCertificateIsChecked) {
  const struct {
    const char* name;
    const char* peer;
    uint32_t ignore;
    bool connects;
    std::string text;  // the error text's start, or a log line that must be there
  } cases[] = {
      {"trusted", "PELORIN_TLS_DIRECT", 0, true, "[SSL] SSL channel established"},
      {"untrusted root", "PELORIN_TLS_UNTRUSTED", 0, false, "Server certificate error; 800b0109"},
      {"another name", "PELORIN_TLS_OTHER_NAME", 0, false, "Server certificate error; 800b010f"},
      {"another name, errors ignored", "PELORIN_TLS_OTHER_NAME", 1, true, "[SSL] Server certificate error: 0x800b010f"},
  };
  for (const auto& c : cases) {
    CSmtp session;
    Prepare(session, Entry(c.peer), std::string("certificate ") + c.name);
    session.ConnectType = static_cast<uint32_t>(TlsMode::DirectSsl);
    session.SSL_ignorecerterror = c.ignore;

    EXPECT_EQ(session.ConnectServerList(), c.connects) << c.name << ": " << session.ErrorText();
    if (c.connects) {
      EXPECT_TRUE(session.TlsUp()) << c.name;
      EXPECT_NE(LogOf(session).find(c.text), std::string::npos) << c.name;
      const bool ignored = LogOf(session).find("[SSL] Ignore server certificate error, continue") != std::string::npos;
      EXPECT_EQ(ignored, c.ignore == 1) << c.name;
      EXPECT_TRUE(session.Quit()) << c.name << ": " << session.ErrorText();
    } else {
      EXPECT_EQ(session.ErrorText().substr(0, c.text.size()), c.text) << c.name << ": " << session.ErrorText();
      EXPECT_FALSE(session.TlsUp());
    }
  }
}

TEST_F(SecureConnection, NothingSaidInClearCountsOnceTlsIsUp) {
  // The server's stray reply came in clear behind its STARTTLS answer, and it offered AUTH and PIPELINING in clear
  // only (RFC 3207, sections 4.2 and 6).
  CSmtp session;
  Prepare(session, Entry("PELORIN_TLS_INJECTING"), "stray reply in clear");
  session.ConnectType = static_cast<uint32_t>(TlsMode::StartTls);
  session.PIPELINING = 1;
  ASSERT_TRUE(session.ConnectServerList()) << session.ErrorText();
  EXPECT_TRUE(session.TlsUp());
  EXPECT_TRUE(session.Capabilities().empty());
  EXPECT_TRUE(session.AuthMechanisms().empty());
  EXPECT_FALSE(session.ServerOffersPipelining());
  EXPECT_TRUE(session.Quit()) << session.ErrorText();

  // A close notification in place of the greeting.
  CSmtp closed;
  Prepare(closed, Entry("PELORIN_TLS_CLOSING"), "close notification");
  closed.ConnectType = static_cast<uint32_t>(TlsMode::DirectSsl);
  EXPECT_FALSE(closed.ConnectServerList());
  EXPECT_NE(LogOf(closed).find("VKSSLRecv failed null data"), std::string::npos);
}

TEST_F(SecureConnection, StartTlsThenLoginThenMessage) {
  // The server offers AUTH only once TLS is up, and refuses MAIL before it, so a session that kept what it was told in
  // clear, or skipped the second EHLO, fails here.
  const struct {
    const char* name;
    TlsMode mode;
    uint32_t port;
    int32_t authType;
  } cases[] = {
      {"STARTTLS with LOGIN", TlsMode::StartTls, 25, 0},
      {"TryTLS with PLAIN", TlsMode::TryTls, 25, 3},
      {"automatic on 587, automatic mechanism", TlsMode::SslAuto, 587, -1},
  };
  for (const auto& c : cases) {
    CSmtp session;
    Prepare(session, Entry("PELORIN_TLS_STARTTLS"), c.name);
    session.ConnectType = static_cast<uint32_t>(c.mode);
    session.ServerPort = c.port;
    session.AuthType = c.authType;
    session.UserName = "ann";
    session.Password = kPassword;
    CSmtpMessage message;
    Address(message, c.name);

    EXPECT_TRUE(session.SendMessage(message, true)) << c.name << ": " << session.GetErrorDescription();
    EXPECT_TRUE(session.TlsUp()) << c.name;
    EXPECT_TRUE(session.HasCapability("AUTH")) << c.name;
    EXPECT_TRUE(session.Quit()) << c.name;
  }
}

TEST_F(SecureConnection, ALargeMessageGoesOverTlsThroughEachProxy) {
  std::string body;
  for (int line = 0; body.size() < 5 * 1024 * 1024; ++line)
    body += "Line " + std::to_string(line) + " of a big one.\r\n";
  const struct {
    const char* name;
    const char* proxy;
    uint32_t protocol;
  } cases[] = {
      {"SOCKS5 with a password", "PELORIN_SOCKS5_PROXY", 1},
      {"HTTP CONNECT with Basic", "PELORIN_HTTP_PROXY", 2},
  };
  for (const auto& c : cases) {
    CSmtp session;
    Prepare(session, Entry("PELORIN_TLS_DIRECT"), std::string("big through ") + c.name);
    session.ConnectType = static_cast<uint32_t>(TlsMode::DirectSsl);
    session.SocksProxyServer = "127.0.0.1";
    session.SocksProxyPort = static_cast<uint32_t>(std::stoul(Setting(c.proxy)));
    session.ProxyProtocol = c.protocol;
    session.SocksProxyUser = "proxyuser";
    session.SocksProxyPassword = Setting("PELORIN_TEST_PROXY_PASSWORD");
    CSmtpMessage message;
    Address(message, std::string("big through ") + c.name, body);

    EXPECT_TRUE(session.SendMessage(message, true)) << c.name << ": " << session.GetErrorDescription();
    EXPECT_TRUE(session.Quit()) << c.name;
  }
}

TEST_F(SecureConnection, NtlmAnswersTheChallengeWithThePassword) {
  for (const bool right : {true, false}) {
    CSmtp session;
    Prepare(session, Entry("PELORIN_NTLM_SMTP"), right ? "ntlm right" : "ntlm wrong");
    session.AuthType = 1;
    session.UserName = "TEST\\ann";
    session.Password = right ? kPassword : "not-" + kPassword;
    ASSERT_TRUE(session.ConnectServerList()) << session.ErrorText();
    EXPECT_EQ(session.Authenticate(), right) << session.ErrorText();
    EXPECT_EQ(session.ErrorText(), right ? "" : "Server says: 535 wrong answer\r\n");
    EXPECT_TRUE(session.Quit());
  }

  // The HTTP proxy refuses the first request, and the tunnel comes up after the NTLM exchange; one proxy ends the
  // connection with its refusal, so the exchange runs on a new one.
  for (const char* proxy : {"PELORIN_NTLM_PROXY", "PELORIN_NTLM_PROXY_CLOSING"}) {
    CSmtp session;
    Prepare(session, "mail.example 25", std::string("ntlm ") + proxy);
    session.SocksProxyServer = "127.0.0.1";
    session.SocksProxyPort = static_cast<uint32_t>(std::stoul(Setting(proxy)));
    session.ProxyProtocol = 2;
    session.HttpProxyAuthType = 1;
    session.SocksProxyUser = "ann@TEST";
    session.SocksProxyPassword = kPassword;
    EXPECT_TRUE(session.ConnectServerList()) << proxy << ": " << session.ErrorText();
    EXPECT_TRUE(session.Quit()) << proxy;
  }
}

}  // namespace
