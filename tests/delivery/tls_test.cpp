// The start of TLS against a scripted server that does not speak it: when the hello goes out, and how a handshake
// that never completes ends. Real handshakes are in secure_connection_test.cpp.
#include <gtest/gtest.h>

#include <thread>

#include "delivery/recording_listener.h"
#include "delivery/scripted_peer.h"

namespace {

using P = ScriptedPeer;
using namespace std::string_literals;

// The first bytes of a TLS handshake record: type 22, major version 3.
const std::string kHandshakeRecord = "\x16\x03"s;

TEST(Tls, DirectTlsSpeaksFirst) {
  const struct {
    const char* name;
    TlsMode mode;
    uint32_t port;
  } cases[] = {
      {"direct TLS", TlsMode::DirectSsl, 25},
      {"automatic TLS on 465", TlsMode::SslAuto, 465},
  };
  for (const auto& c : cases) {
    // The server hangs up after the hello, where a greeting would be in clear.
    P peer({P::ReadBytes(5), P::Drop()});
    CSmtp session;
    RecordingListener listener;
    PrepareSession(session, listener, peer.Entry(), 3000);
    session.ConnectType = static_cast<uint32_t>(c.mode);
    session.ServerPort = c.port;
    EXPECT_FALSE(session.ConnectServerList()) << c.name;
    EXPECT_EQ(session.ErrorText(), "Client handshake failed") << c.name;
    EXPECT_FALSE(session.TlsUp());
    session.Close();
    EXPECT_EQ(peer.Received().substr(0, 2), kHandshakeRecord) << c.name;
  }
}

TEST(Tls, AHandshakeThatNeverCompletesEndsByTimeOutOrAbort) {
  {
    P peer({P::StopReading()});
    CSmtp session;
    RecordingListener listener;
    PrepareSession(session, listener, peer.Entry(), 1000);
    session.ConnectType = static_cast<uint32_t>(TlsMode::DirectSsl);
    EXPECT_FALSE(session.ConnectServerList());
    // The text says that the time ran out.
    EXPECT_TRUE(session.ErrorText().starts_with("Client handshake failed; 0000274c")) << session.ErrorText();
    EXPECT_EQ(session.GetErrorCode(), ResultCode::Success);
  }
  {
    P peer({P::ReadBytes(5), P::StopReading()});
    CSmtp session;
    RecordingListener listener;
    PrepareSession(session, listener, peer.Entry(), 60000);
    session.ConnectType = static_cast<uint32_t>(TlsMode::DirectSsl);
    std::thread abort([&] {
      peer.WaitFor(kHandshakeRecord);
      session.OwnAbortWord() = 1;
    });
    EXPECT_FALSE(session.ConnectServerList());
    abort.join();
    EXPECT_EQ(session.GetErrorCode(), ResultCode::Terminated);
    EXPECT_EQ(session.GetErrorDescription(), "The task was terminated by user.");
  }
}

}  // namespace
