// The results that are NULL rather than empty, which only an early-bound client can tell apart.

#include <gtest/gtest.h>

#include "support/client.h"

namespace {

// Owns a BSTR result; `Null` tells NULL from empty.
struct Result {
  BSTR text = nullptr;
  // SysFreeString accepts NULL, so a result that stayed NULL needs no check here.
  ~Result() { SysFreeString(text); }
  bool Null() const { return text == nullptr; }
};

// The temporary lives until the end of the full expression, so `Text(L"").Get()` stays valid for
// the whole call it is passed to, and no longer.
Bstr Text(std::wstring_view text) { return Bstr(text); }

class NullResults : public testing::Test {
 protected:
  // Declared before the parser: members are destroyed in reverse order, so the parser is released
  // while the thread is still in its apartment.
  Apartment apartment_;
  ComPtr<ISimpleJsonParser> parser_ = Create<ISimpleJsonParser>(CLSID_SimpleJsonParser);
};

TEST_F(NullResults, Base64UrlOfNothingIsNullAndOfAnEmptyTextEmpty) {
  Result encodedNull, encodedEmpty, decodedEmpty, decodedJunk, decoded;
  ASSERT_EQ(parser_->JwtBase64UrlEncode(nullptr, &encodedNull.text), S_OK);
  ASSERT_EQ(parser_->JwtBase64UrlEncode(Text(L"").Get(), &encodedEmpty.text), S_OK);
  ASSERT_EQ(parser_->JwtBase64UrlDecode(Text(L"").Get(), &decodedEmpty.text), S_OK);
  ASSERT_EQ(parser_->JwtBase64UrlDecode(Text(L"!!").Get(), &decodedJunk.text), S_OK);
  // "YQ" is base64url without padding: Y is 24 and Q is 16, the bits 011000 010000. The first
  // eight, 01100001, are "a", and the last four are dropped.
  ASSERT_EQ(parser_->JwtBase64UrlDecode(Text(L"YQ").Get(), &decoded.text), S_OK);
  EXPECT_TRUE(encodedNull.Null());
  EXPECT_FALSE(encodedEmpty.Null());
  EXPECT_TRUE(decodedEmpty.Null());
  EXPECT_TRUE(decodedJunk.Null());
  EXPECT_EQ(BstrView(decoded.text), L"a");
}

TEST_F(NullResults, AFailedSignatureIsNull) {
  Result noKey, noPayload, noCertificate;
  ASSERT_EQ(parser_->SignRs256WithPrivateKey(Text(L"not a key").Get(), Text(L"a.b").Get(), &noKey.text), S_OK);
  ASSERT_EQ(parser_->SignRs256WithPrivateKey(Text(L"").Get(), nullptr, &noPayload.text), S_OK);
  ASSERT_EQ(parser_->SignRs256(nullptr, Text(L"a.b").Get(), &noCertificate.text), S_OK);
  EXPECT_TRUE(noKey.Null());
  EXPECT_TRUE(noPayload.Null());
  EXPECT_TRUE(noCertificate.Null());
}

TEST_F(NullResults, AnArrayGivesNullOutsideItsItemsAndNoArrayForNothing) {
  ComPtr<ISimpleJsonArray> array;
  // Two items, so index 2 is the first one past the end and -1 the one before the start. An item
  // comes back as JSON text, which is why the empty string at index 0 is two quote characters and
  // not an empty BSTR.
  ASSERT_EQ(parser_->ParseArray(Text(L"[\"\", 2]").Get(), array.Put()), S_OK);
  Result empty, outside, before;
  ASSERT_EQ(array->Item(0, &empty.text), S_OK);
  ASSERT_EQ(array->Item(2, &outside.text), S_OK);
  ASSERT_EQ(array->Item(-1, &before.text), S_OK);
  EXPECT_EQ(BstrView(empty.text), L"\"\"");
  EXPECT_TRUE(outside.Null());
  EXPECT_TRUE(before.Null());
}

TEST_F(NullResults, TheBrowserObjectKeepsNoErrorText) {
  const ComPtr<IBrowserUi> browser = Create<IBrowserUi>(CLSID_BrowserUi);
  Result error;
  ASSERT_EQ(browser->GetLastError(&error.text), S_OK);
  EXPECT_TRUE(error.Null());
}

// A missing place for the result is an error of the call itself, unlike the cases above, where
// S_OK comes with a NULL text.
TEST_F(NullResults, NullResultPointersAreRefused) {
  EXPECT_EQ(parser_->JwtBase64UrlEncode(nullptr, nullptr), E_POINTER);
  EXPECT_EQ(parser_->ParseArray(nullptr, nullptr), E_POINTER);
  const ComPtr<IHttpListener> listener = Create<IHttpListener>(CLSID_HttpListener);
  EXPECT_EQ(listener->GetRequestUrl(0, nullptr), E_POINTER);
}

}  // namespace
