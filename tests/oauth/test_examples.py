"""The examples, run by cscript as a user would run them."""

import base64
import json
import os
import subprocess
import urllib.request

import pytest

from oauth.authorization_server import USER, AuthorizationServer
from oauth.test_simple_json import verify_rs256
from support.waiting import PATIENCE, wait_until
from support.wine import ROOT, WINE, cscript, windows_path

EXAMPLES = ROOT / "examples"


def claims_of(assertion):
    payload = assertion.split(".")[1]
    return json.loads(base64.urlsafe_b64decode(payload + "=" * (-len(payload) % 4)))


@pytest.mark.parametrize("key", ["rsa2048.pem", "leaf.pfx"])
@pytest.mark.xdist_group("key-containers")
def test_the_client_assertion_example_makes_a_jwt_that_openssl_verifies(keys, tmp_path, key):
    token_url = "https://login.example/tenant/oauth2/v2.0/token"
    output = cscript(EXAMPLES / "jwt_client_assertion.js", "client-7", token_url, keys / key, "secret").strip()
    assert "error" not in output
    signing_input, signature = output.rsplit(".", 1)
    if key.endswith(".pfx"):
        (tmp_path / "public.pem").write_bytes(subprocess.check_output(
            ["openssl", "x509", "-in", keys / "leaf.pem", "-pubkey", "-noout"]))
    else:
        (tmp_path / "public.pem").write_bytes((keys / "rsa2048.pub.pem").read_bytes())
    verify_rs256(tmp_path, tmp_path / "public.pem", signing_input, signature)
    claims = claims_of(output)
    assert (claims["aud"], claims["iss"], claims["sub"], claims["exp"] - claims["iat"]) == (
        token_url, "client-7", "client-7", 600)
    assert len(claims["jti"]) == 43


@pytest.mark.xdist_group("browser")
def test_the_sign_in_example_signs_in_through_the_browser_and_keeps_the_tokens(stand_in_browser, record, tmp_path):
    with AuthorizationServer() as server:
        command = [WINE, "cscript", "//nologo", windows_path(EXAMPLES / "oauth_sign_in.js"),
                   server.url + "/authorize", server.url + "/token", "client-1", "openid email",
                   windows_path(tmp_path / "tokens.txt")]
        script = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                  env=os.environ | {"PELORIN_BROWSER_LOG": windows_path(record.path)})
        try:
            # The registered browser only records what it was asked to open; the test then browses there.
            opened = wait_until(lambda: [line for line in record.lines() if line.startswith("started <")])
            sign_in = opened[0][len("started <"):-1]
            with urllib.request.urlopen(sign_in, timeout=PATIENCE) as page:
                assert "You are signed in." in page.read().decode()
            output = script.communicate(timeout=PATIENCE)[0].decode().strip()
        finally:
            script.kill()
    assert output.startswith(f"Signed in as {USER}; the access token lasts 3599 seconds"), output
    lines = (tmp_path / "tokens.txt").read_text().splitlines()
    assert lines[0] == USER and lines[3] == "3599" and len(lines) == 5
