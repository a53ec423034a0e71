// SMTP AUTH against a scripted server: the exchange of each mechanism, the choice among offered ones, and what the
// log and the command events show of the secrets.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "delivery/recording_listener.h"
#include "delivery/scripted_peer.h"
#include "delivery/smtp/auth.h"
#include "foundation/base64.h"

namespace {

using P = ScriptedPeer;

const std::string kGreeting = "220 peer.test ready\r\n";
const std::string kNoMechanism = "500 no supported authentication marshal found!";

std::vector<P::Step> Offering(const std::string& mechanisms, std::vector<P::Step> then) {
  std::vector<P::Step> script = {P::Say(kGreeting), P::Read(),
                                 P::Say("250-peer.test\r\n250-SIZE 100\r\n250 AUTH " + mechanisms + "\r\n")};
  script.insert(script.end(), then.begin(), then.end());
  return script;
}

std::string B64(std::string_view bytes) { return Base64Encode(bytes) + "\r\n"; }

std::string Hex(const std::string& bytes) {
  std::string out;
  for (const unsigned char c : bytes)
    out += "0123456789abcdef"[c >> 4], out += "0123456789abcdef"[c & 15];
  return out;
}

TEST(Auth, EachMechanismSpeaksItsExchange) {
  const std::string longPassword(300, 'p');
  const struct {
    const char* name;
    int32_t authType;
    std::string user;
    std::string password;
    std::string offered;
    std::vector<P::Step> steps;
    std::string wire;
    std::string failure;  // empty for success
  } cases[] = {
      {"LOGIN",
       0,
       "ann",
       "secret",
       "LOGIN",
       {P::Read(), P::Say("334 VXNlcm5hbWU6\r\n"), P::Read(), P::Say("334 UGFzc3dvcmQ6\r\n"), P::Read(),
        P::Say("235 ok\r\n")},
       "AUTH LOGIN\r\n" + B64("ann") + B64("secret"),
       ""},
      {"PLAIN keeps a long password whole",
       3,
       "ann",
       longPassword,
       "PLAIN",
       {P::Read(), P::Say("334 \r\n"), P::Read(), P::Say("235 ok\r\n")},
       "AUTH PLAIN\r\n" + B64(std::string("\0ann\0", 5) + longPassword),
       ""},
      // RFC 2195, section 2.
      {"CRAM-MD5",
       2,
       "tim",
       "tanstaaftanstaaf",
       "CRAM-MD5",
       {P::Read(), P::Say("334 PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+\r\n"), P::Read(),
        P::Say("235 ok\r\n")},
       "AUTH CRAM-MD5\r\ndGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw\r\n",
       ""},
      {"CRAM-MD5 asked for though not offered",
       2,
       "tim",
       "tanstaaftanstaaf",
       "LOGIN",
       {P::Read(), P::Say("504 no\r\n")},
       "AUTH CRAM-MD5\r\n",
       "Server says: 504 no\r\n"},
      {"XOAUTH2",
       5,
       "ann@example.com",
       "ya29.token",
       "XOAUTH2",
       {P::Read(), P::Say("235 ok\r\n")},
       "AUTH XOAUTH2 "
           + B64("user=ann@example.com\x01"
                 "auth=Bearer ya29.token\x01\x01"),
       ""},
      {"XOAUTH2 error challenge",
       5,
       "ann",
       "expired",
       "XOAUTH2",
       {P::Read(), P::Say("334 eyJzdGF0dXMiOiI0MDEifQ==\r\n")},
       "AUTH XOAUTH2 "
           + B64("user=ann\x01"
                 "auth=Bearer expired\x01\x01"),
       "Server says: 334 eyJzdGF0dXMiOiI0MDEifQ==\r\n"},
      {"automatic prefers LOGIN to CRAM-MD5",
       -1,
       "ann",
       "secret",
       "CRAM-MD5 LOGIN",
       {P::Read(), P::Say("535 no\r\n")},
       "AUTH LOGIN\r\n",
       "Server says: 535 no\r\n"},
      {"automatic takes XOAUTH2 alone",
       -1,
       "ann",
       "tok",
       "XOAUTH2",
       {P::Read(), P::Say("535 no\r\n")},
       "AUTH XOAUTH2 "
           + B64("user=ann\x01"
                 "auth=Bearer tok\x01\x01"),
       "Server says: 535 no\r\n"},
      {"automatic never picks MSN", -1, "ann", "secret", "MSN", {}, "", kNoMechanism},
      {"an unknown AuthType", 9, "ann", "secret", "LOGIN", {}, "", kNoMechanism},
      {"MSN has no package here",
       4,
       "ann",
       "secret",
       "MSN",
       {P::Read(), P::Say("334 \r\n")},
       "AUTH MSN\r\n",
       "Failed to query NTLM Package!"},
      {"LOGIN refused after the user",
       0,
       "ann",
       "secret",
       "LOGIN",
       {P::Read(), P::Say("334 VXNlcm5hbWU6\r\n"), P::Read(), P::Say("535 unknown\r\n")},
       "AUTH LOGIN\r\n" + B64("ann"),
       "Server says: 535 unknown\r\n"},
  };
  for (const auto& c : cases) {
    P peer(Offering(c.offered, c.steps));
    CSmtp session;
    RecordingListener listener;
    PrepareSession(session, listener, peer.Entry(), 3000);
    session.UserName = c.user;
    session.Password = c.password;
    session.AuthType = c.authType;
    ASSERT_TRUE(session.ConnectServerList()) << c.name << ": " << session.ErrorText();

    EXPECT_EQ(session.Authenticate(), c.failure.empty()) << c.name << ": " << session.ErrorText();
    if (!c.failure.empty()) {
      EXPECT_EQ(session.ErrorText(), c.failure) << c.name;
    }
    EXPECT_EQ(session.Password, c.password) << c.name;
    EXPECT_EQ(session.AuthenticatedUser(), c.user) << c.name;
    const bool announced = !listener.events.empty() && listener.events.back() == "authenticated";
    EXPECT_EQ(announced, c.failure.empty()) << c.name;
    session.Close();
    EXPECT_EQ(peer.Received(), "EHLO client.example\r\n" + c.wire) << c.name;
  }
}

TEST(Auth, WithoutAnAuthKeywordNothingIsSent) {
  P peer({P::Say(kGreeting), P::Read(), P::Say("250 peer.test\r\n")});
  CSmtp session;
  RecordingListener listener;
  PrepareSession(session, listener, peer.Entry());
  session.UserName = "ann";
  session.Password = "secret";
  ASSERT_TRUE(session.ConnectServerList());
  EXPECT_FALSE(session.Authenticate());
  EXPECT_EQ(session.ErrorText(), kNoMechanism);
  session.Close();
  EXPECT_EQ(peer.Received(), "EHLO client.example\r\n");

  // Without a password there is no login at all, and no one is taken as logged in.
  CSmtp anonymous;
  anonymous.UserName = "ann";
  EXPECT_TRUE(anonymous.Authenticate());
  EXPECT_EQ(anonymous.AuthenticatedUser(), "");
}

std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST(Auth, NoSecretReachesTheLog) {
  const std::string password = "Pa55word-for-the-log";
  for (const uint32_t level : {1u, 2u}) {
    for (const int32_t authType : {0, 2, 3, 5}) {
      const std::string log = testing::TempDir() + "auth_secret.log";
      std::remove(log.c_str());
      P peer(
          Offering("LOGIN PLAIN CRAM-MD5 XOAUTH2", {P::Read(), P::Say("334 VXNlcm5hbWU6\r\n"), P::Read(),
                                                    P::Say("334 UGFzc3dvcmQ6\r\n"), P::Read(), P::Say("235 ok\r\n")}));
      CSmtp session;
      RecordingListener listener;
      PrepareSession(session, listener, peer.Entry(), 3000);
      session.LogFileName = log;
      session.LogLevel = level;
      session.UserName = "ann";
      session.Password = password;
      session.AuthType = authType;
      ASSERT_TRUE(session.ConnectServerList());
      session.WriteLogHeader();
      session.Authenticate();
      session.Close();
      peer.Received();

      const std::string text = ReadFile(log);
      EXPECT_NE(text.find("[C] ******"), std::string::npos) << authType;
      EXPECT_NE(text.find("Password: ******"), std::string::npos);
      // Base64 of the password in any of its three alignments, and the CRAM-MD5 answer to the first challenge.
      const std::string cramAnswer = Base64Encode("ann " + Hex(HmacMd5("Username:", password).value()));
      for (const std::string& secret : {password, Base64Encode(password), Base64Encode("x" + password).substr(4, 20),
                                        Base64Encode("xx" + password).substr(4, 20), cramAnswer}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << authType << " shows " << secret;
      }
      bool masked = false;
      for (const std::string& event : listener.events)
        masked = masked || event == "C: ******";
      // The command event hides the secret line with LogLevel 2 only.
      EXPECT_EQ(masked, level == 2) << authType;
    }
  }
}

TEST(Auth, HmacMd5MatchesTheRfcVectors) {
  // RFC 2104, appendix: key of 16 bytes 0x0b, "Hi There"; a key longer than a block is hashed first (RFC 2202).
  EXPECT_EQ(Hex(HmacMd5("Hi There", std::string(16, '\x0b')).value()), "9294727a3638bb1c13f48ef8158bfc9d");
  EXPECT_EQ(Hex(HmacMd5("Test Using Larger Than Block-Size Key - Hash Key First", std::string(80, '\xaa')).value()),
            "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd");
}

}  // namespace
