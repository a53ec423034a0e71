// Writing a built message to a file the client names, or into a pickup folder that a mail service watches.
#include <atomic>
#include <optional>

#include "com/error.h"
#include "foundation/file_handle.h"
#include "foundation/format.h"
#include "foundation/handles.h"
#include "message/message.h"

namespace {

constexpr size_t kMaxPickupFolder = 250;
constexpr size_t kMaxPickupName = 2047;
// How many other names a pickup file tries when its first one is taken.
constexpr int kPickupNameAttempts = 100;

// Tells names apart that the tick count alone would give twice.
std::atomic<uint32_t> pickupSequence{0};

// The built text; nothing, with the reason in `lastError`, when a security stage could not do what was asked.
std::optional<std::string> BuiltText(CSmtpMessage& message, bool addXSender) {
  try {
    return message.BuildMessage(addXSender, false);
  } catch (const ComError& error) {
    message.lastError = std::string("Failed to generate message content; ") + error.what();
    return std::nullopt;
  }
}

// A file there already belongs to another message and is never replaced: the first free name of the base, then of
// the base with "_N" added. The file is opened so that a failed write can remove it.
bool CreatePickupFile(const std::wstring& base, CFileHandle& file, std::wstring& path) {
  for (int attempt = 0; attempt < kPickupNameAttempts; ++attempt) {
    path = attempt == 0 ? base + L".eml" : base + L"_" + std::to_wstring(++pickupSequence) + L".eml";
    if (path.size() > kMaxPickupName) {
      SetLastError(ERROR_FILENAME_EXCED_RANGE);
      return false;
    }
    if (file.OpenW(path, GENERIC_WRITE | DELETE, 0, CREATE_NEW)) return true;
    if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) return false;
  }
  return false;
}

}  // namespace

bool CSmtpMessage::SaveMail(std::wstring_view fileName) {
  const auto built = BuiltText(*this, false);
  if (!built) return false;
  const std::string& text = *built;
  CFileHandle file;
  if (!file.OpenW(fileName, GENERIC_WRITE, 0, CREATE_ALWAYS)) {
    lastError = FormatNativeError(GetLastError(), "[SaveMail]");
    return false;
  }
  if (!file.WriteAll(text)) {
    lastError = FormatNativeError(GetLastError(), "[SaveMail]");
    const LastErrorGuard keep;
    file.Close();
    // A file that is only part of the message is worse than none.
    DeleteFileW(std::wstring(fileName).c_str());
    return false;
  }
  file.Close();
  return true;
}

bool CSmtpMessage::SaveMailEx(const wchar_t* folder) {
  if (!folder) return false;
  const std::wstring_view folderText(folder);
  if (folderText.size() > kMaxPickupFolder) return false;

  // The "x-sender" line tells the pickup service the envelope sender of this file alone. A later build, sent or queued,
  // must not carry it: the sender may have changed since, and a queue service would take the stale line for the
  // envelope. The client's own entry of that name, if any, comes back as it was.
  const std::optional<std::string> clientXSender(headers.Find(kXSenderKey));
  const ScopeExit restoreXSender([&] {
    if (clientXSender) {
      headers.Set(kXSenderKey, *clientXSender);
    } else {
      headers.Remove(kXSenderKey);
    }
  });
  const auto built = BuiltText(*this, true);
  if (!built) return false;

  const std::wstring base = std::wstring(folderText) + L"\\" + std::to_wstring(static_cast<int>(GetCurrentProcessId()))
                            + std::to_wstring(static_cast<int>(GetCurrentThreadId()))
                            + std::to_wstring(static_cast<int>(GetTickCount()));
  CFileHandle file;
  std::wstring path;
  if (!CreatePickupFile(base, file, path)) {
    lastError = FormatNativeError(GetLastError(), "[SaveMailEx]");
    return false;
  }
  if (!file.WriteAll(*built)) {
    lastError = FormatNativeError(GetLastError(), "[SaveMailEx]");
    // A mail service that watches the folder must never take half a message for a whole one.
    DiscardOpenFile(file, path);
    return false;
  }
  file.Close();
  return true;
}
