"""MX lookup: the session asks a DNS server that these tests start, and its program judges the results."""

import os
import subprocess

from support.dns_server import DnsServer
from support.wine import BUILD

ZONE = {
    "example.test": [(20, "mx20.example.test"), (10, "mx10.example.test"), (30, "mx30.example.test")],
    "same.test": [(5, "b.same.test"), (5, "a.same.test"), (1, "first.same.test")],
    "direct.test": [(10, "localhost")],
    "localhost": [],
}


def test_mx_lookup_against_a_loopback_dns_server():
    with DnsServer(ZONE) as dns:
        done = subprocess.run(
            ["wine", BUILD / "mx_lookup_test.exe"],
            env=os.environ | {"PELORIN_TEST_DNS_SERVER": dns.address},
            stdin=subprocess.DEVNULL,
            capture_output=True,
            timeout=120,
        )
    output = (done.stdout + done.stderr).decode(errors="replace")
    assert done.returncode == 0, output
    assert "[  PASSED  ] 6 tests." in output, output
