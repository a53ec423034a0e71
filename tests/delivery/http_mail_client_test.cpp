// The HTTP mail client's parts that need no service: the URLs it builds from the settings, the way a large message
// is taken apart for Microsoft Graph, and the settings check of the queue hand-off.
#include <gtest/gtest.h>

#include "delivery/http/http_mail_client.h"

TEST(HttpMailClient, UrlsFollowTheServerAddressAndTheSchemeRule) {
  const struct {
    uint32_t protocol;
    const char* server;
    uint32_t connectType;
    const char* user;
    const char* alias;
    const char* url;
  } cases[] = {
      {1, "mail.example.com", 0, "", "", "http://mail.example.com/ews/exchange.asmx"},
      {1, "mail.example.com", 2, "", "", "https://mail.example.com/ews/exchange.asmx"},
      {1, "HTTPS://Mail.Example.com/EWS/Exchange.asmx", 0, "", "", "HTTPS://Mail.Example.com/EWS/Exchange.asmx"},
      // A host whose name merely begins with the letters of a scheme still gets one.
      {1, "httpmail.example.com", 0, "", "", "http://httpmail.example.com/ews/exchange.asmx"},
      {2, "https://h.example/exchange/", 0, "ann", "DOM\\bob", "https://h.example/exchange/bob"},
      {2, "h.example", 1, "DOM\\ann", "", "https://h.example/exchange/ann"},
      {2, "https://h.example/box", 0, "../x?y", "", "https://h.example/box..%2Fx%3Fy"},
      {3, "", 0, "ann", "", "https://gmail.googleapis.com/upload/gmail/v1/users/me/messages/send?uploadType=media"},
      {3, "127.0.0.1:8080", 0, "ann", "",
       "http://127.0.0.1:8080/upload/gmail/v1/users/me/messages/send?uploadType=media"},
      {4, "", 0, "ann@example.com", "", "https://graph.microsoft.com/v1.0/users/ann@example.com/sendMail"},
      {4, "", 0, "a b/c#d%e", "", "https://graph.microsoft.com/v1.0/users/a%20b%2Fc%23d%25e/sendMail"},
      {4, "https://proxy.example/graph/send", 0, "ann", "", "https://proxy.example/graph/send"},
  };
  for (const auto& c : cases) {
    CSmtp session;
    session.Protocol = c.protocol;
    session.ServerAddr = c.server;
    session.ConnectType = c.connectType;
    session.UserName = c.user;
    session.Alias = c.alias;
    CHttpMailClient client(session);
    EXPECT_EQ(client.GetDefaultUrl(), c.url) << c.server << " " << c.user;
  }
  CSmtp session;
  session.UserName = "ann@example.com";
  EXPECT_EQ(CHttpMailClient(session).GetGraphUserUrl(), "https://graph.microsoft.com/v1.0/users/ann@example.com/");
}

namespace {

const std::string kHeaders = "From: ann@example.com\r\nSubject: Big\r\nMIME-Version: 1.0\r\n";

std::string Mixed(const std::string& parts) {
  return kHeaders + "Content-Type: multipart/mixed; boundary=\"m\"\r\n\r\n" + parts + "--m--\r\n";
}

const std::string kAlternative =
    "--m\r\nContent-Type: multipart/alternative; boundary=\"a\"\r\n\r\n"
    "--a\r\nContent-Type: text/plain\r\n\r\nHi\r\n--a--\r\n\r\n";

}  // namespace

TEST(MimeParts, TheBodyBecomesTheDraftAndEveryOtherPartIsAttached) {
  CMimeParts parts;
  parts.Parse(
      Mixed(kAlternative
            + "--m\r\nContent-Type: image/png\r\nContent-Id: <pic@x>\r\nContent-Transfer-Encoding: base64\r\n\r\n"
              "iVBO\r\n"
              // Neither in the body nor marked as an attachment: still part of the message.
              "--m\r\nContent-Type: text/calendar; charset=utf-8\r\n\r\nBEGIN:VCALENDAR\r\n"
              "--m\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"r.pdf\"\r\n\r\n"
              "%PDF\r\n"));
  EXPECT_EQ(parts.bodyMime,
            kHeaders +
                "Content-Type: multipart/alternative; boundary=\"a\"\r\n\r\n"
                "--a\r\nContent-Type: text/plain\r\n\r\nHi\r\n--a--\r\n");
  ASSERT_EQ(parts.attachments.size(), 3u);
  EXPECT_EQ(parts.attachments[0].contentId, "pic@x");
  EXPECT_TRUE(parts.attachments[0].isInline);
  EXPECT_EQ(parts.attachments[0].bytes, "\x89PN");
  EXPECT_EQ(parts.attachments[1].fileName, "unnamed.txt");
  EXPECT_EQ(parts.attachments[1].bytes, "BEGIN:VCALENDAR");
  EXPECT_EQ(parts.attachments[2].fileName, "r.pdf");
  EXPECT_FALSE(parts.attachments[2].isInline);
}

TEST(MimeParts, ASinglePartIsAllBodyAndALeadingAttachmentLeavesOnlyTheHeaders) {
  CMimeParts single;
  single.Parse(kHeaders + "Content-Type: text/plain\r\n\r\nHi\r\n");
  EXPECT_EQ(single.bodyMime, kHeaders + "Content-Type: text/plain\r\n\r\nHi\r\n");
  EXPECT_TRUE(single.attachments.empty());

  CMimeParts leading;
  leading.Parse(
      Mixed("--m\r\nContent-Type: application/zip\r\nContent-Disposition: attachment; filename=z.zip\r\n\r\n"
            "PK\r\n"));
  EXPECT_EQ(leading.bodyMime, kHeaders.substr(0, kHeaders.size() - 2) + "\r\n");
  ASSERT_EQ(leading.attachments.size(), 1u);
  EXPECT_EQ(leading.attachments[0].fileName, "z.zip");
}

TEST(HttpMailClient, TheHandOffNeedsTheSettingsOfTheChosenService) {
  const struct {
    uint32_t protocol;
    const char* server;
    const char* user;
    const char* password;
    const char* error;
  } cases[] = {
      {0, "", "", "", ""},
      {1, "", "ann", "pw", "Server address for Exchange Web Service or Web Dav is required!"},
      {1, "ews", "ann", "", "UserName and Password for Exchange Web Service is required!"},
      {3, "g", "", "pw", "UserName and Password for GmailApi is required!"},
      {4, "g", "ann", "", "UserName and Password for MsGraph is required!"},
      {2, "dav", "", "", "UserName for Exchange WebDAV is required!"},
      {2, "dav", "ann", "", ""},
  };
  for (const auto& c : cases) {
    CSmtp session;
    session.Protocol = c.protocol;
    session.ServerAddr = c.server;
    session.UserName = c.user;
    session.Password = c.password;
    EXPECT_EQ(session.ValidateHttpApiSettings(), *c.error == '\0') << c.protocol << c.server;
    if (*c.error) {
      EXPECT_EQ(session.ErrorText(), c.error);
    }
  }
}
