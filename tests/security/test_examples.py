"""The S/MIME and DKIM examples, run by cscript as a user would run them."""

import json

import dkim
import pytest

from security.keys import openssl
from support.smtp_server import parse_message
from support.wine import ROOT, cscript

EXAMPLES = ROOT / "examples"
pytestmark = pytest.mark.xdist_group("key-containers")


def test_the_smime_example_signs_and_encrypts(keys, tmp_path):
    output = cscript(EXAMPLES / "smime.js", keys / "leaf.pfx", "secret", keys / "bob.pem", tmp_path / "sealed.eml")
    assert output.startswith("saved ") and "Ann Signer" in output, output
    assert parse_message((tmp_path / "sealed.eml").read_bytes()).get_content_type() == "application/pkcs7-mime"
    (tmp_path / "inner.eml").write_bytes(openssl("cms", "-decrypt", "-in", tmp_path / "sealed.eml", "-recip",
                                                 keys / "bob.pem", "-inkey", keys / "bob.key"))
    text = openssl("cms", "-verify", "-in", tmp_path / "inner.eml", "-CAfile", keys / "root.pem", "-purpose", "any")
    assert b"Only Bob can read this" in text


def test_the_dkim_example_signs_and_prints_the_record(keys, tmp_path):
    output = cscript(EXAMPLES / "dkim.js", "example.com", "mail", keys / "rsa2048.pem", tmp_path / "signed.eml",
                     tmp_path / "dkim.json").strip()
    name, kind, record = output.split(" ", 2)
    assert (name, kind) == ("mail._domainkey.example.com", "TXT"), output
    content = (tmp_path / "signed.eml").read_bytes()
    assert dkim.verify(content, dnsfunc=lambda query, timeout=5: record.strip('"').encode())
    assert json.loads((tmp_path / "dkim.json").read_text())["Selector"] == "mail"
