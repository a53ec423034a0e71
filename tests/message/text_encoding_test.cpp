/*
 * Checks how CSmtpMessage prepares text for a mail: wrapped lines, encoded bodies, encoded words
 * in headers, address lists, display names, and HTML reduced to text. Tests built on tables
 * compare exact output, while those for long headers decode the words again and require the
 * original text back. There a piece must also survive a trip through UTF-16 by itself, which a
 * character cut in half would not. HeaderEncoding, Charset, codePage and NoWrapBody steer the
 * calls, so they are set beforehand.
 */
#include <gtest/gtest.h>

#include "foundation/base64.h"
#include "foundation/code_page.h"
#include "foundation/text.h"
#include "message/message.h"

namespace {

std::string QDecodeForTest(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '_') {
      out += ' ';
    } else if (text[i] == '=' && i + 2 < text.size() + 1) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

TEST(TextEncoding, WrapsLongLinesAtBlanksOnly) {
  const CSmtpMessage message;
  struct Case {
    std::string text;
    size_t width;
    std::string wrapped;
  };
  // The width counts bytes: three two-byte letters, a blank and two three-byte signs are 6
  // characters but 13 bytes, and break at width 8. The blank stays at the end of its line, so
  // taking the added breaks out gives the text back. "aaaaa bbbb" is 10 bytes long, 11 with such a
  // blank, and does not stay together at width 10.
  for (const Case& c : std::vector<Case>{
           {"aaaaa bbbb ccccc ddddd", 10, "aaaaa \r\nbbbb \r\nccccc \r\nddddd"},
           // A word longer than the width stays whole, and so does an address with its punctuation.
           {std::string(25, 'x'), 10, std::string(25, 'x')},
           {std::string(12, 'x') + " yy", 10, std::string(12, 'x') + " \r\nyy"},
           {"see http://example.com/a-b.c?d=e,f now", 10, "see \r\nhttp://example.com/a-b.c?d=e,f \r\nnow"},
           {"one,two.three", 5, "one,two.three"},
           {"short\r\nline\r\n", 10, "short\r\nline\r\n"},
           {"\xC3\xA9\xC3\xA9\xC3\xA9 \xE2\x82\xAC\xE2\x82\xAC", 8,
            "\xC3\xA9\xC3\xA9\xC3\xA9 \r\n\xE2\x82\xAC\xE2\x82\xAC"},
           // An LF alone ends no line, so it counts towards the width.
           {"abc\ndef ghijk", 5, "abc\ndef \r\nghijk"},
           {"", 10, ""},
       }) {
    EXPECT_EQ(message.WrapLines(c.text, c.width), c.wrapped) << c.text;
  }
}

TEST(TextEncoding, EncodesBodyTextByItsTransferEncoding) {
  CSmtpMessage message;
  const std::string line = std::string(70, 'a') + " " + std::string(29, 'b');
  // The 100-character line breaks at its blank, and encoding 1 turns the control byte 0x7F into a
  // question mark. With "x?y " in front, the 70 letters would end at 74, or 75 with their blank,
  // and they move to a line of their own.
  EXPECT_EQ(message.EncodeBodyText("x\x7Fy " + line, 1),
            "x?y \r\n" + std::string(70, 'a') + " \r\n" + std::string(29, 'b'));
  EXPECT_EQ(message.EncodeBodyText("caf\xC3\xA9", 3), "caf=C3=A9\r\n");
  EXPECT_EQ(message.EncodeBodyText(std::string(60, 'z'), 4),
            Base64Encode(std::string(57, 'z')) + "\r\n" + Base64Encode(std::string(3, 'z')));
  EXPECT_EQ(message.EncodeBodyText(line, 0), std::string(70, 'a') + " \r\n" + std::string(29, 'b'));
  message.NoWrapBody = 1;
  EXPECT_EQ(message.EncodeBodyText(line, 1), line);
  EXPECT_EQ(message.EncodeBodyText(line, 8), line);
}

TEST(TextEncoding, EncodesHeaderTextOnlyWhenItMust) {
  CSmtpMessage message;
  const std::string safe56(56, 's');
  struct Case {
    uint32_t encoding;
    std::string text;
    std::string header;
  };
  // Encoding 1 leaves short text alone unless something in it, such as a quote, a parenthesis or a
  // byte beyond ASCII, calls for a B word; 2 writes Q words, and 0 and 7 keep the text raw. Blanks
  // and line ends at the edges are cut off.
  for (const Case& c : std::vector<Case>{
           {1, " Plain subject: ok? #1, @home! \r\n", "Plain subject: ok? #1, @home!"},
           {1, safe56, safe56},
           {1, "say \"hi\"", "=?utf-8?B?c2F5ICJoaSI=?="},
           {1, "(x)", "=?utf-8?B?KHgp?="},
           {1, "", ""},
           {2, "a b=c", "=?utf-8?Q?a_b=3Dc?="},
           {2, "_?=\t\xC3\xA9", "=?utf-8?Q?=5F=3F=3D=09=C3=A9?="},
           {0, "caf\xC3\xA9", "caf\xC3\xA9"},
           {7, "caf\xC3\xA9", "caf\xC3\xA9"},
           // A line break inside becomes a blank, and one that folds is unfolded.
           {1, "Hi\r\nBcc: x", "Hi Bcc: x"},
           {1, "Gr\xC3\xBC\xC3\x9F\r\nBcc: x", "=?utf-8?B?R3LDvMOfIEJjYzogeA==?="},
           {0, "a\r\n b\nc", "a b c"},
       }) {
    message.HeaderEncoding = c.encoding;
    EXPECT_EQ(message.EncodeHeaderText(c.text), c.header) << c.text;
  }
}

TEST(TextEncoding, KeepsEncodedWordsWithinTheirLength) {
  // Mixed CJK and ASCII, emoji and a long Q text, each a few words long.
  const std::string texts[] = {"日本語のテキスト and ASCII 日本語のテキスト and more 日本語", "😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀",
                               "Grüße aus Köln, Grüße aus Köln, Grüße aus Köln, Grüße aus Köln"};
  for (const uint32_t encoding : {1u, 2u}) {
    for (const std::string& text : texts) {
      CSmtpMessage message;
      message.HeaderEncoding = encoding;
      const std::string header = message.EncodeHeaderText(text);
      std::string decoded;
      for (const std::string_view word : Split(header, '\n')) {
        const std::string_view trimmed = Trimmed(word, kWhitespace);
        // "Reply-To: " and a word keep within the 76 characters of a line that holds one.
        EXPECT_LE(trimmed.size(), 66u) << trimmed;
        ASSERT_TRUE(trimmed.starts_with("=?utf-8?") && trimmed.ends_with("?=")) << trimmed;
        const std::string_view payload = trimmed.substr(10, trimmed.size() - 12);
        // Every word decodes on its own to whole characters.
        const std::string bytes = encoding == 1 ? Base64Decode(payload) : QDecodeForTest(payload);
        EXPECT_FALSE(MultiByteToWString(bytes, CP_UTF8).empty());
        EXPECT_EQ(WStringToMultiByte(MultiByteToWString(bytes, CP_UTF8), CP_UTF8), bytes);
        decoded += bytes;
      }
      EXPECT_EQ(decoded, text);
    }
  }
}

// Decodes "B" words joined by CRLF TAB, and checks that each is short enough.
std::string DecodeBWords(std::string_view words, std::string_view charset = "utf-8") {
  std::string text;
  const std::string prefix = "=?" + std::string(charset) + "?B?";
  size_t position = 0;
  while (position < words.size()) {
    size_t end = words.find("\r\n\t", position);
    if (end == std::string_view::npos) end = words.size();
    const std::string_view word = words.substr(position, end - position);
    EXPECT_TRUE(word.starts_with(prefix) && word.ends_with("?=")) << word;
    text += Base64Decode(word.substr(prefix.size(), word.size() - prefix.size() - 2));
    // A step of 3 passes CR, LF and TAB. The last word has no joiner behind it, so its end is the
    // end of the input and the step ends the loop.
    position = end + 3;
  }
  return text;
}

TEST(TextEncoding, CutsBWordsBetweenCharacters) {
  CSmtpMessage message;
  // One letter more than the 56 that encoding 1 leaves raw in the test of header text above. In
  // base64 the 57 bytes take 76 characters, too many for one word.
  const std::string ascii(57, 'a');
  const std::string asciiWords = message.EncodeHeaderText(ascii);
  EXPECT_EQ(DecodeBWords(asciiWords), ascii);
  for (size_t start = 0, end; start < asciiWords.size(); start = end + 3) {
    end = std::min(asciiWords.find("\r\n\t", start), asciiWords.size());
    EXPECT_LT(end - start, 75u);
  }

  // Two-, three- and four-byte characters: every word must decode to whole characters on its own.
  const std::string mixed = "Grüße aus Köln — 日本語のテキスト 😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀 done";
  const std::string words = message.EncodeHeaderText(mixed);
  EXPECT_EQ(DecodeBWords(words), mixed);
  for (size_t start = 0, end; start < words.size(); start = end + 3) {
    end = std::min(words.find("\r\n\t", start), words.size());
    const std::string piece = DecodeBWords(words.substr(start, end - start));
    EXPECT_EQ(WStringToMultiByte(MultiByteToWString(piece, CP_UTF8), CP_UTF8), piece);
  }

  // Charset is the name written into the words and codePage the number that goes with it, so they
  // change together. The 56 bytes of the text below take 76 characters in base64, so one word
  // cannot hold them even with one byte to a character.
  message.Charset = "windows-1252";
  message.codePage = 1252;
  const std::string latin = "Caf\xE9 cr\xE8me br\xFBl\xE9" + std::string(40, '!');
  EXPECT_EQ(DecodeBWords(message.EncodeHeaderText(latin), "windows-1252"), latin);
}

TEST(TextEncoding, SplitsALongQWordBetweenCharacters) {
  CSmtpMessage message;
  message.HeaderEncoding = 2;
  const std::string subject = "Überschrift mit Umlauten äöü, die länger als ein Wort ist und so weiter und so fort";
  const std::string words = message.EncodeHeaderText(subject);
  std::string decoded;
  for (size_t start = 0, end; start < words.size(); start = end + 3) {
    end = std::min(words.find("\r\n\t", start), words.size());
    const std::string_view word = std::string_view(words).substr(start, end - start);
    EXPECT_LE(word.size(), 75u) << word;
    ASSERT_TRUE(word.starts_with("=?utf-8?Q?") && word.ends_with("?="));
    const std::string_view q = word.substr(10, word.size() - 12);
    std::string piece;
    for (size_t i = 0; i < q.size(); ++i) {
      if (q[i] == '_') {
        piece += ' ';
      } else if (q[i] == '=') {
        piece += static_cast<char>(std::stoi(std::string(q.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        piece += q[i];
      }
    }
    // "ü" is written as =C3=BC, and a word that ended between the two would leave a lone C3, which
    // does not come back from UTF-16 as the same byte.
    EXPECT_EQ(WStringToMultiByte(MultiByteToWString(piece, CP_UTF8), CP_UTF8), piece);
    decoded += piece;
  }
  EXPECT_EQ(decoded, subject);
}

// An underscore in a Q word stands for a blank, and = and ? are part of its syntax, so the text's
// own are written as =5F, =3D and =3F.
TEST(TextEncoding, QEncodesBytes) { EXPECT_EQ(QEncodeText("a b=c?d_e\x01\x7F\xFF~"), "a_b=3Dc=3Fd=5Fe=01=7F=FF~"); }

TEST(TextEncoding, FormatsAnAddressList) {
  // A comma or a semicolon separates addresses, though not the comma inside quotes. Empty entries
  // drop out, and the result is joined by a comma and a blank.
  const CSmtpMessage message;
  EXPECT_EQ(message.FormatAddressList("bob@example.com"), "bob@example.com");
  EXPECT_EQ(message.FormatAddressList("Bob <bob@example.com>"), "\"Bob\" <bob@example.com>");
  EXPECT_EQ(message.FormatAddressList("\"Doe, J\" <jd@example.com>; ann@example.com,"),
            "\"Doe, J\" <jd@example.com>, ann@example.com");
  EXPECT_EQ(message.FormatAddressList("Jörg <j@example.com>"), "=?utf-8?B?SsO2cmc=?= <j@example.com>");
  EXPECT_EQ(message.FormatAddressList(" ; , "), "");
}

TEST(TextEncoding, WritesDisplayNamesAsQuotedStringsOrBareEncodedWords) {
  struct Case {
    uint32_t encoding;
    std::string name;
    std::string phrase;
  };
  // Neighbours that both need encoding, as Jörg and Müller do, share one encoded word with the
  // blank between them, because readers drop white space between two encoded words. In a quoted
  // string, a quote or a backslash gets a backslash in front.
  for (const Case& c : std::vector<Case>{
           {1, " Ann Smith ", "\"Ann Smith\""},
           {1, "Doe, J.", "\"Doe, J.\""},
           {1, "Jörg", "=?utf-8?B?SsO2cmc=?="},
           // Words that need no encoding stand beside the encoded ones in a quoted string.
           {2, "Doe, \"Jörg\"", "\"Doe,\" =?utf-8?Q?=22J=C3=B6rg=22?="},
           {1, "Ann  Jörg Müller x", "\"Ann\"  =?utf-8?B?SsO2cmcgTcO8bGxlcg==?= \"x\""},
           {1, std::string(60, 'a') + " (x)", "\"" + std::string(60, 'a') + " (x)\""},
           {0, "Say \"hi\" \\ Joe", "\"Say \\\"hi\\\" \\\\ Joe\""},
           // A phrase holds ASCII alone (RFC 5322, section 3.2.5), so raw header text encodes any other name.
           {0, "Jörg", "=?utf-8?B?SsO2cmc=?="},
           {1, "Line\r\nbreak", "\"Line break\""},
       }) {
    CSmtpMessage message;
    message.HeaderEncoding = c.encoding;
    EXPECT_EQ(message.DisplayName(c.name), c.phrase) << c.name;
  }
}

TEST(TextEncoding, TurnsHtmlIntoText) {
  struct Case {
    uint32_t mode;
    std::string html;
    std::string text;
  };
  // In mode 0, </p>, <br>, <hr> and </tr> give line breaks and </td> a blank; mode 1 takes the
  // tags out and puts nothing in their place. An unclosed tag swallows the rest of the text.
  for (const Case& c : std::vector<Case>{
           {0, "<p>one</p><br>two", "one\r\n\r\ntwo"},
           {0, "<table><tr><td>a</td><td>b</td></tr></table>", "a b \r\n"},
           // Only the last characters of a tag count: neither "<br/>" nor an opening "<p>" breaks the line.
           {0, "x<hr>y<br/>z<p>w", "x\r\nyzw"},
           {0, "&nbsp;a &amp; b &lt;c&gt; and more text", " a &amp; b <c> and more text"},
           {0, "tail &lt;", "tail &lt;"},
           {1, "<p>one</p><br>two", "onetwo"},
           {0, "unclosed <b", "unclosed "},
       }) {
    CSmtpMessage message;
    message.BodyText = c.html;
    message.BodyFormat = 1;
    message.ConvertHtmlToText(c.mode);
    EXPECT_EQ(message.BodyText, c.text) << c.html;
    // The format still says HTML after the conversion, so a caller that wants to send the result
    // as plain text has to change it.
    EXPECT_EQ(message.BodyFormat, 1u);
  }
}

}  // namespace
