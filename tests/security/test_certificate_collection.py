"""CertificateCollection: the list, and enveloped data that OpenSSL decrypts for each recipient."""

import re

import pytest

from support.com_host import NOTHING

from security.keys import cms_print, openssl

# The platform may give every PFX import the same key container, so imports in parallel processes would meet there.
pytestmark = pytest.mark.xdist_group("key-containers")

CONTENT = b"Content-Type: text/plain\r\n\r\nSecret text.\r\n" * 40


def decrypt(keys, tmp_path, enveloped, who):
    (tmp_path / "enveloped.der").write_bytes(enveloped)
    return openssl("cms", "-decrypt", "-binary", "-inform", "DER", "-in", tmp_path / "enveloped.der",
                   "-recip", keys / f"{who}.pem", "-inkey", keys / f"{who}.key",
                   "-provider", "legacy", "-provider", "default")


@pytest.fixture
def recipients(com, keys):
    collection = com.create("CertificateCollection")
    for name in ("leaf", "bob"):
        certificate = com.create("Certificate")
        assert certificate.LoadCertFromFile(keys / f"{name}.pem")
        collection.Add(certificate)
    return collection


@pytest.mark.parametrize(
    "algorithm, cipher",
    [(0, "rc2-cbc"), (1, "rc4"), (2, "des-cbc"), (3, "des-ede3-cbc"), (4, "aes-128-cbc"), (5, "aes-192-cbc"),
     (6, "aes-256-cbc"), (42, "aes-128-cbc")],
)
def test_every_cipher_decrypts_for_both_recipients(recipients, keys, tmp_path, algorithm, cipher):
    enveloped = recipients.EncryptMessage(algorithm, CONTENT)
    assert enveloped, recipients.GetLastError()
    printed = cms_print(enveloped)
    assert f"algorithm: {cipher}" in printed
    assert printed.count("algorithm: rsaEncryption") == 2
    for who in ("leaf", "bob"):
        assert decrypt(keys, tmp_path, enveloped, who) == CONTENT


@pytest.mark.parametrize(
    "algorithm, oaep, transport",
    [(4, 0, "rsaEncryption"), (6, 1, "rsaesOaep sha256"), (6, 2, "rsaesOaep sha384"), (5, 3, "rsaesOaep sha512"),
     (3, 2, "rsaEncryption")],
)
def test_oaep_key_transport_with_sha2_for_aes(recipients, keys, tmp_path, algorithm, oaep, transport):
    enveloped = recipients.EncryptMessageEx(algorithm, oaep, CONTENT)
    assert enveloped, recipients.GetLastError()
    printed = cms_print(enveloped)
    name, *hash_name = transport.split()
    assert printed.count(f"algorithm: {name}") == 2
    if hash_name:
        # The hash and MGF1's hash are named explicitly in each recipient's parameters.
        assert len(re.findall(rf"OBJECT +:{hash_name[0]}\n", printed)) == 4
    for who in ("leaf", "bob"):
        assert decrypt(keys, tmp_path, enveloped, who) == CONTENT


def test_the_list_keeps_its_order(com, keys):
    collection = com.create("CertificateCollection")
    names = {}
    for name in ("leaf", "bob", "root"):
        names[name] = com.create("Certificate")
        names[name].LoadCertFromFile(keys / f"{name}.pem")
    collection.Add(names["leaf"])
    collection.Add(names["bob"])
    collection.Insert(0, names["root"])
    collection.Insert(7, names["root"])
    collection.Insert(-1, names["bob"])
    collection.Add(NOTHING)
    subjects = [collection.Item(i).Subject.split("CN=")[1].split(",")[0] for i in range(collection.Count)]
    assert subjects == ["Pelorin Test Root", "Ann Signer", "Bob Recipient", "Pelorin Test Root"]
    assert collection.Item(-1) is None and collection.Item(4) is None
    collection.RemoveAt(0)
    collection.RemoveAt(9)
    assert collection.Count == 3 and "Ann Signer" in collection.Item(0).Subject
    collection.Clear()
    assert collection.Count == 0


def test_items_without_a_certificate_are_skipped(com, keys):
    collection = com.create("CertificateCollection")
    assert collection.EncryptMessageEx(6, 1, CONTENT) is None
    assert not collection.GetLastError()
    empty = com.create("Certificate")
    collection.Add(empty)
    assert collection.Count == 1 and not collection.HasEncryptCert
    assert collection.EncryptMessage(4, CONTENT) is None and not collection.GetLastError()

    bob = com.create("Certificate")
    bob.LoadCertFromFile(keys / "bob.pem")
    collection.Add(bob)
    assert collection.HasEncryptCert
    assert collection.EncryptMessage(4, 17) is None
    assert collection.GetLastError().rstrip().endswith("NativeErrorCode: 87 [EncryptContent]")
