// The Mail methods that read an existing message back, and those that import an HTML document or a body.
#include "foundation/code_page.h"
#include "foundation/encoded_words.h"
#include "foundation/file_handle.h"
#include "foundation/format.h"
#include "foundation/header_lines.h"
#include "foundation/safe_array.h"
#include "objects/mail/mail.h"

namespace {

constexpr std::string_view kLoadTag = "Mail.LoadMessage";
constexpr std::string_view kLoadRawTag = "Mail.LoadRawMessage";

}  // namespace

void CMail::LoadAddressHeaders() {
  for (const std::string_view name : {"To", "Cc", "Bcc"})
    loader_.LoadRecipientsFromHeader(name, message_);
  // The sender and the reply addresses are the loaded message's: one that has none leaves them empty.
  const std::string_view headers = loader_.HeaderBlock();
  const NameAddress sender = SplitNameAddress(GetHeaderValueOrEmpty(headers, "From"), charsetCodePage_);
  message_.From = CMailAddress(sender.address, sender.name);
  // Every reply address, with its name: the model holds a list.
  message_.ReplyTo = ReadAddressList(GetHeaderValueOrEmpty(headers, "Reply-To"), charsetCodePage_);
}

LONG CMail::FinishLoad(bool fromFile) {
  const std::string_view headers = loader_.HeaderBlock();
  const std::string_view subject = GetHeaderValueOrEmpty(headers, "Subject");
  if (fromFile) {
    loader_.loadCodePage = charsetCodePage_;
    const DecodedHeader decoded = DecodeMimeHeader(subject, charsetCodePage_);
    message_.Subject = decoded.text;
    // A charset that the system does not know leaves the code page as it was.
    if (decoded.codePage != 0) loader_.loadCodePage = decoded.codePage;
  } else {
    message_.Subject = DecodeMimeHeaderCp(subject, charsetCodePage_);
  }
  LoadAddressHeaders();
  if (const auto date = GetHeaderValue(headers, "Date")) {
    if (std::optional<SYSTEMTIME> local = ParseRfc822Date(date->value)) {
      DATE value = 0;
      if (SystemTimeToVariantTime(&*local, &value)) put_Date(value);
    }
  }
  const bool html = loader_.ReadBodiesAndParts(message_);
  loader_.Release();
  if (html && fromFile) message_.LinkInlineImages();
  return 0;
}

bool CMail::ReadMessageFile(BSTR fileName, std::string_view tag) {
  if (!fileName) {
    ArgumentError("[FileName]");
    return false;
  }
  // A file that cannot be read whole is not loaded at all.
  std::optional<std::string> text = ReadWholeFile(UpToNul(BstrView(fileName)));
  if (!text) {
    error_.SetDescription(FormatNativeError(::GetLastError(), tag));
    return false;
  }
  loader_.SetText(std::move(*text));
  return true;
}

void CMail::BeginLoad() {
  Reset();
  loader_.Release();
  Bstr utf8 = CodePageToBstr("utf-8", CP_UTF8);
  put_Charset(utf8.Get());
}

STDMETHODIMP CMail::LoadMessage(BSTR FileName, LONG* pVal) {
  return ReturnOutcome(pVal, [&]() -> LONG {
    BeginLoad();
    if (!ReadMessageFile(FileName, kLoadTag)) return 1;
    return FinishLoad(true);
  });
}

STDMETHODIMP CMail::LoadMessageChunk(VARIANT newVal, LONG* pVal) {
  return ReturnOutcome(pVal, [&]() -> LONG {
    BeginLoad();
    std::optional<std::string> bytes = SafeArrayToBytes(newVal);
    if (!bytes || bytes->size() > MessageLoader::kMaxText) {
      ArgumentError("[Chunk]");
      return 1;
    }
    loader_.SetText(std::move(*bytes));
    return FinishLoad(false);
  });
}

STDMETHODIMP CMail::LoadRawMessage(BSTR FileName, LONG Flag, LONG* pVal) {
  return ReturnOutcome(pVal, [&]() -> LONG {
    if (!ReadMessageFile(FileName, kLoadRawTag)) return 1;
    if (Flag > 0) LoadAddressHeaders();
    message_.raw_Content = loader_.Text();
    loader_.Release();
    return 0;
  });
}

STDMETHODIMP CMail::ImportHtml(BSTR html, BSTR BasePath, LONG* pVal) {
  return ReturnOutcome(pVal, [&]() -> LONG {
    if (!html || !BasePath) {
      ArgumentError("[ImportHtml]");
      return 1;
    }
    // The base is held in the same code page as the document, so that the paths made from both are read alike.
    const HtmlImportOptions options{.addSeparator = true,
                                    .skipWeb = (message_.SpecialFlags & SpecialFlag::KeepRemoteReferences) != 0};
    return message_.ImportHtml(FromCharset(html), FromCharset(BasePath), options) ? 0 : 1;
  });
}

STDMETHODIMP CMail::ImportMail(BSTR strFile, LONG* pVal) {
  return ReturnOutcome(pVal, [&]() -> LONG {
    if (!strFile) {
      ArgumentError("[ImportMail]");
      return 1;
    }
    return Outcome(message_.ImportMail(UpToNul(BstrView(strFile))));
  });
}

STDMETHODIMP CMail::ImportMailEx(BSTR strFile, LONG* pVal) {
  return ReturnOutcome(pVal, [&]() -> LONG {
    if (!strFile) {
      ArgumentError("[ImportMailEx]");
      return 1;
    }
    return Outcome(message_.ImportMailEx(UpToNul(BstrView(strFile))));
  });
}
