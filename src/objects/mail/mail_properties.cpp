// The properties of the message and of the Mail object itself. Each has its own code page and its own range; a value
// outside the range is ignored or replaced, never an error.
#include "com/error.h"
#include "foundation/address.h"
#include "foundation/code_page.h"
#include "foundation/idn.h"
#include "foundation/safe_array.h"
#include "foundation/text.h"
#include "objects/mail/mail.h"

namespace {

// Code page 0 is the system's ANSI code page for what comes in and the calling thread's for what goes out.
constexpr UINT kAnsi = 0;
constexpr size_t kMaxAddressText = 250;
constexpr size_t kMaxCharsetName = 50;

// The ANSI text when the BSTR holds fewer than `limit` UTF-16 units; nothing when it holds more.
std::optional<std::string> AnsiBelow(BSTR text, size_t limit) {
  if (SysStringLen(text) >= limit) return std::nullopt;
  return BstrToCodePage(text, kAnsi);
}

// A body with every line end CRLF; one that has them already, as most have, is kept rather than copied.
std::string CrlfLines(std::string text) {
  if (HasOnlyCrlf(text)) return text;
  return NormalizeCrlf(text);
}

}  // namespace

// ---- Bodies and subject

STDMETHODIMP CMail::get_BodyFormat(LONG* pVal) { return ReturnValue(pVal, message_.BodyFormat); }
STDMETHODIMP CMail::put_BodyFormat(LONG newVal) {
  message_.BodyFormat = newVal != 0 ? 1 : 0;
  return S_OK;
}

STDMETHODIMP CMail::get_BodyText(BSTR* pVal) { return ReturnText(pVal, message_.BodyText, charsetCodePage_); }
STDMETHODIMP CMail::put_BodyText(BSTR newVal) {
  return Guard([&] {
    if (newVal) message_.BodyText = CrlfLines(FromCharset(newVal));
  });
}

STDMETHODIMP CMail::get_AltBody(BSTR* pVal) { return ReturnText(pVal, message_.AltBody, charsetCodePage_); }
STDMETHODIMP CMail::put_AltBody(BSTR newVal) {
  return Guard([&] {
    if (newVal) message_.AltBody = CrlfLines(FromCharset(newVal));
  });
}

STDMETHODIMP CMail::get_Subject(BSTR* pVal) { return ReturnText(pVal, message_.Subject, charsetCodePage_); }
STDMETHODIMP CMail::put_Subject(BSTR newVal) {
  return Guard([&] { message_.Subject = FromCharset(newVal); });
}

STDMETHODIMP CMail::get_BodyFormatEx(BSTR* pVal) { return ReturnText(pVal, message_.BodyFormatEx, kAnsi); }
STDMETHODIMP CMail::put_BodyFormatEx(BSTR newVal) {
  return Guard([&] {
    if (!newVal) {
      message_.BodyFormatEx.clear();
    } else if (auto text = AnsiBelow(newVal, 129)) {
      message_.BodyFormatEx = std::move(*text);
    }
  });
}

STDMETHODIMP CMail::get_raw_Content(BSTR* pVal) { return GetEmailContent(pVal); }
STDMETHODIMP CMail::put_raw_Content(BSTR newVal) {
  return Guard([&] { message_.raw_Content = BstrToCodePage(newVal, kAnsi); });
}

STDMETHODIMP CMail::get_MultipartReportType(BSTR* pVal) {
  return ReturnText(pVal, message_.MultipartReportType, kAnsi);
}
STDMETHODIMP CMail::put_MultipartReportType(BSTR newVal) {
  return Guard([&] {
    message_.MultipartReportType.clear();
    std::string text = BstrToCodePage(newVal, kAnsi);
    if (text.size() < 129) message_.MultipartReportType = std::move(text);
  });
}

// ---- Charset and encodings

STDMETHODIMP CMail::get_Charset(BSTR* pVal) { return ReturnText(pVal, message_.Charset, kAnsi); }
STDMETHODIMP CMail::put_Charset(BSTR newVal) {
  return Guard([&] {
    if (!newVal) return;
    std::string name = BstrToCodePage(newVal, kAnsi);
    if (name.empty() || name.size() > kMaxCharsetName) return;
    // The label must name the bytes that follow. Header lines cannot hold UTF-16; a name that is not known would label
    // text in the ANSI code page, one that the system cannot convert would store every text empty, and US-ASCII would
    // turn every other character into "?". Such a message is built in UTF-8, of which ASCII is a part, and labelled so.
    if (const UINT named = CharsetToCodePage(name); named == kCodePageUtf16Le || named == kCodePageUtf16Be
                                                    || named == kCodePageAscii || named == CP_ACP
                                                    || !CanConvertCodePage(named)) {
      name = "utf-8";
    }
    // Texts stored already keep their bytes; only later calls convert with the new code page.
    charsetCodePage_ = CharsetToCodePage(name);
    message_.codePage = charsetCodePage_;
    message_.Charset = std::move(name);
  });
}

STDMETHODIMP CMail::get_TransferEncoding(LONG* pVal) { return ReturnValue(pVal, message_.TransferEncoding); }
STDMETHODIMP CMail::put_TransferEncoding(LONG newVal) {
  message_.TransferEncoding = newVal >= 1 && newVal <= 3 ? newVal : BodyTransferEncoding::Base64;
  return S_OK;
}

STDMETHODIMP CMail::get_AttachmentEncoding(LONG* pVal) { return ReturnValue(pVal, message_.AttachmentEncoding); }
STDMETHODIMP CMail::put_AttachmentEncoding(LONG newVal) {
  message_.AttachmentEncoding = newVal >= 1 && newVal <= 3 ? newVal : kAttachmentBase64;
  return S_OK;
}

STDMETHODIMP CMail::get_HeaderEncoding(LONG* pVal) { return ReturnValue(pVal, message_.HeaderEncoding); }
STDMETHODIMP CMail::put_HeaderEncoding(LONG newVal) {
  if (static_cast<ULONG>(newVal) <= 2) message_.HeaderEncoding = newVal;
  return S_OK;
}

STDMETHODIMP CMail::get_NoWrapBody(LONG* pVal) { return ReturnValue(pVal, message_.NoWrapBody); }
STDMETHODIMP CMail::put_NoWrapBody(LONG newVal) {
  message_.NoWrapBody = newVal > 0;
  return S_OK;
}

STDMETHODIMP CMail::get_MimeSplitor(BSTR* pVal) { return ReturnText(pVal, message_.MimeSplitor, CP_UTF8); }
STDMETHODIMP CMail::put_MimeSplitor(BSTR newVal) {
  return Guard([&] { message_.MimeSplitor = BstrToCodePage(newVal, CP_UTF8); });
}

// ---- Addresses

STDMETHODIMP CMail::get_From(BSTR* pVal) { return ReturnText(pVal, message_.From.name, charsetCodePage_); }
STDMETHODIMP CMail::put_From(BSTR newVal) {
  return Guard([&] {
    if (!newVal) return;
    const std::string text = FromCharset(newVal);
    const ParsedAddress parsed = ParseAddress(CutAtCharacter(text, kMaxAddressText, charsetCodePage_));
    message_.From.name = Trimmed(parsed.name, kWhitespace);
    if (message_.From.address.empty()) message_.From.address = EncodeIdnAddress(parsed.address, charsetCodePage_);
  });
}

STDMETHODIMP CMail::get_FromAddr(BSTR* pVal) {
  return Return(pVal, [&] { return ToCharset(DecodeIdnAddress(message_.From.address, charsetCodePage_)); });
}
STDMETHODIMP CMail::put_FromAddr(BSTR newVal) {
  return Guard([&] {
    if (!newVal) return;
    message_.From.address.clear();
    const std::string text = FromCharset(newVal);
    const ParsedAddress parsed = ParseAddress(CutAtCharacter(text, kMaxAddressText, charsetCodePage_));
    message_.From.address = EncodeIdnAddress(parsed.address, charsetCodePage_);
    if (parsed.name != parsed.address) message_.From.name = parsed.name;
  });
}

STDMETHODIMP CMail::get_Sender(BSTR* pVal) {
  return Return(pVal, [&] {
    const CMailAddress& sender = message_.Sender;
    const std::string address = DecodeIdnAddress(sender.address, charsetCodePage_);
    std::string text;
    if (!sender.name.empty() && !EqualsNoCase(sender.name, address)) {
      text = "\"" + sender.name + "\" <" + address + ">";
    } else if (!sender.address.empty()) {
      text = address;
    }
    return ToCharset(text);
  });
}
STDMETHODIMP CMail::put_Sender(BSTR newVal) {
  return Guard([&] {
    if (!newVal) return;
    message_.Sender = {};
    const std::string text = FromCharset(newVal);
    const ParsedAddress parsed = ParseAddress(CutAtCharacter(text, kMaxAddressText, charsetCodePage_));
    if (!EqualsNoCase(parsed.name, parsed.address)) message_.Sender.name = Trimmed(parsed.name, kWhitespace);
    if (!parsed.address.empty()) message_.Sender.address = EncodeIdnAddress(parsed.address, charsetCodePage_);
  });
}

STDMETHODIMP CMail::get_ReturnPath(BSTR* pVal) {
  return Return(pVal, [&] { return Bstr(IdnToUnicodeAddress(message_.ReturnPath)); });
}
STDMETHODIMP CMail::put_ReturnPath(BSTR newVal) {
  return Guard([&] {
    message_.ReturnPath.clear();
    if (!newVal || SysStringLen(newVal) > kMaxAddressText) return;
    message_.ReturnPath = EncodeIdnAddress(ParseAddress(FromCharset(newVal)).address, charsetCodePage_);
  });
}

STDMETHODIMP CMail::get_ReplyTo(BSTR* pVal) {
  return Return(pVal, [&] {
    std::string list;
    for (const std::string_view item : SplitRecipientItems(message_.ReplyTo)) {
      const ParsedAddress parsed = ParseAddress(item);
      const std::string address = DecodeIdnAddress(parsed.address, charsetCodePage_);
      if (!EqualsNoCase(parsed.name, parsed.address)) {
        list += "\"" + parsed.name + "\" <" + address + ">, ";
      } else if (!address.empty()) {
        list += address + ", ";
      }
    }
    return ToCharset(Trimmed(list, " \t,;"));
  });
}
STDMETHODIMP CMail::put_ReplyTo(BSTR newVal) {
  return Guard([&] {
    const std::string text = FromCharset(newVal);
    std::string list;
    for (const std::string_view item : SplitRecipientItems(text)) {
      const auto [name, address] = SplitRecipientItem(item);
      const std::string encoded = EncodeIdnAddress(address, charsetCodePage_);
      if (!name.empty() && !EqualsNoCase(name, address)) {
        list += "\"" + std::string(name) + "\" <" + encoded + ">, ";
      } else if (!address.empty()) {
        list += "<" + encoded + ">, ";
      }
    }
    message_.ReplyTo = Trimmed(Trimmed(list, " \t,;"), kWhitespace);
  });
}

STDMETHODIMP CMail::get_DisplayTo(BSTR* pVal) { return ReturnText(pVal, message_.DisplayTo, kAnsi); }
STDMETHODIMP CMail::put_DisplayTo(BSTR newVal) {
  return Guard([&] {
    if (!newVal) {
      message_.DisplayTo.clear();
    } else if (auto text = AnsiBelow(newVal, 251)) {
      message_.DisplayTo = std::move(*text);
    }
  });
}

STDMETHODIMP CMail::get_WrapEmailAddr(LONG* pVal) { return ReturnValue(pVal, session_.WrapEmailAddr); }
STDMETHODIMP CMail::put_WrapEmailAddr(LONG newVal) {
  message_.WrapEmailAddr = session_.WrapEmailAddr = newVal > 0;
  return S_OK;
}

STDMETHODIMP CMail::get_Recipients(VARIANT* pVal) {
  return Return(pVal, [&] {
    std::vector<const CMailAddress*> all;
    for (const auto* list : {&message_.To, &message_.Cc, &message_.Bcc}) {
      for (const CMailAddress& entry : *list)
        all.push_back(&entry);
    }
    SAFEARRAYBOUND bound{static_cast<ULONG>(all.size()), 0};
    UniqueSafeArray array(SafeArrayCreate(VT_VARIANT, 1, &bound));
    if (!array) throw std::bad_alloc();
    for (LONG i = 0; i < static_cast<LONG>(all.size()); ++i) {
      Variant item(CodePageToBstr(all[i]->address, kAnsi));
      ThrowIfFailed(SafeArrayPutElement(array.Get(), &i, &item));
    }
    Variant result;
    result.vt = VT_ARRAY | VT_VARIANT;
    result.parray = array.Release();
    return result;
  });
}

// ---- Identity, date and options

STDMETHODIMP CMail::get_ComputerName(BSTR* pVal) { return ReturnText(pVal, session_.ComputerName, kAnsi); }
STDMETHODIMP CMail::put_ComputerName(BSTR newVal) {
  return Guard([&] {
    if (!newVal) {
      session_.ComputerName.clear();
    } else if (auto text = AnsiBelow(newVal, 129)) {
      session_.ComputerName = std::move(*text);
    }
    TrimChars(session_.ComputerName, kWhitespace);
    message_.hostName = session_.ComputerName;
  });
}

STDMETHODIMP CMail::get_MessageID(BSTR* pVal) { return ReturnText(pVal, message_.GetHeader("Message-ID"), kAnsi); }
STDMETHODIMP CMail::put_MessageID(BSTR newVal) {
  return Guard([&] {
    message_.MessageID.clear();
    if (newVal && SysStringLen(newVal) <= kMaxAddressText) message_.MessageID = BstrToCodePage(newVal, kAnsi);
  });
}

STDMETHODIMP CMail::get_Date(DATE* pVal) { return ReturnValue(pVal, message_.Date); }
STDMETHODIMP CMail::put_Date(DATE newVal) {
  if (newVal >= 1.0) message_.Date = newVal;
  return S_OK;
}

STDMETHODIMP CMail::get_Priority(LONG* pVal) { return ReturnValue(pVal, message_.Priority); }
STDMETHODIMP CMail::put_Priority(LONG newVal) {
  return Guard([&] { message_.SetPriority(static_cast<uint32_t>(newVal)); });
}

STDMETHODIMP CMail::get_Anonymous(LONG* pVal) { return ReturnValue(pVal, message_.Anonymous); }
STDMETHODIMP CMail::put_Anonymous(LONG newVal) {
  message_.Anonymous = newVal == 1 ? 1 : 0;
  return S_OK;
}

STDMETHODIMP CMail::get_ReadReceipt(VARIANT_BOOL* pVal) { return ReturnValue(pVal, message_.ReadReceipt > 0); }
STDMETHODIMP CMail::put_ReadReceipt(VARIANT_BOOL newVal) {
  message_.ReadReceipt = newVal == VARIANT_TRUE ? 1 : 0;
  return S_OK;
}

STDMETHODIMP CMail::get_Style(LONG* pVal) { return ReturnValue(pVal, message_.Style); }
STDMETHODIMP CMail::put_Style(LONG newVal) {
  message_.Style = static_cast<ULONG>(newVal) < 3 ? newVal : 0;
  return S_OK;
}

STDMETHODIMP CMail::get_AutoCalendar(LONG* pVal) { return ReturnValue(pVal, message_.AutoCalendar); }
STDMETHODIMP CMail::put_AutoCalendar(LONG newVal) {
  message_.AutoCalendar = newVal > 0;
  return S_OK;
}

STDMETHODIMP CMail::get_SpecialFlags(LONG* pVal) { return ReturnValue(pVal, message_.SpecialFlags); }
STDMETHODIMP CMail::put_SpecialFlags(LONG newVal) {
  message_.SpecialFlags = session_.SpecialFlags = static_cast<uint32_t>(newVal);
  return S_OK;
}

STDMETHODIMP CMail::get_LogFileName(BSTR* pVal) { return ReturnText(pVal, session_.LogFileName, CP_UTF8); }
STDMETHODIMP CMail::put_LogFileName(BSTR newVal) {
  return Guard([&] {
    if (!newVal) {
      session_.LogFileName.clear();
      message_.logFile.clear();
      return;
    }
    std::string name = BstrToCodePage(newVal, CP_UTF8);
    if (name.size() < 251) message_.logFile = session_.LogFileName = std::move(name);
  });
}

STDMETHODIMP CMail::get_AttachmentCount(LONG* pVal) { return ReturnValue(pVal, message_.parts.size()); }

STDMETHODIMP CMail::get_DK_PublicKey(BSTR* pVal) { return ReturnText(pVal, message_.DK_PublicKey, kAnsi); }

// ---- Security objects and algorithms

STDMETHODIMP CMail::get_SignerCert(ICertificate** pVal) { return ReturnValue(pVal, message_.SignerCert); }
STDMETHODIMP CMail::put_SignerCert(ICertificate* newVal) {
  if (newVal) message_.SignerCert = newVal;
  return S_OK;
}

STDMETHODIMP CMail::get_RecipientsCerts(ICertificateCollection** pVal) {
  return ReturnValue(pVal, message_.RecipientsCerts);
}

STDMETHODIMP CMail::get_DkimSignerConfig(IDkimConfig** pVal) { return ReturnValue(pVal, message_.DkimSignerConfig); }
STDMETHODIMP CMail::put_DkimSignerConfig(IDkimConfig* newVal) {
  message_.DkimSignerConfig = newVal;
  return S_OK;
}

STDMETHODIMP CMail::get_SMIMERFCCompatibility(VARIANT_BOOL* pVal) {
  return ReturnValue(pVal, message_.SMIMERFCCompatibility > 0);
}
STDMETHODIMP CMail::put_SMIMERFCCompatibility(VARIANT_BOOL newVal) {
  message_.SMIMERFCCompatibility = newVal == VARIANT_TRUE ? 1 : 0;
  return S_OK;
}

STDMETHODIMP CMail::get_EncryptionAlgorithm(LONG* pVal) { return ReturnValue(pVal, message_.EncryptionAlgorithm); }
STDMETHODIMP CMail::put_EncryptionAlgorithm(LONG newVal) {
  message_.EncryptionAlgorithm = static_cast<ULONG>(newVal) < 7 ? newVal : 0;
  return S_OK;
}

STDMETHODIMP CMail::get_SignatureHashAlgorithm(LONG* pVal) {
  return ReturnValue(pVal, message_.SignatureHashAlgorithm);
}
STDMETHODIMP CMail::put_SignatureHashAlgorithm(LONG newVal) {
  message_.SignatureHashAlgorithm = static_cast<ULONG>(newVal) < 5 ? newVal : 0;
  return S_OK;
}

STDMETHODIMP CMail::get_SignatureEncryptionAlgorithm(LONG* pVal) {
  return ReturnValue(pVal, message_.SignatureEncryptionAlgorithm);
}
STDMETHODIMP CMail::put_SignatureEncryptionAlgorithm(LONG newVal) {
  message_.SignatureEncryptionAlgorithm = static_cast<uint32_t>(newVal);
  return S_OK;
}

STDMETHODIMP CMail::get_OaepHashAlgorithm(LONG* pVal) { return ReturnValue(pVal, message_.OaepHashAlgorithm); }
STDMETHODIMP CMail::put_OaepHashAlgorithm(LONG newVal) {
  message_.OaepHashAlgorithm = static_cast<uint32_t>(newVal);
  return S_OK;
}

// ---- The Mail object's own

STDMETHODIMP CMail::get_Version(BSTR* pVal) { return ReturnText(pVal, PELORIN_VERSION, kAnsi); }

STDMETHODIMP CMail::get_Asynchronous(LONG* pVal) { return ReturnValue(pVal, asynchronous_); }
STDMETHODIMP CMail::put_Asynchronous(LONG newVal) {
  asynchronous_ = newVal != 0;
  return S_OK;
}

STDMETHODIMP CMail::get_KeepConnection(LONG* pVal) { return ReturnValue(pVal, keepConnection_); }
STDMETHODIMP CMail::put_KeepConnection(LONG newVal) {
  keepConnection_ = newVal != 0;
  return S_OK;
}

STDMETHODIMP CMail::get_TryAllSmtpServers(LONG* pVal) { return ReturnValue(pVal, tryAllSmtpServers_); }
STDMETHODIMP CMail::put_TryAllSmtpServers(LONG newVal) {
  tryAllSmtpServers_ = newVal > 0;
  return S_OK;
}

STDMETHODIMP CMail::get_RawModeEnable(LONG* pVal) { return ReturnValue(pVal, rawModeEnable_); }
STDMETHODIMP CMail::put_RawModeEnable(LONG newVal) {
  rawModeEnable_ = newVal > 0;
  return S_OK;
}

STDMETHODIMP CMail::get_IsTaskCompleted(VARIANT_BOOL* pVal) { return ReturnValue(pVal, taskCompleted_ != 0); }
