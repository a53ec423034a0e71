"""Certificate: loading, properties, errors and detached signatures that OpenSSL verifies."""

import base64
import hashlib
import re

import pytest

from security.keys import cms_print, openssl
from support.com_host import ComError
from support.wine import BUILD, wine

# The platform may give every PFX import the same key container, so imports in parallel processes would meet there.
pytestmark = pytest.mark.xdist_group("key-containers")

CONTENT = b"Content-Type: text/plain\r\n\r\nSigned text.\r\n"


def verify(keys, tmp_path, signature, content=CONTENT):
    (tmp_path / "signature.der").write_bytes(signature)
    (tmp_path / "content.bin").write_bytes(content)
    openssl("cms", "-verify", "-binary", "-inform", "DER", "-in", tmp_path / "signature.der",
            "-content", tmp_path / "content.bin", "-CAfile", keys / "root.pem", "-purpose", "any",
            "-out", tmp_path / "verified.bin")
    assert (tmp_path / "verified.bin").read_bytes() == content


def certificate_names(printed):
    """The common names of the certificates that the SignedData carries, in their order."""
    names = [line.split("CN=")[1].split(",")[0].split("/")[0] for line in printed.splitlines() if "subject:" in line]
    return names


@pytest.mark.parametrize("hash_algorithm, digest_name", [(0, "sha1"), (1, "sha256"), (2, "sha384"), (3, "sha512"),
                                                         (4, "md5"), (9, "sha256")])
def test_pkcs1_signatures_carry_the_chain_and_verify(signer, keys, tmp_path, hash_algorithm, digest_name):
    signature = signer.SignMessageEx(CONTENT, hash_algorithm, 0)
    assert signature, signer.GetLastError()
    verify(keys, tmp_path, signature)
    printed = cms_print(signature)
    assert f"algorithm: {digest_name}" in printed
    assert "eContent: <ABSENT>" in printed  # detached
    assert {"Ann Signer", "Pelorin Test Intermediate"} <= set(certificate_names(printed))
    assert "signingTime" in printed


@pytest.mark.parametrize("hash_algorithm, digest_name", [(1, "sha256"), (2, "sha384"), (3, "sha512")])
def test_pss_signatures_carry_their_parameters_and_verify(signer, keys, tmp_path, hash_algorithm, digest_name):
    signature = signer.SignMessageEx(CONTENT, hash_algorithm, 1)
    assert signature, signer.GetLastError()
    verify(keys, tmp_path, signature)
    printed = cms_print(signature)
    assert "rsassaPss" in printed
    assert certificate_names(printed)[0] == "Ann Signer"
    assert len(re.findall(rf"OBJECT +:{digest_name}\n", printed)) == 2  # the hash and MGF1's hash


def test_sign_message_is_pkcs1(signer, keys, tmp_path):
    signature = signer.SignMessage(CONTENT, 1)
    verify(keys, tmp_path, signature)
    assert "rsassaPss" not in cms_print(signature)


def test_properties_of_a_loaded_certificate(com, keys):
    certificate = com.create("Certificate")
    der = (keys / "leaf.der").read_bytes()
    assert certificate.LoadCert(der)
    assert certificate.HasCertificate
    assert not certificate.HasPrivateKey
    assert certificate.SerialNumber == "012a"
    assert "CN=Ann Signer" in certificate.Subject
    assert "CN=Pelorin Test Intermediate" in certificate.Issuer.replace('"', "")
    thumbprint = hashlib.sha1(der).digest()
    assert certificate.Thumbprint == thumbprint.hex()
    assert certificate.Base64Thumbprint == base64.urlsafe_b64encode(thumbprint).decode().rstrip("=")
    assert len(certificate.Base64Thumbprint) == 27
    public_key = openssl("x509", "-inform", "DER", "-pubkey", "-noout", input=der).decode()
    assert certificate.PublicKey == "".join(public_key.splitlines()[1:-1])
    assert round(certificate.NotAfter - certificate.NotBefore, 6) == 3650

    certificate.Unload()
    assert not certificate.HasCertificate
    assert certificate.NotAfter == 2.0
    assert not certificate.Subject


def test_a_certificate_file_loads(com, keys):
    certificate = com.create("Certificate")
    assert certificate.LoadCertFromFile(keys / "bob.pem"), certificate.GetLastError()
    assert "CN=Bob Recipient" in certificate.Subject


def test_pfx_with_an_empty_password_opens_with_none_too(com, keys):
    certificate = com.create("Certificate")
    content = (keys / "empty.pfx").read_bytes()
    assert certificate.LoadPFX(content, "", 0), certificate.GetLastError()
    assert certificate.LoadPFX(content, None, 0), certificate.GetLastError()
    assert certificate.HasPrivateKey


@pytest.mark.parametrize(
    "load, code, tag",
    [
        (lambda c, k: c.LoadPFX((k / "nokey.pfx").read_bytes(), "secret", 0), -0x7FF6DFFC, "[CertFindCertificateInStore]"),
        (lambda c, k: c.LoadPFX((k / "truncated.pfx").read_bytes(), "secret", 0), None, ""),
        (lambda c, k: c.LoadPFX((k / "leaf.pfx").read_bytes(), "wrong", 0), None, ""),
        (lambda c, k: c.LoadPFX("not bytes but text", "secret", 0), None, ""),
        (lambda c, k: c.LoadPFX(7, "secret", 0), 87, "[PFXContent]"),
        (lambda c, k: c.LoadPFXFromFile(None, "secret", 0), 87, "[PFXFile]"),
        (lambda c, k: c.LoadPFXFromFile(k / "missing.pfx", "secret", 0), 2, ""),
        (lambda c, k: c.LoadCert((k / "leaf.der").read_bytes()[:200]), None, ""),
        (lambda c, k: c.LoadCert(7), 87, "[CERTContent]"),
        (lambda c, k: c.LoadCertFromFile(None), 87, "[CERTFile]"),
        (lambda c, k: c.LoadCertFromFile(k / "missing.pem"), 2, "[CERTFile]"),
        (lambda c, k: c.LoadCertFromFile(k / "message.txt"), None, ""),
        (lambda c, k: c.FindSubject("nobody at all", 0x10000, "MY"), None, ""),
    ],
)
def test_damaged_or_missing_input_fails_with_its_error(signer, keys, load, code, tag):
    assert load(signer, keys) is False
    assert not signer.HasCertificate  # Every load begins by unloading.
    error = signer.GetLastError()
    assert f"NativeErrorCode: {code if code is not None else ''}" in error
    assert error.endswith(f"{tag}\r\n".lstrip())


def test_a_find_without_key_or_store_name_changes_nothing(signer):
    assert signer.FindSubject(None, 0x10000, "MY") is False
    assert signer.GetLastError().endswith("NativeErrorCode: 87 [FindKey]\r\n")
    assert signer.FindSubject("x", 0x10000, None) is False
    assert signer.GetLastError().endswith("NativeErrorCode: 87 [StoreName]\r\n")
    assert signer.HasPrivateKey


def test_signing_needs_a_certificate_a_key_and_bytes(com, signer, keys):
    certificate = com.create("Certificate")
    assert certificate.SignMessageEx(CONTENT, 1, 0) is None
    assert certificate.GetLastError().rstrip().endswith("NativeErrorCode: 87 [SignMessageEx]")
    certificate.LoadCert((keys / "leaf.der").read_bytes())
    assert certificate.SignMessageEx(CONTENT, 1, 0) is None
    assert certificate.GetLastError().rstrip().endswith("NativeErrorCode: 87 [PrivateKey]")
    assert signer.SignMessageEx(12, 1, 0) is None
    assert signer.GetLastError().rstrip().endswith("NativeErrorCode: 87 [SignContent]")


def test_without_the_external_signer_its_lookup_fails(signer):
    assert signer.SignMessageEx(CONTENT, 1, 2) is None
    assert signer.GetLastError().rstrip().endswith("[CmsWrapper::LookupBcWrapper]")


@pytest.fixture
def dated_certificates(keys):
    """Three certificates of one name in the user's MY store, put there in the order 02, 03, 01."""
    for day in ("02", "03", "01"):
        wine(BUILD / "security_tool.exe", "install", keys / f"dated{day}.pfx", "secret", "-")
    yield
    wine(BUILD / "security_tool.exe", "uninstall", "Pelorin Dated", "-", "-")


def test_find_certificates_gives_the_newest_first(com, signer, dated_certificates):
    found = signer.FindCertificates("pelorin dated", 0x10000, "MY")
    assert [found.Item(i).Subject.split("CN=")[1] for i in range(found.Count)] == [
        "Pelorin Dated 03", "Pelorin Dated 02", "Pelorin Dated 01"]
    assert found.Item(0).HasPrivateKey
    assert not signer.HasCertificate  # It unloaded its own certificate to search.

    assert signer.FindSubject("Pelorin Dated 02", 0x10000, "MY")
    assert signer.SerialNumber and "Pelorin Dated 02" in signer.Subject

    assert signer.FindCertificates("nobody at all", 0x10000, "MY") is None
    assert signer.GetLastError().endswith("[FindCertificates]\r\n")
    assert signer.FindCertificates("x", 0x10000, "NoSuchStore") is None


@pytest.mark.parametrize("handle", [1, 0x10000, 0x7FFE0000, 0x7FFFFFF8])
def test_a_handle_that_is_no_certificate_context_is_refused(com, keys, handle):
    certificate = com.create("Certificate")
    assert certificate.LoadCertFromFile(keys / "bob.pem"), certificate.GetLastError()
    with pytest.raises(ComError) as refused:
        certificate.Handle = handle
    assert refused.value.code == 0x80070057
    assert certificate.GetLastError().endswith("[put_Handle]\r\n")
    # The certificate held before is still there, and works.
    assert certificate.HasCertificate
    assert "CN=Bob Recipient" in certificate.Subject
