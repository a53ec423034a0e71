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
  const std::string& text = *built;
  const std::wstring base = std::wstring(folderText) + L"\\" + std::to_wstring(static_cast<int>(GetCurrentProcessId()))
                            + std::to_wstring(static_cast<int>(GetCurrentThreadId()))
                            + std::to_wstring(static_cast<int>(GetTickCount()));
  // A file that is there already belongs to another message: it is never replaced.
  CFileHandle file;
  std::wstring path;
  bool opened = false;
  for (int attempt = 0; attempt < kPickupNameAttempts && !opened; ++attempt) {
    path = attempt == 0 ? base + L".eml" : base + L"_" + std::to_wstring(++pickupSequence) + L".eml";
    if (path.size() > kMaxPickupName) {
      SetLastError(ERROR_FILENAME_EXCED_RANGE);
      break;
    }
    opened = file.OpenW(path, GENERIC_WRITE | DELETE, 0, CREATE_NEW);
    if (!opened && GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  if (!opened) {
    lastError = FormatNativeError(GetLastError(), "[SaveMailEx]");
    return false;
  }
  if (!file.WriteAll(text)) {
    lastError = FormatNativeError(GetLastError(), "[SaveMailEx]");
    const LastErrorGuard keep;
    DiscardOpenFile(file, path);
    file.Close();
    return false;
  }
  file.Close();
  return true;
}
