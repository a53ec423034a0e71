#include "objects/mail/mail.h"

#include "com/error.h"
#include "foundation/code_page.h"
#include "foundation/format.h"

std::string MailErrorState::Description() const {
  const std::lock_guard hold(lock_);
  return description_;
}

void MailErrorState::SetDescription(std::string description) {
  const std::lock_guard hold(lock_);
  description_ = std::move(description);
}

CMail::CMail()
    : sessionFree_(CreateEventW(nullptr, TRUE, TRUE, nullptr)),
      eventsQuiet_(CreateEventW(nullptr, TRUE, TRUE, nullptr)) {
  if (!sessionFree_ || !eventsQuiet_) throw ComError(HRESULT_FROM_WIN32(::GetLastError()));
  // An operation on the caller's thread cannot be aborted; a worker points the session at its abort word.
  session_.Attach(this, nullptr);
}

CMail::~CMail() = default;

void CMail::FinalRelease() {
  // A worker holds a reference, so none runs by now; what it left open is closed. Winsock ends with winsock_, after
  // the message and its objects are gone.
  Terminate();
  SSL_uninit();
}

void CMail::ArgumentError(std::string_view tag) {
  error_.SetDescription(FormatNativeError(ERROR_INVALID_PARAMETER, tag));
}

LONG CMail::Outcome(bool succeeded) {
  if (succeeded) return 0;
  MessageError();
  return 1;
}

std::string CMail::FromCharset(BSTR text) const { return BstrToCodePage(text, charsetCodePage_); }

Bstr CMail::ToCharset(std::string_view text) const { return CodePageToBstr(text, charsetCodePage_); }

STDMETHODIMP CMail::GetLastError(LONG* pVal) { return ReturnValue(pVal, error_.Code()); }

STDMETHODIMP CMail::GetLastErrDescription(BSTR* pVal) {
  const std::string description = error_.Description();
  return ReturnText(pVal, description, DescriptionCodePage(description));
}
