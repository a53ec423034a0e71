// The session log file and the log events.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "delivery/recording_listener.h"
#include "delivery/scripted_peer.h"
#include "foundation/code_page.h"
#include "foundation/file_handle.h"

namespace {

using P = ScriptedPeer;

class LogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = std::filesystem::temp_directory_path()
            / ("session-log-" + std::to_string(GetCurrentProcessId()) + "-"
               + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".log");
    std::filesystem::remove(path_);
  }
  void TearDown() override { std::filesystem::remove(path_); }

  std::string Utf8Path() const { return WStringToMultiByte(path_.wstring(), CP_UTF8); }
  std::string Contents() const { return ReadWholeFile(path_.wstring(), kLogFileSharing).value_or("(no file)"); }

  std::filesystem::path path_;
};

// The file's records without their time stamps; each stamp must have the form of the log.
std::string WithoutStamps(const std::string& log) {
  static const std::regex stamp("\\[\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d\\] ");
  std::string result;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find("\r\n", start);
    end = end == std::string::npos ? log.size() : end + 2;
    std::string line = log.substr(start, end - start);
    std::smatch match;
    if (std::regex_search(line, match, stamp) && match.position(0) == 0) line.erase(0, match.length(0));
    result += line;
    start = end;
  }
  return result;
}

TEST_F(LogFile, RecordsTheHeaderTheDialogueAndTheDataSummary) {
  P peer({P::Say("220 peer.test\r\n"), P::Read(), P::Say("250 ok\r\n"), P::ReadData(), P::Say("250 queued\r\n")});
  CSmtp session;
  RecordingListener listener;
  PrepareSession(session, listener, peer.Entry());
  session.LogFileName = Utf8Path();
  session.UserName = "ann";
  session.Password = "secret";
  session.SocksProxyServer = "proxy.example";
  session.SocksProxyPassword = "hidden";
  session.WriteLogHeader();
  session.SocksProxyServer.clear();
  session.Password.clear();
  ASSERT_TRUE(session.ConnectServerList()) << session.ErrorText();
  ASSERT_TRUE(session.SendData("Subject: s\r\n\r\nbody\r\n", false));

  const std::string log = Contents();
  EXPECT_EQ(log.find("secret"), std::string::npos);
  EXPECT_EQ(log.find("hidden"), std::string::npos);
  const std::string rule(75, '=');
  const std::string expectedStart = "\r\n" + rule + "\r\nServer: " + peer.Entry() +
                                    "\r\nPort: 25\r\nProtocol: 0\r\nConnectType: 0\r\nAuthType: -1\r\nUser: ann\r\n"
                                    "Password: ******\r\nProxyServer: proxy.example\r\nProxyPort: 1080\r\n"
                                    "ProxyProtocol: 1\r\nProxyUser: \r\nProxyPassword: ******\r\n" +
                                    rule + "\r\n\r\n" + rule + "\r\nDATE: ";
  const std::string plain = WithoutStamps(log);
  EXPECT_TRUE(plain.starts_with(expectedStart)) << plain;
  const std::string expectedEnd =
      "[S] 220 peer.test\r\n[C] HELO client.example\r\n[S] 250 ok\r\n"
      "[C] [DATA Stream 23]\r\n.\r\n[S] 250 queued\r\n";
  EXPECT_TRUE(plain.ends_with(expectedEnd)) << plain;
  // Every record starts with its stamp, and only the record's first line has one.
  EXPECT_TRUE(std::regex_search(log, std::regex("^\\[\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d\\] \r\n=")));
  EXPECT_NE(log.find("] [C] HELO client.example\r\n"), std::string::npos);
  EXPECT_NE(log.find("] [C] [DATA Stream 23]\r\n.\r\n"), std::string::npos);
}

TEST_F(LogFile, SecretLinesAreMaskedInTheLogAndAtLogLevelTwoInTheEvent) {
  for (const uint32_t level : {1u, 2u}) {
    P peer({P::Read()});
    CSmtp session;
    RecordingListener listener;
    PrepareSession(session, listener, "");
    session.LogFileName = Utf8Path();
    session.LogLevel = level;
    ASSERT_TRUE(session.Connector().ConnectNonBlocking("127.0.0.1", peer.Port()));
    ASSERT_TRUE(session.SendSecretLine("c2VjcmV0\r\n"));
    session.Close();
    EXPECT_EQ(peer.Received(), "c2VjcmV0\r\n");
    EXPECT_EQ(listener.events.back(), level == 2 ? "C: ******" : "C: c2VjcmV0\r\n");
  }
  const std::string log = Contents();
  EXPECT_EQ(log.find("c2VjcmV0"), std::string::npos);
  EXPECT_NE(log.find("] [C] ******\r\n"), std::string::npos);
}

TEST_F(LogFile, EveryLogTextIsAnEventButCommandsAndRepliesOnlyWithAFile) {
  for (const bool withFile : {false, true}) {
    P peer({P::Say("220 peer.test\r\n"), P::Read(), P::Say("250 ok\r\n")});
    CSmtp session;
    RecordingListener listener;
    PrepareSession(session, listener, peer.Entry());
    if (withFile) session.LogFileName = Utf8Path();
    ASSERT_TRUE(session.ConnectServerList());
    session.WriteLog("ends with its own line end\n");
    session.Close();

    const auto& texts = listener.logTexts;
    auto has = [&](std::string_view text) { return std::find(texts.begin(), texts.end(), text) != texts.end(); };
    EXPECT_TRUE(has("Connected\r\n") || has("connected\r\n"));
    EXPECT_TRUE(has("ends with its own line end\n"));
    EXPECT_EQ(has("[C] HELO client.example\r\n"), withFile);
    EXPECT_EQ(has("[S] 250 ok\r\n"), withFile);
  }
  const std::string log = Contents();
  EXPECT_NE(log.find("] ends with its own line end\n"), std::string::npos);
  EXPECT_EQ(log.find("ends with its own line end\n\r\n"), std::string::npos);

  // A file that cannot be opened loses the record, and the event still comes.
  CSmtp session;
  RecordingListener listener;
  session.Attach(&listener, nullptr);
  session.LogFileName = Utf8Path() + "\\no\\such\\folder.log";
  EXPECT_FALSE(session.WriteLog("lost"));
  EXPECT_EQ(listener.logTexts, std::vector<std::string>{"lost"});
}

// FastSender workers, parallel requests and other processes log to one file: while another writer holds it open,
// each session appends whole records; the file stays open for the session and is let go by Close.
TEST_F(LogFile, IsSharedWithOtherWritersAndKeptOpenForTheSession) {
  UniqueFile otherWriter(CreateFileW(path_.c_str(), FILE_APPEND_DATA, kLogFileSharing, nullptr, OPEN_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(otherWriter) << GetLastError();
  CSmtp first, second;
  for (CSmtp* session : {&first, &second})
    session->LogFileName = Utf8Path();
  const std::string outside = "[other writer]\r\n";
  for (int round = 0; round < 3; ++round) {
    EXPECT_TRUE(first.WriteLog("first " + std::to_string(round)));
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(otherWriter.Get(), outside.data(), static_cast<DWORD>(outside.size()), &written, nullptr));
    EXPECT_TRUE(second.WriteLog("second " + std::to_string(round)));
  }
  otherWriter.Reset();
  EXPECT_EQ(WithoutStamps(Contents()),
            "first 0\r\n[other writer]\r\nsecond 0\r\nfirst 1\r\n[other writer]\r\n"
            "second 1\r\nfirst 2\r\n[other writer]\r\nsecond 2\r\n");

  // Held open between records: no one may take the file for himself until both sessions close.
  const auto openAlone = [&] {
    return UniqueFile(
        CreateFileW(path_.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  };
  EXPECT_FALSE(openAlone());
  EXPECT_EQ(GetLastError(), DWORD{ERROR_SHARING_VIOLATION});
  first.Close();
  second.Close();
  EXPECT_TRUE(openAlone());
}

}  // namespace
