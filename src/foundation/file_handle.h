// Reading and writing whole files. Every failure leaves its reason in the thread's last error, and closing keeps it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/handles.h"

// How a log file is opened: several sessions, threads and processes append to one file while others read it.
inline constexpr DWORD kLogFileSharing = FILE_SHARE_READ | FILE_SHARE_WRITE;

class CFileHandle {
 public:
  // An open that meets a sharing violation is tried again `retryCount` times, 32 at most, after 10, 20, 30... ms.
  explicit CFileHandle(int retryCount = 10) : retryCount_(retryCount) {}

  // The arguments are those of CreateFileW. A file that is still open is closed first.
  [[nodiscard]] bool OpenW(std::wstring_view path, DWORD access, DWORD shareMode, DWORD disposition,
                           DWORD flags = FILE_ATTRIBUTE_NORMAL);
  [[nodiscard]] bool Open(std::string_view utf8Path, DWORD access, DWORD shareMode, DWORD disposition,
                          DWORD flags = FILE_ATTRIBUTE_NORMAL);
  void Close();

  // The file from its start. One of 4 GiB or more is refused with ERROR_FILE_TOO_LARGE.
  std::optional<std::string> ReadAll();
  // The size of the open file; one of 4 GiB or more is refused with ERROR_FILE_TOO_LARGE.
  std::optional<uint32_t> Size() const;
  // The file from its start, `size` bytes in pieces of `pieceSize` (the last may be shorter), each handed to `take`
  // in turn, so that a large file never has to be held whole. A file that ends before `size` fails as ReadAll does.
  bool ReadInPieces(uint32_t size, size_t pieceSize, const std::function<void(std::string_view)>& take);
  // Writes at the current position.
  [[nodiscard]] bool WriteAll(std::string_view bytes);

  HANDLE GetHandle() const { return file_.Get(); }
  // Whether the last open failed because the file or its folder does not exist, or no file can have that name.
  bool NotFound() const { return notFound_; }

 private:
  bool RequireOpen() const;

  UniqueFile file_;
  int retryCount_;
  bool notFound_ = false;
};

// Deletes the file that the handle holds open, so that no other process ever sees it whole or in part.
void DiscardOpenFile(const CFileHandle& file, const std::wstring& path);

// Opens an existing file and reads it as CFileHandle does.
std::optional<std::string> ReadWholeFile(std::wstring_view path, DWORD shareMode = FILE_SHARE_READ);
