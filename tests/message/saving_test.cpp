/*
 * Saves messages with SaveMail and SaveMailEx into a folder that belongs to one test alone, then
 * reads the files back and compares them with what the message object holds. The fixture makes the
 * folder and a small message before a test and removes the folder with its files afterwards.
 * SaveMail writes to the exact path it is given and adds no x-sender line. SaveMailEx takes a
 * folder, picks the file name itself and puts the sender in that line: the return path if there is
 * one, else the From address.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "foundation/code_page.h"
#include "foundation/file_handle.h"
#include "foundation/guid.h"
#include "foundation/header_lines.h"
#include "message/message.h"

namespace {

class Saving : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(CreateDirectoryW(folder_.c_str(), nullptr));
    message_.From = CMailAddress("ann@example.com", "Ann");
    message_.AddRecipient("bob@example.net", "", RecipientKind::To);
    message_.Subject = "Saved";
    message_.BodyText = "Body";
  }
  void TearDown() override {
    // The files go first, because RemoveDirectoryW fails on a folder that still holds something.
    for (const std::wstring& name : Files())
      DeleteFileW((folder_ + L"\\" + name).c_str());
    RemoveDirectoryW(folder_.c_str());
  }

  // Leaves out directories, and with them the "." and ".." entries; a folder that cannot be
  // searched gives an empty list.
  std::vector<std::wstring> Files() const {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW entry{};
    const UniqueFindHandle find(FindFirstFileW((folder_ + L"\\*").c_str(), &entry));
    if (!find) return names;
    do {
      if (!(entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.emplace_back(entry.cFileName);
    } while (FindNextFileW(find.Get(), &entry));
    return names;
  }

  std::string Read(const std::wstring& name) const { return ReadWholeFile(folder_ + L"\\" + name).value_or("?"); }

  // A new GUID for each test object keeps tests that run at the same time out of each other's
  // folder.
  const std::wstring folder_ =
      MultiByteToWString(testing::TempDir(), CP_UTF8) + L"saving-" + MultiByteToWString(NewGuidString(), CP_UTF8);
  CSmtpMessage message_;
};

TEST_F(Saving, WritesTheBuiltMessageAndReplacesAnOldFile) {
  const std::wstring path = folder_ + L"\\mail.eml";
  ASSERT_TRUE(CFileHandle().OpenW(path, GENERIC_WRITE, 0, CREATE_ALWAYS));
  EXPECT_TRUE(message_.SaveMail(path));
  const std::string text = Read(L"mail.eml");
  EXPECT_TRUE(text.ends_with("\r\n\r\nBody\r\n\r\n")) << text;
  EXPECT_EQ(GetHeaderValueOrEmpty(text, "Message-ID"), message_.GetHeader("Message-ID"));
  EXPECT_EQ(GetHeaderValueOrEmpty(text, "x-sender"), "");

  EXPECT_FALSE(message_.SaveMail(folder_ + L"\\missing\\mail.eml"));
  EXPECT_NE(message_.lastError.find("NativeErrorCode: 3 [SaveMail]"), std::string::npos) << message_.lastError;
}

TEST_F(Saving, PutsMessagesIntoAPickupFolderUnderNewNames) {
  EXPECT_FALSE(message_.SaveMailEx(nullptr));
  message_.lastError = "before";
  // A folder name this long is refused by the return value alone, which is why lastError is set to
  // a marker first.
  EXPECT_FALSE(message_.SaveMailEx(std::wstring(251, L'x').c_str()));
  EXPECT_EQ(message_.lastError, "before");

  // Several saves from one thread fall within one step of the tick count: none replaces another.
  for (int i = 0; i < 5; ++i) {
    // The subject tells the messages apart: five different ones read back mean that no file was
    // written over.
    message_.Subject = "Saved " + std::to_string(i);
    EXPECT_TRUE(message_.SaveMailEx(folder_.c_str()));
  }
  const std::vector<std::wstring> names = Files();
  ASSERT_EQ(names.size(), 5u);
  std::set<std::string> subjects;
  for (const std::wstring& name : names) {
    EXPECT_TRUE(name.ends_with(L".eml"));
    const std::string text = Read(name);
    EXPECT_EQ(GetHeaderValueOrEmpty(text, "x-sender"), "ann@example.com");
    subjects.emplace(GetHeaderValueOrEmpty(text, "Subject"));
  }
  EXPECT_EQ(subjects.size(), 5u);
}

TEST_F(Saving, LeavesTheSenderLineInThePickupFileAlone) {
  ASSERT_TRUE(message_.SaveMailEx(folder_.c_str()));
  // A later send or queue hand-off is built without it, and the queue gets the sender of its own time.
  EXPECT_FALSE(GetHeaderValue(message_.BuildMessage(), "x-sender"));
  message_.ReturnPath = "bounce@example.com";
  EXPECT_EQ(message_.GetXSenderHeader(), "X-Sender: bounce@example.com\r\n");

  // A client's own line of that name is the client's to keep.
  message_.AddHeader("x-sender", "client@example.com");
  ASSERT_TRUE(message_.SaveMailEx(folder_.c_str()));
  EXPECT_EQ(message_.GetHeader("x-sender"), "client@example.com");
  EXPECT_EQ(GetHeaderValueOrEmpty(message_.BuildMessage(), "x-sender"), "client@example.com");
  std::set<std::string> saved;
  for (const std::wstring& name : Files())
    saved.emplace(GetHeaderValueOrEmpty(Read(name), "x-sender"));
  // The client's line is in the message by now, yet the second file reads back as the return path:
  // the computed sender is what a lookup finds there.
  EXPECT_EQ(saved, (std::set<std::string>{"ann@example.com", "bounce@example.com"}));
}

TEST_F(Saving, SavesFromThreadsAtOnce) {
  {
    // The inner scope joins the threads before the files are counted: 4 threads with 5 saves each
    // make 20. They share the folder alone, since each has its own message.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([this] {
        CSmtpMessage message;
        message.From = CMailAddress("t@example.com", "");
        for (int i = 0; i < 5; ++i)
          EXPECT_TRUE(message.SaveMailEx(folder_.c_str()));
      });
    }
  }
  EXPECT_EQ(Files().size(), 20u);
}

TEST_F(Saving, ReportsAFolderThatCannotTakeTheFile) {
  EXPECT_FALSE(message_.SaveMailEx((folder_ + L"\\missing").c_str()));
  EXPECT_NE(message_.lastError.find("NativeErrorCode: 3 [SaveMailEx]"), std::string::npos) << message_.lastError;
  EXPECT_TRUE(Files().empty());
}

}  // namespace
