"""The keys and certificates that make_keys.sh leaves beside the build, and OpenSSL as the judge of what is made."""

import subprocess
from pathlib import Path

from support.dns_server import DnsServer
from support.wine import BUILD

KEYS = BUILD / "security_keys"


def make_keys():
    subprocess.run([Path(__file__).with_name("make_keys.sh"), KEYS], check=True)
    return KEYS


def openssl(*arguments, input=None, check=True):
    """Runs openssl with the legacy ciphers available too, and returns what it wrote to stdout."""
    done = subprocess.run(["openssl", *map(str, arguments)], input=input, capture_output=True, timeout=60)
    if check:
        assert done.returncode == 0, done.stderr.decode(errors="replace")
    return done.stdout


def cms_print(der):
    return openssl("cms", "-cmsout", "-print", "-inform", "DER", input=der).decode()


def opendkim_complaint(message, name, record, folder):
    """What OpenDKIM says of the message's signature, empty when it verifies. Its library asks the system's resolver,
    so it runs in a mount namespace of its own whose resolver file names a local DNS server with the key record."""
    with DnsServer({}, {name: record}) as dns:
        resolver = folder / "resolv.conf"
        resolver.write_text(f"nameserver {dns.address}\noptions edns0 attempts:1\n")
        done = subprocess.run(
            ["unshare", "-rm", "sh", "-c", 'mount --bind "$1" /etc/resolv.conf && exec opendkim-testmsg', "sh",
             resolver], input=message, capture_output=True, timeout=60)
    return (done.stdout + done.stderr).decode(errors="replace") + ("" if done.returncode == 0 else f" ({done.returncode})")
