/*
 * Opens, writes and reads real files through a handle class, under a new name for each test.
 * Failures show in the return value, with the reason in GetLastError. Create opens without
 * sharing, so a second open for reading fails while its handle is open; several tests rest on
 * that.
 */
#include "foundation/file_handle.h"

#include <gtest/gtest.h>

#include <thread>

#include "foundation/code_page.h"
#include "foundation/guid.h"

namespace {

class FileHandle : public testing::Test {
 protected:
  ~FileHandle() override { DeleteFileW(widePath_.c_str()); }

  CFileHandle Create() {
    CFileHandle file;
    EXPECT_TRUE(file.Open(path_, GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS));
    return file;
  }

  const std::string path_ = testing::TempDir() + "日本-" + NewGuidString();
  // This is made from path_, which must therefore be declared first.
  const std::wstring widePath_ = MultiByteToWString(path_, CP_UTF8);
};

TEST_F(FileHandle, ReadsBackWhatWasWritten) {
  std::string bytes(20'000'000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    // 251 shares no factor with block sizes that are powers of two, so a block read twice or out
    // of place shows.
    bytes[i] = static_cast<char>(i % 251);
  }

  CFileHandle file = Create();
  EXPECT_TRUE(file.WriteAll(""));
  EXPECT_EQ(file.ReadAll(), "");
  EXPECT_TRUE(file.WriteAll(bytes));
  EXPECT_TRUE(file.ReadAll() == bytes);
  // The handle shares nothing, so ReadWholeFile could not open the file before this.
  file.Close();
  EXPECT_TRUE(ReadWholeFile(widePath_) == bytes);
}

TEST_F(FileHandle, TellsAMissingFile) {
  for (const std::string& path : {path_, path_ + "\\file", path_ + "<"}) {
    CFileHandle file;
    EXPECT_FALSE(file.Open(path, GENERIC_READ, 0, OPEN_EXISTING));
    EXPECT_TRUE(file.NotFound()) << path;
  }
  EXPECT_FALSE(ReadWholeFile(widePath_));
  EXPECT_EQ(GetLastError(), DWORD{ERROR_FILE_NOT_FOUND});
}

TEST_F(FileHandle, ReportsWhyItCannotReadOrWrite) {
  CFileHandle file = Create();
  // Opening again must first let go of the old handle, which would otherwise block it.
  ASSERT_TRUE(file.OpenW(widePath_, GENERIC_READ, 0, OPEN_EXISTING));
  EXPECT_FALSE(file.WriteAll("x"));
  EXPECT_EQ(GetLastError(), DWORD{ERROR_ACCESS_DENIED});

  file.Close();
  EXPECT_FALSE(file.ReadAll());
  EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_HANDLE});
  EXPECT_FALSE(file.WriteAll(""));
}

TEST_F(FileHandle, GivesUpOnAFileThatStaysHeld) {
  const CFileHandle holder = Create();
  CFileHandle file(2);
  EXPECT_FALSE(file.OpenW(widePath_, GENERIC_READ, 0, OPEN_EXISTING));
  EXPECT_EQ(GetLastError(), DWORD{ERROR_SHARING_VIOLATION});
  EXPECT_FALSE(file.NotFound());
}

TEST_F(FileHandle, WaitsForAFileThatIsReleased) {
  CFileHandle holder = Create();
  // The thread is declared after holder, so it is joined before holder is destroyed.
  const std::jthread releaser([&holder] {
    Sleep(50);
    holder.Close();
  });
  EXPECT_TRUE(CFileHandle(32).OpenW(widePath_, GENERIC_READ, 0, OPEN_EXISTING));
}

TEST_F(FileHandle, RefusesAFileBeyond32Bits) {
  CFileHandle file = Create();
  // One byte written here makes a file of 2^32 + 6 bytes, whose size cut to 32 bits would read as
  // 6.
  ASSERT_TRUE(SetFilePointerEx(file.GetHandle(), {.QuadPart = (1LL << 32) + 5}, nullptr, FILE_BEGIN));
  ASSERT_TRUE(file.WriteAll("x"));  // Leaves a hole where the file system has them.
  EXPECT_FALSE(file.ReadAll());
  EXPECT_EQ(GetLastError(), DWORD{ERROR_FILE_TOO_LARGE});
}

}  // namespace
