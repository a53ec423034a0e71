/*
 * Opens files with retries on sharing conflicts, and moves the requested bytes completely or
 * fails. The reading methods first rewind the handle, because reads and writes share one position;
 * WriteAll goes on from wherever the last operation left it. Transfers run through one loop that
 * makes up for short reads and writes, and a failure travels as a false or empty result beside the
 * last error.
 */
#include "foundation/file_handle.h"

#include <algorithm>
#include <new>
#include <span>
#include <utility>

#include "foundation/code_page.h"

namespace {

constexpr int kMaxRetries = 32;
constexpr DWORD kRetryStepMs = 10;
// Network shares refuse very large transfers for lack of system resources.
constexpr size_t kMaxTransfer = 16 << 20;

bool Fail(DWORD error) {
  SetLastError(error);
  return false;
}

bool MeansNotFound(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_NAME;
}

// Repeats ReadFile or WriteFile until all the bytes are moved. A call that moves none fails with `stalledError`.
template <typename Transfer, typename Byte>
bool TransferAll(Transfer transfer, HANDLE file, std::span<Byte> bytes, DWORD stalledError) {
  // 40 MiB moves as 16, 16 and 8 MiB. An empty span succeeds without a call, so an empty file
  // reads as an empty text.
  while (!bytes.empty()) {
    DWORD moved = 0;
    if (!transfer(file, bytes.data(), static_cast<DWORD>(std::min(bytes.size(), kMaxTransfer)), &moved, nullptr))
      return false;
    // ReadFile reports the end of a file as a success with zero bytes; without this test, a file
    // that shrank after it was measured would keep the loop running forever.
    if (moved == 0) return Fail(stalledError);
    bytes = bytes.subspan(moved);
  }
  return true;
}

bool SizeToFile(std::string& buffer, HANDLE file) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file, &size)) return false;
  if (!std::in_range<DWORD>(size.QuadPart)) return Fail(ERROR_FILE_TOO_LARGE);
  try {
    buffer.resize(size.QuadPart);
  } catch (const std::bad_alloc&) {
    return Fail(ERROR_OUTOFMEMORY);
  }
  return true;
}

}  // namespace

bool CFileHandle::OpenW(std::wstring_view path, DWORD access, DWORD shareMode, DWORD disposition, DWORD flags) {
  Close();
  // CreateFileW needs a terminating NUL, which a view does not promise.
  const std::wstring terminatedPath(path);
  for (int attempt = 1;; ++attempt) {
    file_.Reset(CreateFileW(terminatedPath.c_str(), access, shareMode, nullptr, disposition, flags, nullptr));
    if (file_) return true;
    // The default of 10 retries makes up to 11 attempts, with 10 + 20 + ... + 100 = 550 ms of
    // waiting between them. A count of zero or less still makes one attempt.
    if (GetLastError() != ERROR_SHARING_VIOLATION || attempt > std::min(retryCount_, kMaxRetries)) break;
    Sleep(attempt * kRetryStepMs);
  }
  notFound_ = MeansNotFound(GetLastError());
  return false;
}

bool CFileHandle::Open(std::string_view utf8Path, DWORD access, DWORD shareMode, DWORD disposition, DWORD flags) {
  return OpenW(StringToWString(utf8Path, CP_UTF8), access, shareMode, disposition, flags);
}

void CFileHandle::Close() {
  file_.Reset();
  notFound_ = false;
}

std::optional<std::string> CFileHandle::ReadAll() {
  std::string bytes;
  const bool read = RequireOpen() && SetFilePointerEx(file_.Get(), {}, nullptr, FILE_BEGIN)
                    && SizeToFile(bytes, file_.Get())
                    && TransferAll(ReadFile, file_.Get(), std::span(bytes), ERROR_HANDLE_EOF);
  if (!read) return std::nullopt;
  return bytes;
}

std::optional<uint32_t> CFileHandle::Size() const {
  LARGE_INTEGER size;
  if (!RequireOpen() || !GetFileSizeEx(file_.Get(), &size)) return std::nullopt;
  if (!std::in_range<uint32_t>(size.QuadPart)) {
    Fail(ERROR_FILE_TOO_LARGE);
    return std::nullopt;
  }
  return static_cast<uint32_t>(size.QuadPart);
}

// `pieceSize` must be at least 1, since the loop ends only as `left` shrinks. A size of 10 in
// pieces of 4 hands over 4, 4 and 2 bytes; a size of 0 succeeds without calling `take`.
bool CFileHandle::ReadInPieces(uint32_t size, size_t pieceSize, const std::function<void(std::string_view)>& take) {
  if (!RequireOpen() || !SetFilePointerEx(file_.Get(), {}, nullptr, FILE_BEGIN)) return false;
  std::string piece;
  for (size_t left = size; left > 0;) {
    piece.resize(std::min(left, pieceSize));
    if (!TransferAll(ReadFile, file_.Get(), std::span(piece), ERROR_HANDLE_EOF)) return false;
    // The view points into a buffer that the next round overwrites, so `take` must copy what it
    // wants to keep.
    take(piece);
    left -= piece.size();
  }
  return true;
}

bool CFileHandle::WriteAll(std::string_view bytes) {
  return RequireOpen() && TransferAll(WriteFile, file_.Get(), std::span(bytes), ERROR_WRITE_FAULT);
}

bool CFileHandle::RequireOpen() const { return file_ || Fail(ERROR_INVALID_HANDLE); }

std::optional<std::string> ReadWholeFile(std::wstring_view path, DWORD shareMode) {
  CFileHandle file;
  if (!file.OpenW(path, GENERIC_READ, shareMode, OPEN_EXISTING)) return std::nullopt;
  return file.ReadAll();
}

void DiscardOpenFile(const CFileHandle& file, const std::wstring& path) {
  FILE_DISPOSITION_INFO disposition{TRUE};
  // The mark needs a handle opened with DELETE access, and the file goes once its last handle is
  // closed. Where the mark is refused, deletion by path is tried instead.
  if (!SetFileInformationByHandle(file.GetHandle(), FileDispositionInfo, &disposition, sizeof disposition)) {
    DeleteFileW(path.c_str());
  }
}
