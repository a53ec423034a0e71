"""RSA key texts through the registered DLL: keys of every size sign as OpenSSL, dkimpy and OpenDKIM expect, and a
damaged key fails the call, never the host."""

import base64
import os
import subprocess

import dkim
import pytest

from security.keys import KEYS, opendkim_verdict, openssl
from security.test_dkim import public_key_record

pytestmark = pytest.mark.xdist_group("key-containers")

# Sizes that are not a multiple of 16 bits give primes of an odd number of bytes.
SIZES = [1024, 1032, 2048, 2056, 3080, 4096]
NULL_TEXT = ""
UNSIGNED = "Failed to prepare DKIM signature: -2146885622"


@pytest.fixture(scope="session")
def sized_keys(keys):
    folder = KEYS / "sizes"
    folder.mkdir(exist_ok=True)
    for size in SIZES:
        path = folder / f"rsa{size}.pem"
        if not path.exists():
            # Each worker makes its own and the last to finish wins, so that none reads half a file.
            made = folder / f"rsa{size}.pem.{os.getpid()}"
            subprocess.run(["openssl", "genrsa", "-traditional", "-out", made, str(size)], check=True,
                           capture_output=True)
            os.replace(made, path)
    return folder


def der_elements(der):
    """The elements of a DER content, each as (tag, content)."""
    elements = []
    while der:
        tag, length, header = der[0], der[1], 2
        if length & 0x80:
            count = length & 0x7F
            length, header = int.from_bytes(der[2:2 + count], "big"), 2 + count
        elements.append((tag, der[header:header + length]))
        der = der[header + length:]
    return elements


def der_length(length):
    if length < 0x80:
        return bytes([length])
    raw = length.to_bytes((length.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(raw)]) + raw


def der(tag, content):
    return bytes([tag]) + der_length(len(content)) + content


def unsigned(number):
    """The content of a positive INTEGER."""
    return number.to_bytes(number.bit_length() // 8 + 1, "big")


def pem(der_bytes, label="RSA PRIVATE KEY"):
    body = base64.b64encode(der_bytes).decode()
    lines = [body[i:i + 64] for i in range(0, len(body), 64)]
    return f"-----BEGIN {label}-----\n" + "\n".join(lines) + f"\n-----END {label}-----\n"


def integers_of(key_text):
    """The nine INTEGER contents of a PKCS #1 private key text."""
    body = "".join(line for line in key_text.splitlines() if not line.startswith("-----"))
    (tag, content), = der_elements(base64.b64decode(body))
    return [value for _, value in der_elements(content)]


def key_of(integers):
    return pem(der(0x30, b"".join(der(0x02, value) for value in integers)))


def changed(integers, index, value):
    return key_of(integers[:index] + [value] + integers[index + 1:])


def damaged_keys(text):
    """Each a key text that OpenSSL refuses or that signs with garbage, and what is wrong with it."""
    parts = integers_of(text)
    numbers = [int.from_bytes(value, "big") for value in parts]
    n, e, d, p, q = numbers[1:6]
    names = ["version", "modulus", "publicExponent", "privateExponent", "prime1", "prime2", "exponent1", "exponent2",
             "coefficient"]
    cases = {}
    # One changed base64 character: the modulus's leading zero becomes 1, so that it has 257 significant bytes.
    body = text.split("\n")
    first = body[1]
    cases["changed base64 character"] = "\n".join([body[0], first[:15] + "B" + first[16:]] + body[2:])
    for index in range(1, 9):
        value = parts[index].lstrip(b"\0")
        # Negative: the sign bit set without the zero in front.
        cases[f"{names[index]} negative"] = changed(parts, index, bytes([value[0] | 0x80]) + value[1:])
        # The INTEGER claims one byte more than it has; the outer length stays true.
        longer = b"".join(bytes([0x02]) + der_length(len(v) + (i == index)) + v for i, v in enumerate(parts))
        cases[f"{names[index]} length"] = pem(der(0x30, longer))
        cases[f"{names[index]} empty"] = changed(parts, index, b"")
    cases["version 1"] = changed(parts, 0, b"\x01")
    cases["zero modulus"] = changed(parts, 1, b"\0")
    cases["zero public exponent"] = changed(parts, 2, b"\0")
    cases["zero private exponent"] = changed(parts, 3, b"\0")
    cases["public exponent wider than 32 bits"] = changed(parts, 2, unsigned((1 << 40) + 1))
    cases["private exponent wider than the modulus"] = changed(parts, 3, unsigned(d + (n << 8)))
    cases["prime of the modulus's size"] = changed(parts, 4, unsigned(p * q))
    cases["changed prime"] = changed(parts, 4, unsigned(p + 2))
    cases["primes that disagree with the modulus"] = changed(parts, 5, unsigned(q - 2))
    cases["changed private exponent"] = changed(parts, 3, unsigned(d ^ (1 << 100)))
    cases["changed exponent1"] = changed(parts, 6, unsigned(numbers[6] ^ (1 << 60)))
    cases["changed exponent2"] = changed(parts, 7, unsigned(numbers[7] ^ (1 << 60)))
    cases["changed coefficient"] = changed(parts, 8, unsigned(numbers[8] ^ (1 << 60)))
    cases["public exponent of another key"] = changed(parts, 2, unsigned(e + 2))
    cases["missing coefficient"] = key_of(parts[:8])
    good = text.split("\n")
    cases["stray character in the base64"] = "\n".join([good[0], good[1][:20] + "*" + good[1][20:]] + good[2:])
    cases["padding in the middle"] = "\n".join([good[0], good[1][:20] + "=" + good[1][21:]] + good[2:])
    cases["base64 cut by one character"] = "\n".join([good[0], good[1][:-1]] + good[2:])
    bare = "".join(good[1:-2])
    cases["bare base64 with a stray character"] = bare[:100] + "." + bare[101:]
    return cases


def dkim_config(com, key_text):
    return com.create("DkimConfig", Domain="example.com", Selector="mail", PrivateKey=key_text,
                      HeadersToSign="from,to,subject")


def dkim_signed(com, key_text, tmp_path):
    mail = com.create("Mail", FromAddr="ann@example.com", Subject="Sizes", BodyText="Hello\r\n",
                      LogFileName=tmp_path / "mail.log")
    mail.AddRecipient("Bob", "bob@example.net", 0)
    mail.DkimSignerConfig = dkim_config(com, key_text)
    content = mail.GetEmailContent().encode("latin-1")
    log = (tmp_path / "mail.log").read_text() if (tmp_path / "mail.log").exists() else ""
    return content, log


def test_the_damaged_key_table_is_refused_by_openssl(keys):
    for name, text in damaged_keys((keys / "rsa2048.pem").read_text()).items():
        # OpenSSL checks the magnitude of a negative INTEGER; a negative number is no part of a key all the same.
        if name.endswith(" negative"):
            continue
        checked = subprocess.run(["openssl", "rsa", "-check", "-noout"], input=text.encode(), capture_output=True)
        assert b"RSA key ok" not in checked.stdout, name


@pytest.mark.parametrize("size", SIZES)
def test_keys_of_every_size_sign_as_openssl_and_dkimpy_expect(com, sized_keys, tmp_path, size):
    key = sized_keys / f"rsa{size}.pem"
    parser = com.create("SimpleJsonParser")
    message = "eyJhbGciOiJSUzI1NiJ9.eyJpc3MiOiJjbGllbnQifQ"
    signature = parser.SignRs256WithPrivateKey(key.read_text(), message)
    (tmp_path / "message").write_text(message)
    (tmp_path / "signature").write_bytes(base64.urlsafe_b64decode(signature + "=" * (-len(signature) % 4)))
    (tmp_path / "public.pem").write_bytes(openssl("rsa", "-in", key, "-pubout"))
    assert b"Verified OK" in openssl("dgst", "-sha256", "-verify", tmp_path / "public.pem", "-signature",
                                     tmp_path / "signature", tmp_path / "message")

    content, log = dkim_signed(com, key.read_text(), tmp_path)
    assert log == ""
    assert content.startswith(b"DKIM-Signature: ")
    public_key = dkim_config(com, key.read_text()).PublicKey
    assert public_key == base64.b64encode(openssl("rsa", "-in", key, "-pubout", "-outform", "DER")).decode()
    assert dkim.verify(content, dnsfunc=lambda name, timeout=5: public_key_record(public_key))
    assert opendkim_verdict(content, "mail._domainkey.example.com", public_key_record(public_key), tmp_path) == "Success"


def test_damaged_keys_fail_the_call_and_never_sign(com, keys, tmp_path):
    parser = com.create("SimpleJsonParser")
    for name, text in damaged_keys((keys / "rsa2048.pem").read_text()).items():
        assert parser.SignRs256WithPrivateKey(text, "x.y") == NULL_TEXT, name
        (tmp_path / "mail.log").unlink(missing_ok=True)
        content, log = dkim_signed(com, text, tmp_path)
        assert not content.startswith(b"DKIM-Signature"), name
        assert log.startswith(UNSIGNED), name
