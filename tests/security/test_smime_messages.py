"""Messages that the Mail object builds signed, encrypted and DKIM-signed, judged by OpenSSL and dkimpy."""

import base64
import json

import dkim
import pytest

from security.keys import opendkim_verdict, openssl
from support.com_host import ComError
from support.smtp_server import parse_message

pytestmark = pytest.mark.xdist_group("key-containers")


@pytest.fixture
def message(com):
    mail = com.create("Mail", FromAddr="ann@example.com", Subject="Quarterly figures", BodyText="Line one\r\nLine two")
    mail.AddRecipient("Bob", "bob@example.net", 0)
    mail.AddRecipient("", "hidden@example.org", 2)
    return mail


def built(mail, tmp_path):
    content = mail.GetEmailContent().encode("latin-1")
    (tmp_path / "message.eml").write_bytes(content)
    return content


def load_signer(mail, keys):
    assert mail.SignerCert.LoadPFXFromFile(keys / "leaf.pfx", "secret", 0)


def add_recipient(com, mail, keys, name):
    certificate = com.create("Certificate")
    assert certificate.LoadCertFromFile(keys / f"{name}.pem")
    mail.RecipientsCerts.Add(certificate)


def verify_smime(keys, path):
    return openssl("cms", "-verify", "-in", path, "-CAfile", keys / "root.pem", "-purpose", "any")


def decrypt_smime(keys, path, who):
    return openssl("cms", "-decrypt", "-in", path, "-recip", keys / f"{who}.pem", "-inkey", keys / f"{who}.key")


# RSASSA-PSS is made by CNG, which is not asked for SHA-1 here: some of its versions refuse it.
@pytest.mark.parametrize(
    "hash_algorithm, micalg, pss",
    [(0, "SHA1", 0), (1, "2.16.840.1.101.3.4.2.1", 0), (3, "2.16.840.1.101.3.4.2.3", 0), (7, "SHA1", 0),
     (1, "2.16.840.1.101.3.4.2.1", 1), (2, "2.16.840.1.101.3.4.2.2", 1)],
)
def test_signed_messages_verify(message, keys, tmp_path, hash_algorithm, micalg, pss):
    load_signer(message, keys)
    message.SignatureHashAlgorithm = hash_algorithm
    message.SignatureEncryptionAlgorithm = pss
    parsed = parse_message(built(message, tmp_path))
    assert parsed.get_content_type() == "multipart/signed"
    assert parsed["Content-Type"].params["protocol"] == "application/pkcs7-signature"
    assert parsed["Content-Type"].params["micalg"] == micalg
    body, signature = parsed.iter_parts()
    assert signature.get_filename() == "smime.p7s" and signature.get_content_type() == "application/pkcs7-signature"
    assert b"Line two" in verify_smime(keys, tmp_path / "message.eml")


def test_older_media_types_when_asked(message, keys, tmp_path):
    load_signer(message, keys)
    message.SMIMERFCCompatibility = False
    parsed = parse_message(built(message, tmp_path))
    assert parsed["Content-Type"].params["protocol"] == "application/x-pkcs7-signature"
    assert list(parsed.iter_parts())[1].get_content_type() == "application/x-pkcs7-signature"
    verify_smime(keys, tmp_path / "message.eml")


@pytest.mark.parametrize("algorithm, oaep", [(3, 0), (4, 0), (6, 1), (5, 2)])
def test_encrypted_messages_decrypt_for_each_recipient_without_bcc(com, message, keys, tmp_path, algorithm, oaep):
    add_recipient(com, message, keys, "bob")
    add_recipient(com, message, keys, "leaf")
    message.EncryptionAlgorithm = algorithm
    message.OaepHashAlgorithm = oaep
    parsed = parse_message(built(message, tmp_path))
    assert parsed.get_content_type() == "application/pkcs7-mime"
    assert parsed["Content-Type"].params["smime-type"] == "enveloped-data"
    assert parsed["Subject"] == "Quarterly figures"
    for who in ("bob", "leaf"):
        inner = parse_message(decrypt_smime(keys, tmp_path / "message.eml", who))
        assert inner["Subject"] == "Quarterly figures" and inner["Bcc"] is None
        assert "Line two" in inner.get_content()


def test_signed_then_encrypted(com, message, keys, tmp_path):
    load_signer(message, keys)
    add_recipient(com, message, keys, "bob")
    message.EncryptionAlgorithm = 6
    message.OaepHashAlgorithm = 1
    built(message, tmp_path)
    (tmp_path / "inner.eml").write_bytes(decrypt_smime(keys, tmp_path / "message.eml", "bob"))
    assert parse_message((tmp_path / "inner.eml").read_bytes()).get_content_type() == "multipart/signed"
    assert b"Line two" in verify_smime(keys, tmp_path / "inner.eml")


def test_a_failed_signature_fails_the_build_and_nothing_is_saved(message, keys, tmp_path):
    load_signer(message, keys)
    message.SignatureEncryptionAlgorithm = 2  # through the external component, which is not installed here
    with pytest.raises(ComError) as raised:
        message.GetEmailContent()
    assert "[CmsWrapper::LookupBcWrapper]" in raised.value.description
    assert message.SaveMail(tmp_path / "saved.eml") == 1
    assert not (tmp_path / "saved.eml").exists()
    assert message.GetLastErrDescription().startswith("Failed to generate message content; ")
    assert "[CmsWrapper::LookupBcWrapper]" in message.GetLastErrDescription()
    assert message.SignerCert.GetLastError().endswith("[CmsWrapper::LookupBcWrapper]\r\n")


def test_a_failed_encryption_fails_the_build(com, message, keys, tmp_path):
    add_recipient(com, message, keys, "carol")
    assert message.SaveMail(tmp_path / "saved.eml") == 1
    assert not (tmp_path / "saved.eml").exists()
    assert message.GetLastErrDescription().startswith("Failed to generate message content; ")
    assert message.GetLastErrDescription().rstrip().endswith("[EncryptContent]")


def test_dkim_over_smime_verifies(com, message, keys, tmp_path):
    load_signer(message, keys)
    add_recipient(com, message, keys, "bob")
    config = com.create("DkimConfig", Domain="example.com", Selector="mail",
                        PrivateKey=(keys / "rsa2048.pem").read_text(), HeadersToSign="from,to,subject,date")
    message.DkimSignerConfig = config
    content = built(message, tmp_path)
    assert content.startswith(b"DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed;")
    record = b"v=DKIM1; k=rsa; p=" + base64.b64encode(
        openssl("rsa", "-in", keys / "rsa2048.pem", "-pubout", "-outform", "DER"))
    assert dkim.verify(content, dnsfunc=lambda name, timeout=5: record)
    decrypt_smime(keys, tmp_path / "message.eml", "bob")


@pytest.mark.parametrize("encrypted", [False, True])
def test_messages_arrive_as_their_judges_accept_them(com, smtp, message, keys, tmp_path, encrypted):
    """Signed (and encrypted) on the way out, DKIM on top: what the server receives still verifies and decrypts."""
    load_signer(message, keys)
    if encrypted:
        add_recipient(com, message, keys, "bob")
    message.DkimSignerConfig = com.create(
        "DkimConfig", Domain="example.com", Selector="mail", PrivateKey=(keys / "rsa2048.pem").read_text(),
        HeadersToSign="from,to,subject,date")
    message.ServerAddr = smtp.host
    message.ServerPort = smtp.port
    assert message.SendMail() == 0, message.GetLastErrDescription()

    delivery = smtp.only()
    assert delivery.recipients == ["bob@example.net", "hidden@example.org"]
    assert b"hidden@example.org" not in delivery.content
    record = b"v=DKIM1; k=rsa; p=" + base64.b64encode(
        openssl("rsa", "-in", keys / "rsa2048.pem", "-pubout", "-outform", "DER"))
    assert dkim.verify(delivery.content, dnsfunc=lambda name, timeout=5: record)
    (tmp_path / "received.eml").write_bytes(delivery.content)
    if encrypted:
        (tmp_path / "received.eml").write_bytes(decrypt_smime(keys, tmp_path / "received.eml", "bob"))
    assert b"Line two" in verify_smime(keys, tmp_path / "received.eml")


def test_a_bcc_field_is_never_signed(com, smtp, message, keys, tmp_path):
    """DATA drops the Bcc field, so a signature over it would fail everywhere and tell of it in h=."""
    key = (keys / "rsa2048.pem").read_text()
    message.DkimSignerConfig = com.create("DkimConfig", Domain="example.com", Selector="mail", PrivateKey=key,
                                          HeadersToSign="from,to,bcc,subject")
    saved = built(message, tmp_path)
    assert b"\r\nBcc: " in saved and b"hidden@example.org" in saved
    message.ServerAddr = smtp.host
    message.ServerPort = smtp.port
    assert message.SendMail() == 0, message.GetLastErrDescription()

    content = smtp.only().content
    assert b"hidden@example.org" not in content
    assert b"h=from:to:subject;" in content
    record = b"v=DKIM1; k=rsa; p=" + base64.b64encode(
        openssl("rsa", "-in", keys / "rsa2048.pem", "-pubout", "-outform", "DER"))
    assert dkim.verify(content, dnsfunc=lambda name, timeout=5: record)
    assert dkim.verify(saved, dnsfunc=lambda name, timeout=5: record)
    assert opendkim_verdict(content, "mail._domainkey.example.com", record, tmp_path) == "Success"


def test_dk_file_header_is_withheld_and_signs(com, message, keys, tmp_path):
    dk = tmp_path / "signer.dk"
    dk.write_text(f"dk_s: pfx\r\ndk_d: example.com\r\nPFXPath: {keys / 'leaf.pfx'}\r\nPFXPassword: secret\r\n"
                  .replace(str(keys), "Z:" + str(keys).replace("/", "\\")))
    message.AddHeader("X-DK-File", "Z:" + str(dk).replace("/", "\\"))
    content = built(message, tmp_path)
    assert b"X-DK-File" not in content
    public_key = message.DK_PublicKey
    assert public_key
    assert dkim.verify(content, dnsfunc=lambda name, timeout=5: b"v=DKIM1; k=rsa; p=" + public_key.encode())


def test_failed_dkim_is_logged_and_the_message_goes_unsigned(com, message, tmp_path):
    message.LogFileName = tmp_path / "mail.log"
    message.DkimSignerConfig = com.create("DkimConfig", Domain="example.com", Selector="mail")
    content = built(message, tmp_path)
    assert not content.startswith(b"DKIM-Signature")
    assert (tmp_path / "mail.log").read_bytes().startswith(b"Failed to prepare DKIM signature: ")


# A loaded message keeps its parts as they were read, so a binary part brings its NUL bytes into the signed entity.
LOADED_WITH_NUL = (b"From: ann@example.com\r\nTo: bob@example.net\r\nSubject: Raw\r\nMIME-Version: 1.0\r\n"
                   b"Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nText\r\n"
                   b"--b\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: binary\r\n\r\n"
                   b"before\x00after the NUL\r\n--b--\r\n")


@pytest.mark.parametrize("encrypted", [False, True])
def test_content_with_nul_bytes_is_signed_and_enveloped_whole(com, keys, tmp_path, encrypted):
    mail = com.create("Mail")
    assert mail.LoadMessageChunk(LOADED_WITH_NUL) == 0, mail.GetLastErrDescription()
    load_signer(mail, keys)
    if encrypted:
        add_recipient(com, mail, keys, "bob")
    (tmp_path / "message.eml").write_bytes(bytes(mail.GetEmailChunk()))
    if encrypted:
        (tmp_path / "message.eml").write_bytes(decrypt_smime(keys, tmp_path / "message.eml", "bob"))
    assert b"before\x00after the NUL" in verify_smime(keys, tmp_path / "message.eml")


RAW = (b"From: ann@example.com\r\nTo: bob@example.net\r\nSubject: Given whole\r\nMIME-Version: 1.0\r\n"
       b"Content-Type: text/plain; charset=us-ascii\r\n\r\nThe secret figures.\r\n")


@pytest.mark.parametrize("stage", ["signer", "encryption"])
def test_a_message_given_whole_is_refused_rather_than_sent_unsigned_or_in_clear(com, smtp, message, keys, stage):
    if stage == "signer":
        load_signer(message, keys)
    else:
        add_recipient(com, message, keys, "bob")
    message.raw_Content = RAW.decode()
    message.ServerAddr = smtp.host
    message.ServerPort = smtp.port
    assert message.SendMail() != 0
    assert "raw_Content cannot be signed or encrypted" in message.GetLastErrDescription()
    assert smtp.deliveries == []


def test_a_message_given_whole_is_dkim_signed_as_it_is(com, smtp, message, keys, tmp_path):
    message.DkimSignerConfig = com.create("DkimConfig", Domain="example.com", Selector="mail",
                                          PrivateKey=(keys / "rsa2048.pem").read_text(), HeadersToSign="from,to,subject")
    message.raw_Content = RAW.decode()
    message.ServerAddr = smtp.host
    message.ServerPort = smtp.port
    assert message.SendMail() == 0, message.GetLastErrDescription()
    content = smtp.only().content
    assert b"\r\nDKIM-Signature: " in content and RAW in content
    record = b"v=DKIM1; k=rsa; p=" + base64.b64encode(
        openssl("rsa", "-in", keys / "rsa2048.pem", "-pubout", "-outform", "DER"))
    assert dkim.verify(content, dnsfunc=lambda name, timeout=5: record)
    assert opendkim_verdict(content, "mail._domainkey.example.com", record, tmp_path) == "Success"
