"""DKIM signatures of message texts, as the message builder makes them, judged by dkimpy."""

import base64
import json

import dkim
import pytest

from security.keys import KEYS, openssl
from support.wine import BUILD, wine, windows_path

pytestmark = pytest.mark.xdist_group("key-containers")

MESSAGES = {
    "plain": b"From: Ann <ann@example.com>\r\nTo: bob@example.net\r\nSubject: Hello\r\n"
    b"Date: Tue, 29 Dec 2026 10:00:00 +0000\r\nMessage-ID: <1@example.com>\r\nMIME-Version: 1.0\r\n"
    b"Content-Type: text/plain; charset=utf-8\r\n\r\nHello  Bob, \r\nsee you\tsoon.\r\n\r\n\r\n",
    "folded": b"From: ann@example.com\r\nTo: bob@example.net\r\nSubject:  A long subject  \r\n   that goes on \r\n"
    b"\tand on \r\nContent-Type: text/plain;\r\n\tcharset=us-ascii\r\n\r\nBody without a final line end",
    "repeated": b"To: first@example.net\r\nFrom: ann@example.com\r\nTo: second@example.net\r\nCc: a@example.org\r\n"
    b"Cc: b@example.org\r\nSubject: Two of each\r\n\r\nBody\r\n",
    "empty body": b"From: ann@example.com\r\nTo: bob@example.net\r\nSubject: Nothing inside\r\n\r\n",
    "empty subject": b"From: ann@example.com\r\nTo: bob@example.net\r\nSubject:\r\nCc: \r\n\r\nText\n",
    "lone line feeds": b"From: ann@example.com\nTo: bob@example.net\nSubject: Unix\n\nOne\nTwo  \n\n",
}


def public_key_record(der_base64):
    return b"v=DKIM1; k=rsa; p=" + der_base64.encode()


def key_of(keys, name):
    return base64.b64encode(openssl("rsa", "-in", keys / name, "-pubout", "-outform", "DER")).decode()


def sign(tmp_path, message, kind, settings):
    (tmp_path / "message.eml").write_bytes(message)
    argument = tmp_path / ("settings.json" if kind == "json" else "settings.dk")
    argument.write_bytes(settings)
    wine(BUILD / "security_tool.exe", tmp_path / "message.eml", tmp_path / "signed.eml", kind, argument)
    return ((tmp_path / "signed.eml").read_bytes(), (tmp_path / "signed.eml.log").read_bytes().decode(),
            (tmp_path / "signed.eml.key").read_text())


def verify(signed, record):
    """Judges the message as it goes over the wire, where every line ends in CRLF."""
    on_the_wire = signed.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
    return dkim.verify(on_the_wire, dnsfunc=lambda name, timeout=5: record)


def settings_json(keys, canon=0, hash_algorithm=1, header_only=False, headers="", domain="example.com"):
    return json.dumps({"CanonAlgorithm": canon, "Domain": domain, "IsSignPartOfMessage": header_only,
                       "PrivateKey": (keys / "rsa2048.pem").read_text(), "RsaHashAlgorithm": hash_algorithm,
                       "Selector": "mail", "SignedHeaders": headers.replace(",", ":")}).encode()


@pytest.mark.parametrize("name", MESSAGES)
@pytest.mark.parametrize("canon, tag", [(0, b"c=relaxed/relaxed"), (1, b"c=simple/simple")])
@pytest.mark.parametrize("hash_algorithm, tag_a, hash_length", [(1, b"a=rsa-sha256", 44), (0, b"a=rsa-sha1", 28)])
def test_config_signatures_verify(keys, tmp_path, name, canon, tag, hash_algorithm, tag_a, hash_length):
    headers = "from,to,cc,subject,content-type,date,message-id,mime-version"
    signed, log, _ = sign(tmp_path, MESSAGES[name], "json", settings_json(keys, canon, hash_algorithm, headers=headers))
    assert log == ""
    header = signed.split(b"\r\n\r\n" if b"\r\n\r\n" in signed else b"\n\n")[0]
    assert tag in header and tag_a in header
    body_hash = header.split(b"bh=")[1].split(b";")[0]
    assert len(body_hash) == hash_length
    assert all(len(line) <= 78 for line in signed.split(b"\r\n")[:8])
    assert verify(signed, public_key_record(key_of(keys, "rsa2048.pem")))


def test_repeated_headers_are_listed_in_message_order(keys, tmp_path):
    signed, _, _ = sign(tmp_path, MESSAGES["repeated"], "json", settings_json(keys, headers="to,from,cc"))
    assert b"h=to:from:to:cc:cc;" in signed.replace(b"\r\n    ", b"")


@pytest.mark.parametrize("canon", [0, 1])
def test_header_only_signatures_say_l0_and_verify_whatever_the_body(keys, tmp_path, canon):
    signed, _, _ = sign(tmp_path, MESSAGES["plain"], "json", settings_json(keys, canon, header_only=True))
    assert b" l=0;" in signed
    assert b"bh=47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=;" in signed
    record = public_key_record(key_of(keys, "rsa2048.pem"))
    assert verify(signed, record)
    assert verify(signed.replace(b"see you", b"not you"), record)
    assert not verify(signed.replace(b"Subject: Hello", b"Subject: Hullo"), record)


def test_a_changed_body_fails_verification(keys, tmp_path):
    signed, _, _ = sign(tmp_path, MESSAGES["plain"], "json", settings_json(keys))
    assert not verify(signed.replace(b"see you", b"not you"), public_key_record(key_of(keys, "rsa2048.pem")))


@pytest.mark.parametrize(
    "settings, logged",
    [
        (lambda keys: b"{}", "Failed to prepare DKIM signature: -2146885622"),
        (lambda keys: settings_json(keys).replace(b"END", b"BAD")[:900], "Failed to prepare DKIM signature: -2146885622"),
        (lambda keys: settings_json(keys, domain="example.com\r\nBcc: eve@example.org"), "Failed to prepare DKIM"),
    ],
)
def test_failures_are_logged_and_leave_the_message_unsigned(keys, tmp_path, settings, logged):
    signed, log, _ = sign(tmp_path, MESSAGES["plain"], "json", settings(keys))
    assert signed == MESSAGES["plain"]
    assert log.startswith(logged)


def dk_file(**values):
    return "".join(f"{key}: {value}\r\n" for key, value in values.items()).encode()


@pytest.mark.parametrize("method, tag", [("Simple", b"c=simple/simple"), ("relaxed", b"c=relaxed/relaxed")])
def test_dk_file_with_a_pfx_signs_and_gives_the_public_key(keys, tmp_path, method, tag):
    settings = b"\xef\xbb\xbf" + dk_file(dk_s="pfx", dk_d="example.com", PFXPath=windows_path(keys / "leaf.pfx"),
                                         PFXPassword="secret", method=method, SignedHeader="from,to,subject", RSAType=1)
    signed, log, public_key = sign(tmp_path, MESSAGES["folded"], "dk", settings)
    assert log == "" and tag in signed and b"a=rsa-sha256" in signed
    assert public_key == key_of(keys, "leaf.key")
    assert verify(signed, public_key_record(public_key))


def test_dk_file_with_a_store_key_and_without_selector_or_domain(keys, tmp_path):
    wine(BUILD / "security_tool.exe", "install", keys / "bob.pfx", "secret", "-")
    try:
        settings = dk_file(CertStore="user", CertStoreName="MY", CertSubjectName="Bob Recipient", RSAType=0)
        signed, log, public_key = sign(tmp_path, MESSAGES["plain"], "dk", settings)
    finally:
        wine(BUILD / "security_tool.exe", "uninstall", "Bob Recipient", "-", "-")
    assert log == ""
    assert public_key == key_of(keys, "bob.key")
    # Without s= and d= the tag list follows the algorithms at once.
    assert signed.startswith(b"DKIM-Signature: v=1; a=rsa-sha1; c=relaxed/relaxed;\r\n  h=")


@pytest.mark.parametrize(
    "settings, logged",
    [
        (lambda keys: None, "Failed to read DK file "),
        (lambda keys: dk_file(PFXPath=windows_path(keys / "leaf.pfx"), PFXPassword="wrong"),
         f"Failed to load DKIM Certificate: {windows_path(KEYS / 'leaf.pfx')}\r\n"),
        (lambda keys: dk_file(CertStoreName="MY", CertSubjectName="Nobody at all"),
         "Failed to load DKIM Certificate: MY/Nobody at all\r\n"),
    ],
)
def test_dk_file_failures_are_logged(keys, tmp_path, settings, logged):
    (tmp_path / "message.eml").write_bytes(MESSAGES["plain"])
    content = settings(keys)
    path = tmp_path / "settings.dk"
    if content is not None:
        path.write_bytes(content)
    wine(BUILD / "security_tool.exe", tmp_path / "message.eml", tmp_path / "signed.eml", "dk", path)
    assert (tmp_path / "signed.eml").read_bytes() == MESSAGES["plain"]
    assert (tmp_path / "signed.eml.log").read_bytes().decode().startswith(logged)
