// The start of TLS against a scripted server that does not speak it: when the hello goes out, and how a handshake
// that never completes ends. Real handshakes are in secure_connection_test.cpp.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "delivery/recording_listener.h"
#include "delivery/scripted_peer.h"
#include "foundation/code_page.h"
#include "foundation/file_handle.h"
#include "security/crypt_handles.h"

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
      session.OwnAbortWord().Raise();
    });
    EXPECT_FALSE(session.ConnectServerList());
    abort.join();
    EXPECT_EQ(session.GetErrorCode(), ResultCode::Terminated);
    EXPECT_EQ(session.GetErrorDescription(), "The task was terminated by user.");
  }
}

// A service or an IIS pool keeps its client certificate in the local machine's store, where it is looked up after the
// current user's. Wine's current user store shows the machine's certificates as well, so there the first lookup finds
// it already; on Windows only the second does.
TEST(Tls, AClientCertificateIsFoundInTheLocalMachinesStore) {
  const std::wstring container = L"pelorin-tls-test-" + std::to_wstring(GetCurrentProcessId());
  const std::wstring subject = L"CN=Pelorin Machine Client " + std::to_wstring(GetCurrentProcessId());
  HCRYPTPROV provider = 0;
  ASSERT_TRUE(CryptAcquireContextW(&provider, container.c_str(), MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES,
                                   CRYPT_NEWKEYSET | CRYPT_SILENT))
      << GetLastError();
  const ScopeExit deleteContainer([&] {
    CryptReleaseContext(provider, 0);
    HCRYPTPROV gone = 0;
    CryptAcquireContextW(&gone, container.c_str(), MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES, CRYPT_DELETEKEYSET);
  });
  HCRYPTKEY key = 0;
  ASSERT_TRUE(CryptGenKey(provider, AT_KEYEXCHANGE, (2048u << 16) | CRYPT_EXPORTABLE, &key));
  CryptDestroyKey(key);

  BYTE encodedName[256];
  CERT_NAME_BLOB name{sizeof encodedName, encodedName};
  ASSERT_TRUE(CertStrToNameW(X509_ASN_ENCODING, subject.c_str(), CERT_X500_NAME_STR, nullptr, name.pbData, &name.cbData,
                             nullptr));
  CRYPT_KEY_PROV_INFO keyInfo{const_cast<wchar_t*>(container.c_str()),
                              const_cast<wchar_t*>(MS_ENH_RSA_AES_PROV_W),
                              PROV_RSA_AES,
                              0,
                              0,
                              nullptr,
                              AT_KEYEXCHANGE};
  const UniqueCertificate certificate(
      CertCreateSelfSignCertificate(provider, &name, 0, &keyInfo, nullptr, nullptr, nullptr, nullptr));
  ASSERT_TRUE(certificate) << GetLastError();

  // The store is written when it is closed.
  const auto machineStore = [] {
    return UniqueCertStore(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"MY"));
  };
  ASSERT_TRUE(CertAddCertificateContextToStore(machineStore().Get(), certificate.Get(), CERT_STORE_ADD_REPLACE_EXISTING,
                                               nullptr));
  const ScopeExit remove([&] {
    const UniqueCertStore store = machineStore();
    if (PCCERT_CONTEXT added = CertFindCertificateInStore(store.Get(), X509_ASN_ENCODING, 0, CERT_FIND_EXISTING,
                                                          certificate.Get(), nullptr))
      CertDeleteCertificateFromStore(added);
  });

  // The log tells a certificate that was not found from one that Wine's TLS package then refuses: it opens no
  // client key of CryptoAPI's containers, so the credentials themselves fail here either way.
  const auto log = std::filesystem::temp_directory_path() / (container + L".log");
  CSmtp owner;
  owner.LogFileName = WStringToMultiByte(log.wstring(), CP_UTF8);
  const std::string narrowSubject = WStringToMultiByte(subject.substr(3), CP_ACP);
  for (const auto& [wanted, found] : {std::pair{narrowSubject, true}, std::pair{narrowSubject + " Elsewhere", false}}) {
    const VKSSLHandle tls = VKSSLCreate("localhost", owner.LogFileName, 10, owner);
    ASSERT_TRUE(IsValidTlsHandle(tls));
    VKSSLAcquireCredentials(tls, wanted);
    VKSSLFree(tls);
    owner.Close();
    const std::string text = ReadWholeFile(log.wstring()).value_or("");
    EXPECT_EQ(text.find("returned by CertFindCertificateInStore") == std::string::npos, found) << wanted << text;
    std::filesystem::remove(log);
  }
}

}  // namespace
