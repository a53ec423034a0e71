#include "security/dkim_canonical.h"

#include <gtest/gtest.h>

#include "com/object.h"
#include "foundation/base64.h"
#include "security/dkim_config.h"
#include "security/dkim_signer.h"

namespace {

TEST(DkimCanonical, RelaxedHeadersAreUnfoldedAndCollapsedSimpleOnesKept) {
  const std::string block =
      "Subject:  Two  words \r\n   and more\r\nX-Other: skipped\r\nFROM: Ann <ann@example.com> \r\n"
      "Keywords: :-) \r\n";
  const auto relaxed = DkimCanonicalizeHeaders(block, true, "Subject, From,keywords");
  EXPECT_EQ(relaxed.canonical, "subject:Two words and more\r\nfrom:Ann <ann@example.com>\r\nkeywords::-)\r\n");
  EXPECT_EQ(relaxed.tagList, "h=subject:from:keywords");

  // Simple changes nothing, not even the blanks at the end of the last field.
  const auto simple = DkimCanonicalizeHeaders(block, false, "subject,keywords");
  EXPECT_EQ(simple.canonical, "Subject:  Two  words \r\n   and more\r\nKeywords: :-) \r\n");
}

TEST(DkimCanonical, RepeatedFieldsAreCoveredFromTheBottomUp) {
  const std::string block = "To: one\r\nFrom: ann\r\nTo: two\r\nTo: three\r\n";
  const auto headers = DkimCanonicalizeHeaders(block, true, "to,from,to");
  EXPECT_EQ(headers.tagList, "h=to:from:to:to");
  EXPECT_EQ(headers.canonical, "to:three\r\nfrom:ann\r\nto:two\r\nto:one\r\n");
}

TEST(DkimCanonical, AnEmptyListSelectsTheDefaultNames) {
  const std::string block = "References: <a@b>\r\nIn-Reply-To: <a@b>\r\nX-Mailer: x\r\nSender: s@example.com\r\n";
  for (const std::optional<std::string_view> names :
       {std::optional<std::string_view>(), std::optional<std::string_view>(" ")}) {
    EXPECT_EQ(DkimCanonicalizeHeaders(block, true, names).tagList, "h=references:in-reply-to:sender");
  }
}

// RFC 6376, sections 3.4.3 and 3.4.4, and the digests of "" and of one CRLF.
TEST(DkimCanonical, BodyHashes) {
  const std::string crlfSha256 = "frcCV1k9oG9oKj3dpUqdJg1PxRT2RSN/XKdLCPjaYaY=";
  const struct {
    std::string_view body;
    bool relaxed;
    std::string_view sameAs;
  } cases[] = {
      {"", true, ""},
      {"\r\n\r\n", true, ""},
      {" \t\r\n", true, ""},
      {"", false, "\r\n"},
      {"\r\n\r\n\r\n", false, "\r\n"},
      {"a  b \r\n\r\n\r\n\r\n", true, "a b\r\n"},
      {"a  b \r\n\r\n\r\n\r\n", false, "a  b \r\n"},
      {"no line end", true, "no line end\r\n"},
      {"one\ntwo\rthree\n\n", false, "one\r\ntwo\r\nthree\r\n"},
  };
  for (const auto& c : cases) {
    const std::string message = "H: v\r\n\r\n" + std::string(c.body);
    const std::string reference = "H: v\r\n\r\n" + std::string(c.sameAs);
    const std::string hash = DkimBodyHash(message, 8, c.relaxed, CALG_SHA_256);
    // The reference is already canonical, so simple canonicalization gives it back unchanged.
    EXPECT_EQ(hash,
              c.sameAs.empty() ? DkimEmptyBodyHash(CALG_SHA_256) : DkimBodyHash(reference, 8, false, CALG_SHA_256))
        << c.body;
  }
  EXPECT_EQ(DkimBodyHash("H: v\r\n\r\n", 8, false, CALG_SHA_256), crlfSha256);
  EXPECT_EQ(DkimBodyHash("H: v\r\n\r\n", 8, true, CALG_SHA1), "2jmj7l5rSw0yVb/vlWAYkK/YBwk=");
}

TEST(DkimCanonical, TagListFoldsBeforeANameAndSignatureInLinesOf72) {
  const std::string shortList = "  h=from:to:subject:date:message-id:content-type:mime-version:cc:x";
  EXPECT_EQ(FoldTagList(shortList), shortList);
  const std::string longList = "  h=sender:from:to:cc:subject:date:message-id:content-type:mime-version:references";
  const std::string folded = FoldTagList(longList);
  EXPECT_EQ(folded, "  h=sender:from:to:cc:subject:date:message-id:content-type:mime-version\r\n    :references");

  const std::string signature = "  b=" + std::string(344, 'A');
  const std::string lines = FoldSignatureValue(signature);
  std::vector<size_t> lengths;
  for (size_t start = 0;;) {
    const size_t end = lines.find("\r\n", start);
    lengths.push_back((end == std::string::npos ? lines.size() : end) - start);
    if (end == std::string::npos) break;
    start = end + 2;
  }
  EXPECT_EQ(lengths, (std::vector<size_t>{76, 76, 76, 76, 60}));
}

TEST(DkimConfig, OnlyVariantTrueCountsAsTrue) {
  const auto config = MakeObject<CDkimConfig>();
  VARIANT_BOOL value = VARIANT_TRUE;
  ASSERT_EQ(config->put_IsSignHeaderOnly(1), S_OK);
  ASSERT_EQ(config->get_IsSignHeaderOnly(&value), S_OK);
  EXPECT_EQ(value, VARIANT_FALSE);
  ASSERT_EQ(config->put_IsSignHeaderOnly(VARIANT_TRUE), S_OK);
  ASSERT_EQ(config->get_IsSignHeaderOnly(&value), S_OK);
  EXPECT_EQ(value, VARIANT_TRUE);
}

TEST(DkimConfig, TravelsToAQueueAsOneHeaderLine) {
  EXPECT_EQ(GetDkimJsonHeader(nullptr), "");
  const auto config = MakeObject<CDkimConfig>();
  const Bstr key(std::wstring(5000, L'k'));
  config->put_PrivateKey(key.Get());
  const std::string line = GetDkimJsonHeader(config.Get());
  ASSERT_TRUE(line.starts_with("X-Dkim-Json: ") && line.ends_with("\r\n"));
  EXPECT_EQ(line.find_first_of("\r\n"), line.size() - 2);
  DkimSettings settings;
  settings.PrivateKey = std::string(5000, 'k');
  EXPECT_EQ(Base64Decode(line.substr(13, line.size() - 15)), settings.ToJson());
}

}  // namespace
