// The Mail object as a compiled client sees it, where a script could not pass or see the same values.

#include <gtest/gtest.h>

#include "foundation/safe_array.h"
#include "support/client.h"

namespace {

class MailObject : public testing::Test {
 protected:
  Apartment apartment_;
  ComPtr<IMail> mail_ = Create<IMail>(CLSID_Mail);
};

TEST_F(MailObject, TakesOnlyTrueForTrue) {
  VARIANT_BOOL value = VARIANT_TRUE;
  ASSERT_EQ(mail_->put_ReadReceipt(1), S_OK);
  ASSERT_EQ(mail_->get_ReadReceipt(&value), S_OK);
  EXPECT_EQ(value, VARIANT_FALSE);
  ASSERT_EQ(mail_->put_SMIMERFCCompatibility(VARIANT_TRUE), S_OK);
  ASSERT_EQ(mail_->get_SMIMERFCCompatibility(&value), S_OK);
  EXPECT_EQ(value, VARIANT_TRUE);
}

TEST_F(MailObject, HandsOutTheBuiltTextAsBytes) {
  ASSERT_EQ(mail_->put_raw_Content(Bstr(L"Subject: raw\r\n\r\nbody\r\n").Get()), S_OK);
  Variant chunk;
  ASSERT_EQ(mail_->GetEmailChunk(chunk.Put()), S_OK);
  ASSERT_EQ(chunk.vt, VT_ARRAY | VT_UI1);
  LONG lower = -1;
  ASSERT_EQ(SafeArrayGetLBound(chunk.parray, 1, &lower), S_OK);
  EXPECT_EQ(lower, 0);
  EXPECT_EQ(SafeArrayToBytes(chunk), "Subject: raw\r\n\r\nbody\r\n");

  BSTR null = nullptr;
  EXPECT_EQ(mail_->GetEmailContent(nullptr), E_POINTER);
  LONG result = 0;
  ASSERT_EQ(mail_->AddInline(nullptr, &null), S_OK);
  EXPECT_EQ(null, nullptr);
  ASSERT_EQ(mail_->AddAttachment(nullptr, &result), S_OK);
  EXPECT_EQ(result, 1);
}

TEST_F(MailObject, KeepsTheCertificateObjectsItIsGiven) {
  ComPtr<ICertificate> signer;
  ASSERT_EQ(mail_->get_SignerCert(signer.Put()), S_OK);
  ASSERT_EQ(mail_->put_SignerCert(nullptr), S_OK);
  ComPtr<ICertificate> again;
  ASSERT_EQ(mail_->get_SignerCert(again.Put()), S_OK);
  EXPECT_EQ(again.Get(), signer.Get());
  ComPtr<IDkimConfig> dkim;
  ASSERT_EQ(mail_->get_DkimSignerConfig(dkim.Put()), S_OK);
  EXPECT_FALSE(dkim);
}

// Classic ASP sets the thread's locale from the page's code page; text must read back as it was set all the same.
TEST_F(MailObject, TextReadsBackAsSetUnderAnyThreadLocale) {
  const LCID before = GetThreadLocale();
  ASSERT_TRUE(SetThreadLocale(MAKELCID(0x411, SORT_DEFAULT)));
  const Bstr name(L"Jürgen Müller");
  Bstr displayTo;
  Bstr user;
  const HRESULT set = mail_->put_DisplayTo(name.Get());
  const HRESULT got = mail_->get_DisplayTo(displayTo.Put());
  mail_->put_UserName(name.Get());
  mail_->get_UserName(user.Put());
  SetThreadLocale(before);
  ASSERT_EQ(set, S_OK);
  ASSERT_EQ(got, S_OK);
  EXPECT_EQ(displayTo.View(), name.View());
  EXPECT_EQ(user.View(), name.View());
}

}  // namespace
