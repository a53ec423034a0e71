// Writes messages of many shapes as .eml files into the folder it is given, for Python's email package to judge.
// The texts and bytes here are repeated in test_built_messages.py, which reads them back.
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "foundation/code_page.h"
#include "message/message.h"

namespace {

// The bytes follow from the index alone, so the reader can work them out again: byte 0 is 0, byte
// 1 is 7919 & 0xFF = 239, and byte 8 is 120 + 1 = 121. The shifted term keeps the pattern from
// repeating after 256 bytes: byte 256 is 32 and not 0. A 32-bit size_t wraps in the large sample,
// which leaves the low byte as it is.
std::string Bytes(size_t count) {
  std::string bytes(count, '\0');
  for (size_t i = 0; i < count; ++i)
    bytes[i] = static_cast<char>((i * 7919 + (i >> 3)) & 0xFF);
  return bytes;
}

constexpr char kLongSubject[] = "Grüße aus Köln — 日本語のテキスト 😀😀😀 and some more words to fold the line";
constexpr char kCalendar[] =
    "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\nSUMMARY:Meeting\r\nEND:VEVENT\r\n"
    "END:VCALENDAR\r\n";

// The Cc name has letters beyond ASCII and also a comma, which unquoted and unencoded would
// separate two addresses.
void Addresses(CSmtpMessage& m) {
  m.From = CMailAddress("ann@example.com", "Ann Smith");
  m.AddRecipient("bob@example.net", "Bob", RecipientKind::To);
  m.AddRecipient("joerg@example.de", "Jörg Müller, Köln", RecipientKind::Cc);
}

// A message built in a style or with a boundary pattern, attached to one that is built the same way.
void Forwarded(CSmtpMessage& m, const std::function<void(CSmtpMessage&)>& setUp) {
  // setUp runs on both messages before their contents are filled in, so the two share a style or
  // boundary pattern while one lies inside the other. A reader can take them apart when the inner
  // boundary lines differ from the outer ones.
  CSmtpMessage inner;
  Addresses(inner);
  setUp(inner);
  inner.Subject = "Inner";
  inner.BodyText = "inner text";
  inner.AddAttachmentData("one.bin", Bytes(300));
  inner.AddAttachmentData("two.bin", Bytes(400));
  Addresses(m);
  setUp(m);
  m.Subject = "Forwarded";
  m.BodyText = "see the attached message";
  // The inner message is complete by now: BuildMessage returns its text, and later changes to
  // inner would not reach the attachment.
  m.AddAttachmentData("inner.eml", inner.BuildMessage());
  m.AddAttachmentData("three.bin", Bytes(500));
}

struct Sample {
  const char* name;
  std::function<void(CSmtpMessage&)> make;
};

// A name becomes a file name in front of .eml. Names must differ from one another and from
// "download", because SaveMail replaces a file that is already there.
const std::vector<Sample> kSamples = {
    {"plain",
     [](CSmtpMessage& m) {
       Addresses(m);
       m.Subject = kLongSubject;
       // 120 characters without a blank leave no place to wrap, and a dot at the start of a line
       // has a meaning of its own in SMTP data.
       m.BodyText = "Zeile eins mit Umlauten: äöü ß\r\n" + std::string(120, 'x') + "\r\n.leading dot\r\n";
     }},
    {"html",
     [](CSmtpMessage& m) {
       Addresses(m);
       m.Subject = "Picture";
       m.BodyFormat = 1;
       // The content id comes from the call that adds the picture, so this has to run before the
       // body that refers to it is put together.
       const std::string id = m.AddInlineData("logo.png", Bytes(3000));
       m.BodyText = "<html><body><p>Hello <b>there</b></p><img src=\"cid:" + id + "\"><br>Bye</body></html>";
       m.AddAttachmentData("Bericht über Köln.pdf", Bytes(10000));
     }},
    {"calendar",
     [](CSmtpMessage& m) {
       Addresses(m);
       m.Subject = "Invitation";
       m.AddAttachmentData("invite.ics", kCalendar);
       m.AddAttachmentData("agenda.txt", "1. Welcome\r\n2. Close\r\n");
     }},
    {"styled-empty",
     [](CSmtpMessage& m) {
       Addresses(m);
       m.Subject = "Nothing";
       m.Style = 2;
     }},
    {"styled",
     [](CSmtpMessage& m) {
       Addresses(m);
       m.Subject = "Styled";
       m.Style = 1;
       m.BodyFormat = 1;
       m.BodyText = "<p>styled</p>";
       m.AddAttachmentData("a.bin", Bytes(100));
     }},
    {"injection",
     [](CSmtpMessage& m) {
       // Raw header text leaves line breaks unhidden by B or Q words. The values below carry CR LF
       // and text shaped like a header or a body, which has to stay inside the field it was given
       // for.
       m.HeaderEncoding = 0;
       m.From = CMailAddress("ann@example.com", "Ann \"the\" \\Boss\r\nBcc: evil@example.com");
       m.AddRecipient("bob@example.net", "Bob\r\n\r\nbody", RecipientKind::To);
       m.Subject = "Hi\r\nBcc: evil@example.com\r\n\r\nfake body";
       m.AddHeader("X-Note\r\nBcc", "one\r\nBcc: evil@example.com");
       m.MessageID = "<id@example.com>\r\nBcc: evil@example.com";
       m.BodyText = "real body";
       m.AddAttachmentData("a\r\nContent-Type: text/html\r\n\r\n.txt", "attached");
     }},
    {"splitor",
     [](CSmtpMessage& m) {
       Addresses(m);
       m.Subject = "Splitor";
       m.MimeSplitor = "=_part%d_%s%n";
       m.BodyFormat = 1;
       m.BodyText = "<p>nested</p>";
       m.AddInlineData("pic.gif", Bytes(500));
       m.AddAttachmentData("one.bin", Bytes(700));
       m.AddAttachmentData("two.bin", Bytes(900));
     }},
    {"base64",
     [](CSmtpMessage& m) {
       Addresses(m);
       m.Subject = "Base64";
       m.TransferEncoding = 4;
       m.BodyText = "Base64 body – with a dash\r\n";
     }},
    {"sevenbit",
     [](CSmtpMessage& m) {
       Addresses(m);
       m.Subject = "Seven";
       m.TransferEncoding = 1;
       m.BodyText = "a long line " + std::string(50, 'w') + " with words that must wrap somewhere near seventy-four";
     }},
    {"qwords",
     [](CSmtpMessage& m) {
       Addresses(m);
       m.HeaderEncoding = 2;
       m.Subject = kLongSubject;
       m.BodyText = "q";
     }},
    {"shift_jis",
     [](CSmtpMessage& m) {
       // Charset labels the text and codePage is the matching number for its bytes, so the two are
       // set as a pair and the strings that are not ASCII are converted to 932 first.
       m.Charset = "shift_jis";
       m.codePage = 932;
       m.From = CMailAddress("ann@example.com", WStringToMultiByte(L"\u5c71\u7530 \u82b1\u5b50", 932));
       m.AddRecipient("bob@example.net", "", RecipientKind::To);
       m.Subject = WStringToMultiByte(std::wstring(30, L'\u65e5') + L"\u672c\u8a9e", 932);
       m.TransferEncoding = 8;
       m.BodyText = WStringToMultiByte(std::wstring(60, L'\u3042'), 932);
     }},
    {"forwarded-styled", [](CSmtpMessage& m) { Forwarded(m, [](CSmtpMessage& each) { each.Style = 1; }); }},
    {"forwarded-splitor",
     [](CSmtpMessage& m) { Forwarded(m, [](CSmtpMessage& each) { each.MimeSplitor = "=_part%d_"; }); }},
    {"large",
     [](CSmtpMessage& m) {
       Addresses(m);
       m.Subject = "Large";
       m.BodyText = "see attached";
       // 3,000,000 bytes are 4,000,000 characters in base64, before line breaks.
       m.AddAttachmentData("large.bin", Bytes(3'000'000));
     }},
};

}  // namespace

// With a base URL, one more message whose parts are fetched from "<base>/file name.bin" and "<base>/pic.gif".
bool SaveDownloaded(const std::wstring& folder, const std::string& base) {
  CSmtpMessage message;
  Addresses(message);
  message.Subject = "Downloaded";
  message.BodyFormat = 1;
  const std::string id = message.AddInlineFile(base + "/pic.gif", "pic.gif");
  message.BodyText = "<img src=\"cid:" + id + "\">";
  // An empty id means that the first fetch failed; the second is then skipped, so lastError still
  // tells of the first.
  const bool added = !id.empty() && message.AddAttachment(base + "/file name.bin", "remote.bin");
  if (!added) {
    std::fprintf(stderr, "download: %s\n", message.lastError.c_str());
    return false;
  }
  return message.SaveMail(folder + L"\\download.eml");
}

// Returns 2 for wrong arguments, 1 if a message failed and 0 otherwise. The folder must exist
// already. The loop goes on after a failure, so one run reports the samples that fail together.
int wmain(int argc, wchar_t** argv) {
  if (argc != 2 && argc != 3) {
    std::fputs("usage: message_samples <folder> [base URL]\n", stderr);
    return 2;
  }
  int failures = 0;
  if (argc == 3 && !SaveDownloaded(argv[1], WStringToMultiByte(argv[2], CP_UTF8))) ++failures;
  for (const Sample& sample : kSamples) {
    CSmtpMessage message;
    sample.make(message);
    const std::wstring path = std::wstring(argv[1]) + L"\\" + MultiByteToWString(sample.name, CP_UTF8) + L".eml";
    if (!message.SaveMail(path)) {
      std::fprintf(stderr, "%s: %s\n", sample.name, message.lastError.c_str());
      ++failures;
    }
  }
  return failures == 0 ? 0 : 1;
}
