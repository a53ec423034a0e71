#include <gtest/gtest.h>

#include "foundation/base64.h"
#include "foundation/code_page.h"
#include "foundation/file_handle.h"
#include "foundation/format.h"
#include "foundation/guid.h"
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
  EXPECT_EQ(message.parts[0].partText,
            "Content-Type: application/pdf;\r\n\tname=\"report.PDF\"\r\n"
            "Content-Transfer-Encoding: base64\r\n"
            "Content-Disposition: attachment;\r\n\tfilename=\"report.PDF\"\r\n"
            "Content-ID: <report.PDF>\r\n\r\n"
                + Base64Lines(bytes) + "\r\n\r\n");

  message.SpecialFlags |= SpecialFlag::NoPdfContentId | SpecialFlag::UnfoldedPartNames;
  message.AddAttachmentData("a b.pdf", "x");
  EXPECT_EQ(message.parts[1].partText,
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
    const std::string& text = message.parts.at(0).partText;
    EXPECT_EQ(text.substr(0, text.find("\r\n\r\n") + 2), c.head) << c.name;
  }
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
       }) {
    CSmtpMessage message;
    message.AddAttachmentData(c.given, "x");
    EXPECT_TRUE(message.parts[0].partText.starts_with("Content-Type: " + c.type + ";\r\n\tname=\"" + c.name + "\""))
        << message.parts[0].partText;
    EXPECT_EQ(message.parts[0].fileName, c.given);
  }
}

TEST(Parts, CutsLongNamesBetweenCharactersAndEncodesThem) {
  CSmtpMessage message;
  message.AddAttachmentData(std::string(300, 'n'), "x");
  // An ASCII name stays as it is in the Content-Type line; the file name goes in pieces of RFC 2231.
  EXPECT_NE(message.parts[0].partText.find("\tname=\"" + std::string(230, 'n') + "\"\r\n"), std::string::npos);
  EXPECT_EQ(message.parts[0].partText.find(std::string(231, 'n')), std::string::npos);
  EXPECT_NE(message.parts[0].partText.find("filename*0*=utf-8''" + std::string(60, 'n') + ";\r\n\tfilename*1*="),
            std::string::npos);

  // 229 ASCII bytes and then a two-byte letter: the letter does not fit and is left out whole.
  message.HeaderEncoding = 0;
  message.AddAttachmentData(std::string(229, 'a') + "é.txt", "x");
  EXPECT_NE(message.parts[1].partText.find("name=\"" + std::string(229, 'a') + "\"\r\n"), std::string::npos);
}

TEST(Parts, KeepsLineBreaksOfNamesAndTypesInsideTheirLines) {
  CSmtpMessage message;
  message.HeaderEncoding = 0;
  message.AddAttachmentData("a\r\nBcc: x@example.com\r\n\r\n.txt", "x", {}, "text/plain\r\nX-Evil: 1");
  const std::string& text = message.parts[0].partText;
  const std::string head = text.substr(0, text.find("\r\n\r\n"));
  EXPECT_EQ(head,
            "Content-Type: text/plain X-Evil: 1;\r\n\tname=\"a Bcc: x@example.com .txt\"\r\n"
            "Content-Transfer-Encoding: base64\r\n"
            "Content-Disposition: attachment;\r\n\tfilename=\"a Bcc: x@example.com .txt\"");

  message.AddAttachmentData("say \"hi\\\".txt", "x");
  EXPECT_NE(message.parts[1].partText.find("name=\"say \\\"hi\\\\\\\".txt\""), std::string::npos);
}

TEST(Parts, WritesInlinePartsWithAContentId) {
  CSmtpMessage message;
  message.hostName = "pc";
  const std::string id = message.AddInlineData("logo.png", "PNG");
  EXPECT_TRUE(id.ends_with("@pc")) << id;
  EXPECT_EQ(message.parts[0].contentId, id);
  EXPECT_EQ(message.parts[0].partText,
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
  const std::string& text = message.parts.at(0).partText;
  EXPECT_NE(text.find(Base64Lines(bytes) + "\r\n\r\n"), std::string::npos);
  // A path whose name only begins with "http" is a file.
  const std::string httpNamed = Create("httpfile.txt", "local");
  EXPECT_TRUE(message.AddAttachment(httpNamed, "httpfile.txt"));
  EXPECT_TRUE(message.parts.at(1).partText.ends_with("bG9jYWw=\r\n\r\n"));

  const std::string id = message.AddInlineFile(Create("a&b.gif", "GIF"), "a.gif");
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(message.AddInlineFile(folder_ + "a&amp;b.gif", "b.gif").empty(), false);

  CSmtpMessage other;
  EXPECT_EQ(other.AddAttachmentFolder(MultiByteToWString(folder_, CP_UTF8)), 3u);
  EXPECT_EQ(other.AddAttachmentFolder(MultiByteToWString(folder_ + "missing", CP_UTF8)), 0u);
  EXPECT_EQ(other.AddAttachmentFolder(L""), 0u);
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
