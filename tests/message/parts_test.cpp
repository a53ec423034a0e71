#include <gtest/gtest.h>

#include "foundation/base64.h"
#include "foundation/code_page.h"
#include "foundation/file_handle.h"
#include "foundation/format.h"
#include "foundation/guid.h"
#include "foundation/text.h"
#include "foundation/transfer_encoding.h"
#include "message/message.h"

namespace {

std::string Bytes(size_t count) {
  std::string bytes(count, '\0');
  for (size_t i = 0; i < count; ++i)
    bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

std::string Base64Lines(std::string_view bytes) {
  std::string text = Base64Encode(bytes, LineWrap::Mime());
  if (text.ends_with("\r\n")) text.resize(text.size() - 2);
  return text;
}

TEST(Parts, WritesAnAttachmentWithItsTypeEncodingAndName) {
  CSmtpMessage message;
  const std::string bytes = Bytes(200);
  EXPECT_TRUE(message.AddAttachmentData("report.PDF", bytes));
  ASSERT_EQ(message.parts.size(), 1u);
  EXPECT_EQ(message.parts[0].fileName, "report.PDF");
  EXPECT_EQ(message.parts[0].contentId, "");
  EXPECT_EQ(message.parts[0].partText.str(),
            "Content-Type: application/pdf;\r\n\tname=\"report.PDF\"\r\n"
            "Content-Transfer-Encoding: base64\r\n"
            "Content-Disposition: attachment;\r\n\tfilename=\"report.PDF\"\r\n"
            "Content-ID: <report.PDF>\r\n\r\n"
                + Base64Lines(bytes) + "\r\n\r\n");

  message.SpecialFlags |= SpecialFlag::NoPdfContentId | SpecialFlag::UnfoldedPartNames;
  message.AddAttachmentData("a b.pdf", "x");
  EXPECT_EQ(message.parts[1].partText.str(),
            "Content-Type: application/pdf; name=\"a b.pdf\"\r\n"
            "Content-Transfer-Encoding: base64\r\n"
            "Content-Disposition: attachment; filename=\"a b.pdf\"\r\n\r\neA==\r\n\r\n");
}

TEST(Parts, ChoosesTheEncodingByTypeAndOption) {
  struct Case {
    std::string name;
    uint32_t attachmentEncoding;
    uint32_t flags;
    std::string head;  // the part text up to its empty line
  };
  for (const Case& c : std::vector<Case>{
           {"mail.eml", 4, 0,
            "Content-Type: message/rfc822;\r\n\tname=\"mail.eml\"\r\n"
            "Content-Disposition: attachment;\r\n\tfilename=\"mail.eml\"\r\n"},
           {"mail.eml", 4, SpecialFlag::MessagePartsAsOctets,
            "Content-Type: application/octet-stream;\r\n\tname=\"mail.eml\"\r\nContent-Transfer-Encoding: base64\r\n"
            "Content-Disposition: attachment;\r\n\tfilename=\"mail.eml\"\r\n"},
           {"notes.txt", 3, 0,
            "Content-Type: text/plain;\r\n\tname=\"notes.txt\"\r\n"
            "Content-Disposition: attachment;\r\n\tfilename=\"notes.txt\"\r\n"},
           {"", 4, 0, "Content-Type: application/octet-stream;\r\nContent-Transfer-Encoding: base64\r\n"},
       }) {
    CSmtpMessage message;
    message.AttachmentEncoding = c.attachmentEncoding;
    message.SpecialFlags = c.flags;
    message.AddAttachmentData(c.name, "Subject: hi\r\n\r\nbody\r\n");
    const std::string& text = message.parts.at(0).partText.str();
    EXPECT_EQ(text.substr(0, text.find("\r\n\r\n") + 2), c.head) << c.name;
  }
}

TEST(Parts, CarriesBytesAsTheyAreOnlyWhereNoEncodingIsNeeded) {
  using namespace std::literals;
  struct Case {
    std::string name;
    std::string bytes;
    std::string encodingLine;  // empty: none
  };
  for (const Case& c : std::vector<Case>{
           {"notes.txt", "line\r\nlast line without a break", ""},
           {"notes.txt", "caf\xC3\xA9\r\n", "Content-Transfer-Encoding: base64\r\n"},
           {"notes.txt", "a\nbare line feed", "Content-Transfer-Encoding: base64\r\n"},
           {"notes.txt", "NUL\0byte"s, "Content-Transfer-Encoding: base64\r\n"},
           {"notes.txt", std::string(999, 'x'), "Content-Transfer-Encoding: base64\r\n"},
           // A message may not be encoded: 8bit where its lines allow, else it goes as bytes.
           {"mail.eml", "Subject: Gr\xC3\xBC\xC3\x9F\r\n\r\nbody", "Content-Transfer-Encoding: 8bit\r\n"},
           {"mail.eml", "Subject: x\r\n\r\nNUL\0"s, "Content-Transfer-Encoding: base64\r\n"},
       }) {
    CSmtpMessage message;
    message.AttachmentEncoding = 3;
    message.AddAttachmentData(c.name, c.bytes);
    const std::string& text = message.parts.at(0).partText.str();
    const size_t end = text.find("\r\n\r\n");
    const std::string head = text.substr(0, end + 2);
    const size_t line = head.find("Content-Transfer-Encoding:");
    EXPECT_EQ(line == std::string::npos ? std::string() : head.substr(line, head.find("\r\n", line) + 2 - line),
              c.encodingLine)
        << c.name;
    if (c.encodingLine.empty() || c.encodingLine.find("8bit") != std::string::npos) {
      // The line break before the next delimiter belongs to the delimiter, so the content gains nothing.
      EXPECT_EQ(text.substr(end + 4), c.bytes + "\r\n") << c.name;
    } else {
      EXPECT_EQ(Base64Decode(text.substr(end + 4)), c.bytes) << c.name;
    }
    if (c.bytes.find('\0') != std::string::npos && c.name == "mail.eml") {
      EXPECT_TRUE(text.starts_with("Content-Type: application/octet-stream;")) << text;
    }
  }
}

TEST(Parts, TakeSevenBitFormsThatCarryTheSameBytes) {
  const std::string cafe = "caf\xC3\xA9";
  struct Case {
    std::string part;
    std::string header;   // the header lines expected
    std::string content;  // the decoded content expected; empty: the part stays as it is
  };
  for (const Case& c : std::vector<Case>{
           {"Content-Type: text/plain\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + cafe + "\r\n",
            "Content-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n", cafe},
           // No header lines at all: text/plain by default.
           {"\r\n" + cafe + "\r\n", "Content-Transfer-Encoding: quoted-printable\r\n", cafe},
           {"Content-Type: application/x-data\r\n\r\n\x01\xFF\r\n",
            "Content-Type: application/x-data\r\nContent-Transfer-Encoding: base64\r\n", "\x01\xFF"},
           // A message or a multipart entity may not be encoded: it becomes a file, its parameters kept.
           {"Content-Type: message/rfc822;\r\n\tname=\"a.eml\"\r\nContent-Transfer-Encoding: 8bit\r\n\r\nSubject: "
                + cafe + "\r\n\r\nx\r\n",
            "Content-Type: application/octet-stream;\r\n\tname=\"a.eml\"\r\nContent-Transfer-Encoding: base64\r\n",
            "Subject: " + cafe + "\r\n\r\nx"},
           {"Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\n" + cafe + "\r\n--b--\r\n",
            "Content-Type: application/octet-stream; boundary=b\r\nContent-Transfer-Encoding: base64\r\n",
            "--b\r\n\r\n" + cafe + "\r\n--b--"},
           // 7-bit content, content that claims an encoding, and 8-bit bytes in the header alone stay.
           {"Content-Type: text/plain\r\n\r\nplain\r\n", "", ""},
           {"Content-Transfer-Encoding: base64\r\n\r\n" + cafe + "\r\n", "", ""},
           {"Content-Type: text/plain; name=\"" + cafe + "\"\r\n\r\nplain\r\n", "", ""},
       }) {
    const std::string form = SevenBitPartText(c.part);
    if (c.content.empty()) {
      EXPECT_EQ(form, c.part);
      continue;
    }
    EXPECT_TRUE(IsAscii(form)) << form;
    const size_t end = form.find("\r\n\r\n") == 0 ? 0 : form.find("\r\n\r\n") + 2;
    EXPECT_EQ(form.substr(0, end), c.header) << form;
    const std::string body = form.substr(end + 2);
    // The decoder gives a quoted-printable text whose last line has no end one.
    const bool base64 = c.header.find("base64") != std::string::npos;
    EXPECT_EQ(DecodeTransferCoding(body.substr(0, body.size() - 2),
                                   base64 ? BodyCoding::Base64 : BodyCoding::QuotedPrintable),
              base64 ? c.content : c.content + "\r\n")
        << form;
  }
}

TEST(Parts, WritesFileNamesInTheFormOfRfc2231AndKeepsContentIdsApart) {
  CSmtpMessage message;
  message.AddAttachmentData("Grüße.txt", "x");
  const std::string& text = message.parts[0].partText.str();
  // The Content-Type keeps the encoded word that older readers look for.
  EXPECT_NE(text.find("\tname=\"=?utf-8?B?R3LDvMOfZS50eHQ=?=\"\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\tfilename*=utf-8''Gr%C3%BC%C3%9Fe.txt\r\n"), std::string::npos) << text;

  message.AddAttachmentData("same.pdf", "1");
  message.AddAttachmentData("same.pdf", "2");
  EXPECT_NE(message.parts[1].partText.str().find("Content-ID: <same.pdf>\r\n"), std::string::npos);
  EXPECT_NE(message.parts[2].partText.str().find("Content-ID: <2.same.pdf>\r\n"), std::string::npos);
}

TEST(Parts, TakesTypeAndNameFromParametersAfterTheName) {
  struct Case {
    std::string given;
    std::string type;
    std::string name;
  };
  for (const Case& c : std::vector<Case>{
           {"data.bin?x=1;content-type=text/csv;name=\"list.csv\"", "text/csv", "list.csv"},
           {"data.txt;name=other.txt", "text/plain", "data.txt"},
           {"data.txt;x=1;content-type=", "text/plain", "data.txt"},
           // A separator without a parameter after it is part of the name.
           {"Q1; Q2 report.txt", "text/plain", "Q1; Q2 report.txt"},
       }) {
    CSmtpMessage message;
    message.AddAttachmentData(c.given, "x");
    EXPECT_TRUE(
        message.parts[0].partText.str().starts_with("Content-Type: " + c.type + ";\r\n\tname=\"" + c.name + "\""))
        << message.parts[0].partText.str();
    EXPECT_EQ(message.parts[0].fileName, c.given);
  }
}

TEST(Parts, CutsLongNamesBetweenCharactersAndEncodesThem) {
  CSmtpMessage message;
  message.AddAttachmentData(std::string(300, 'n'), "x");
  // An ASCII name stays as it is in the Content-Type line; the file name goes in pieces of RFC 2231.
  EXPECT_NE(message.parts[0].partText.str().find("\tname=\"" + std::string(230, 'n') + "\"\r\n"), std::string::npos);
  EXPECT_EQ(message.parts[0].partText.str().find(std::string(231, 'n')), std::string::npos);
  EXPECT_NE(message.parts[0].partText.str().find("filename*0*=utf-8''" + std::string(60, 'n') + ";\r\n\tfilename*1*="),
            std::string::npos);

  // 229 ASCII bytes and then a two-byte letter: the letter does not fit and is left out whole.
  message.HeaderEncoding = 0;
  message.AddAttachmentData(std::string(229, 'a') + "é.txt", "x");
  EXPECT_NE(message.parts[1].partText.str().find("name=\"" + std::string(229, 'a') + "\"\r\n"), std::string::npos);
}

TEST(Parts, KeepsLineBreaksOfNamesAndTypesInsideTheirLines) {
  CSmtpMessage message;
  message.HeaderEncoding = 0;
  message.AddAttachmentData("a\r\nBcc: x@example.com\r\n\r\n.txt", "x", {}, "text/plain\r\nX-Evil: 1");
  const std::string& text = message.parts[0].partText.str();
  const std::string head = text.substr(0, text.find("\r\n\r\n"));
  EXPECT_EQ(head,
            "Content-Type: text/plain X-Evil: 1;\r\n\tname=\"a Bcc: x@example.com .txt\"\r\n"
            "Content-Transfer-Encoding: base64\r\n"
            "Content-Disposition: attachment;\r\n\tfilename=\"a Bcc: x@example.com .txt\"");

  message.AddAttachmentData("say \"hi\\\".txt", "x");
  EXPECT_NE(message.parts[1].partText.str().find("name=\"say \\\"hi\\\\\\\".txt\""), std::string::npos);
}

TEST(Parts, WritesInlinePartsWithAContentId) {
  CSmtpMessage message;
  message.hostName = "pc";
  const std::string id = message.AddInlineData("logo.png", "PNG");
  EXPECT_TRUE(id.ends_with("@pc")) << id;
  EXPECT_EQ(message.parts[0].contentId, id);
  EXPECT_EQ(message.parts[0].partText.str(),
            "Content-Type: image/png;\r\n\tname=\"logo.png\"\r\n"
            "Content-Transfer-Encoding: base64\r\n"
            "Content-ID: <"
                + id + ">\r\nContent-Disposition: inline\r\n\r\nUE5H\r\n\r\n");
}

class PartFiles : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(CreateDirectoryW(MultiByteToWString(folder_, CP_UTF8).c_str(), nullptr)); }
  void TearDown() override {
    for (const std::string& name : created_)
      DeleteFileW(MultiByteToWString(folder_ + name, CP_UTF8).c_str());
    RemoveDirectoryW(MultiByteToWString(folder_, CP_UTF8).c_str());
  }

  std::string Create(const std::string& name, std::string_view bytes) {
    CFileHandle file;
    EXPECT_TRUE(file.Open(folder_ + name, GENERIC_WRITE, 0, CREATE_ALWAYS));
    EXPECT_TRUE(file.WriteAll(bytes));
    created_.push_back(name);
    return folder_ + name;
  }

  const std::string folder_ = testing::TempDir() + "parts-" + NewGuidString() + "\\";
  std::vector<std::string> created_;
};

TEST_F(PartFiles, AttachesFilesAndFolders) {
  const std::string bytes = Bytes(100'000);
  const std::string path = Create("Grüße.bin", bytes);
  CSmtpMessage message;
  EXPECT_TRUE(message.AddAttachment(path + "?ignored;content-type=x/y", "Grüße.bin"));
  const std::string& text = message.parts.at(0).partText.str();
  EXPECT_NE(text.find(Base64Lines(bytes) + "\r\n\r\n"), std::string::npos);
  // A path whose name only begins with "http" is a file.
  const std::string httpNamed = Create("httpfile.txt", "local");
  EXPECT_TRUE(message.AddAttachment(httpNamed, "httpfile.txt"));
  EXPECT_TRUE(message.parts.at(1).partText.str().ends_with("bG9jYWw=\r\n\r\n"));

  const std::string id = message.AddInlineFile(Create("a&b.gif", "GIF"), "a.gif");
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(message.AddInlineFile(folder_ + "a&amp;b.gif", "b.gif").empty(), false);

  CSmtpMessage other;
  EXPECT_EQ(other.AddAttachmentFolder(MultiByteToWString(folder_, CP_UTF8)), 3u);
  EXPECT_EQ(other.AddAttachmentFolder(MultiByteToWString(folder_ + "missing", CP_UTF8)), 0u);
  EXPECT_EQ(other.AddAttachmentFolder(L""), 0u);
}

TEST_F(PartFiles, AFileIsEncodedAsItIsReadIntoTheSamePartAsItsBytesGive) {
  // Sizes about the pieces in which a file is read and encoded, and about the lines of base64.
  constexpr size_t kPiece = 57 * 4096;
  for (const size_t size :
       {size_t{0}, size_t{1}, size_t{56}, size_t{57}, size_t{58}, kPiece - 1, kPiece, kPiece + 1, 2 * kPiece + 40}) {
    const std::string bytes = Bytes(size);
    const std::string name = FormatString("file-%zu.pdf", size);
    CSmtpMessage fromFile;
    CSmtpMessage fromBytes;
    ASSERT_TRUE(fromFile.AddAttachment(Create(name, bytes), name)) << fromFile.lastError;
    ASSERT_TRUE(fromBytes.AddAttachmentData(name, bytes));
    const CAttachment& read = fromFile.parts.at(0);
    EXPECT_EQ(read.partText.str(), fromBytes.parts.at(0).partText.str()) << size;
    EXPECT_EQ(read.base64Tail, fromBytes.parts.at(0).base64Tail) << size;
    // What the tail claims: the base64 lines and the empty line after them, all of them after the header block.
    EXPECT_EQ(read.partText.str().substr(read.partText.str().size() - read.base64Tail),
              Base64Encode(bytes, LineWrap::Mime()) + "\r\n\r\n")
        << size;
    EXPECT_EQ(read.partText.str().find("\r\n\r\n") + 4, read.partText.str().size() - read.base64Tail) << size;
  }
  // A part that is not base64 whatever its bytes are is read whole, since only its bytes can tell.
  CSmtpMessage plain;
  plain.AttachmentEncoding = 0;
  ASSERT_TRUE(plain.AddAttachment(Create("plain.txt", "line one\r\n"), "plain.txt"));
  EXPECT_TRUE(plain.parts.at(0).partText.str().ends_with("\r\n\r\nline one\r\n\r\n"));
  EXPECT_EQ(plain.parts.at(0).base64Tail, 0u);
}

TEST_F(PartFiles, ReportsAFileThatCannotBeRead) {
  CSmtpMessage message;
  EXPECT_FALSE(message.AddAttachment(folder_ + "missing.txt", "missing.txt"));
  EXPECT_NE(message.lastError.find("NativeErrorCode: 2 [AddAttachment]"), std::string::npos) << message.lastError;
  message.lastError.clear();
  EXPECT_EQ(message.AddInlineFile(folder_ + "missing.gif", "missing.gif"), "");
  EXPECT_NE(message.lastError.find("NativeErrorCode: 2 [AddAttachment]"), std::string::npos) << message.lastError;

  // A file that another holds without sharing cannot be read whole.
  const std::string path = Create("locked.txt", "abc");
  CFileHandle locker;
  ASSERT_TRUE(locker.Open(path, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING));
  EXPECT_FALSE(message.AddAttachment(path, "locked.txt"));
  EXPECT_NE(message.lastError.find("NativeErrorCode: 32 [AddAttachment]"), std::string::npos) << message.lastError;
  EXPECT_TRUE(message.parts.empty());
}

TEST(ContentTypes, FindsTheTypeByTheLastExtension) {
  struct Case {
    std::string name;
    std::string type;
  };
  for (const Case& c : std::vector<Case>{
           {".ics", "text/calendar"},
           {".EML", "message/rfc822"},
           {".mht", "message/rfc822"},
           {".nws", "message/rfc822"},
           {".jfif", "image/pjpeg"},
           {".pnz", "image/png"},
           {".dib", "image/bmp"},
           {".zip", "application/x-zip-compressed"},
           {".p7c", "application/pkcs7-mime"},
           {".p7s", "application/pkcs7-signature"},
           {".js", "application/javascript"},
           {".avi", "video/avi"},
           {".woff", "font/x-woff"},
           {".vcf", "text/x-vcard"},
           {".vcs", "text/plain"},
           {".ivf", "video/x-ivf"},
           {".csv", "application/octet-stream"},
           {".xtp", "application/octet-stream"},
           {".xml", "text/xml"},
           {".html", "text/html"},
       }) {
    EXPECT_EQ(BuiltInContentType(c.name), c.type) << c.name;
  }
  EXPECT_EQ(BuiltInContentType(".config"), "");
  EXPECT_EQ(BuiltInContentType(".dll.config"), "text/xml");

  EXPECT_EQ(GetContentTypeByFileName("archive.tar.ZIP"), "application/x-zip-compressed");
  EXPECT_EQ(GetContentTypeByFileName("app.exe.config"), "application/octet-stream");
  EXPECT_EQ(GetContentTypeByFileName("README"), "application/octet-stream");
  EXPECT_EQ(GetContentTypeByFileName(""), "application/octet-stream");
  EXPECT_EQ(GetContentTypeByFileName("x.unknown-extension"), "application/octet-stream");
  EXPECT_EQ(GetContentTypeByFileName("a.PDF"), "application/pdf");
}

}  // namespace
