#include "objects/mail/mail.h"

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

CMail::CMail() { session_.Attach(this, &session_.OwnAbortWord()); }

CMail::~CMail() = default;

void CMail::FinalRelease() {
  // Winsock ends with winsock_, after the message and its objects are gone.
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

STDMETHODIMP CMail::GetLastErrDescription(BSTR* pVal) { return ReturnText(pVal, error_.Description(), 0); }
