"""Signatures by a key that a key storage provider holds, made by the road of a certificate's CNG key and judged by
OpenSSL."""

import base64

import pytest

from security.keys import openssl
from support.wine import BUILD, wine


def pem_public_key(der):
    lines = [base64.b64encode(der)[i:i + 64].decode() for i in range(0, len(base64.b64encode(der)), 64)]
    return "-----BEGIN PUBLIC KEY-----\n" + "\n".join(lines) + "\n-----END PUBLIC KEY-----\n"


def openssl_verifies(tmp_path, signature, message, padding):
    (tmp_path / "checked.txt").write_bytes(message)
    options = ["-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:32"] if padding == "pss" else []
    done = openssl("dgst", "-sha256", "-verify", tmp_path / "signed.pem", *options, "-signature", signature,
                   tmp_path / "checked.txt", check=False)
    return done.strip() == b"Verified OK"


@pytest.mark.parametrize("padding", ["pkcs1", "pss"])
def test_a_fresh_cng_key_signs_both_paddings(tmp_path, padding):
    message = b"From: ann@example.com\r\nSubject: Signed where the key is\r\n\r\nBody\r\n"
    (tmp_path / "message.txt").write_bytes(message)
    wine(BUILD / "security_tool.exe", "cng-sign", tmp_path / "message.txt", tmp_path / "signed", "-")
    (tmp_path / "signed.pem").write_text(pem_public_key((tmp_path / "signed.pub").read_bytes()))
    signature = tmp_path / f"signed.{padding}"
    assert len(signature.read_bytes()) == 256
    assert openssl_verifies(tmp_path, signature, message, padding)
    assert not openssl_verifies(tmp_path, signature, message + b"!", padding)
    other = "pss" if padding == "pkcs1" else "pkcs1"
    assert not openssl_verifies(tmp_path, signature, message, other)
