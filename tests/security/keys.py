"""The keys and certificates that make_keys.sh leaves beside the build, and OpenSSL as the judge of what is made."""

import subprocess
from pathlib import Path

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
