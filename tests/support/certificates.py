"""Certificates for TLS peers, made with openssl: an authority that the prefix trusts (its root goes into the machine's
"Root" store), one that it does not, and server certificates for localhost and for another name."""

import ssl
import subprocess

from support.wine import BUILD, wine


def openssl(folder, *arguments):
    subprocess.run(["openssl", *arguments], cwd=folder, check=True, capture_output=True)


def make_certificates(folder):
    for authority in ("trusted", "stranger"):
        openssl(folder, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-keyout", f"{authority}.key",
                "-out", f"{authority}.pem", "-subj", f"/CN=Test {authority} authority",
                "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    for name, authority, host in (("localhost", "trusted", "localhost"), ("other", "trusted", "other.test"),
                                  ("untrusted", "stranger", "localhost")):
        (folder / f"{name}.ext").write_text(
            f"subjectAltName=DNS:{host}\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n")
        openssl(folder, "req", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.csr",
                "-subj", f"/CN={host}")
        openssl(folder, "x509", "-req", "-in", f"{name}.csr", "-CA", f"{authority}.pem", "-CAkey", f"{authority}.key",
                "-CAcreateserial", "-days", "2", "-out", f"{name}.pem", "-extfile", f"{name}.ext")
    assert "added" in wine(BUILD / "add_root_certificate.exe", folder / "trusted.pem")


def server_context(folder, name):
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(folder / f"{name}.pem", folder / f"{name}.key")
    return context
