"""The whole sign-in of a native client (RFC 8252): proof key, authorization in the browser, the redirect to the
loopback listener, the code exchange with the verifier, and the token file for the next run."""

import base64
import urllib.request
from concurrent.futures import ThreadPoolExecutor
from urllib.error import HTTPError
from urllib.parse import parse_qs, urlencode, urlsplit

import pytest
from aiosmtpd.smtp import AuthResult

from oauth.authorization_server import USER, AuthorizationServer
from support.smtp_server import SmtpServer
from support.waiting import PATIENCE, wait_until


@pytest.fixture
def authorization_server():
    with AuthorizationServer() as server:
        yield server


class TokenCheckingServer(SmtpServer):
    """An SMTP server that takes an XOAUTH2 login with one access token only."""

    def __init__(self, token):
        self.token = token
        super().__init__(auth_require_tls=False)

    async def auth_XOAUTH2(self, _server, arguments):
        expected = f"user={USER}\x01auth=Bearer {self.token}\x01\x01".encode()
        return AuthResult(success=arguments[1:] == [base64.b64encode(expected).decode()], handled=False)


def browse(url):
    """What a browser does with the sign-in URL: follow the redirect to the listener and show its page."""
    with urllib.request.urlopen(url, timeout=PATIENCE) as page:
        return page.status, page.read().decode()


def exchange(server, **form):
    request = urllib.request.Request(server.url + "/token", data=urlencode(form).encode(), method="POST")
    try:
        with urllib.request.urlopen(request, timeout=PATIENCE) as reply:
            return reply.status, reply.read().decode()
    except HTTPError as refusal:
        return refusal.code, refusal.read().decode()


def test_a_client_signs_in_and_keeps_its_tokens(com, authorization_server, tmp_path):
    proof = com.create("OAuthCodeChallenge")
    listener = com.create("HttpListener")
    assert listener.Create("127.0.0.1", 0) is True
    redirect = f"http://127.0.0.1:{listener.ListenPort}/"
    events = com.listen(listener)
    sign_in = authorization_server.url + "/authorize?" + urlencode({
        "response_type": "code", "client_id": "client-1", "redirect_uri": redirect, "state": "s-42",
        "code_challenge": proof.Challenge, "code_challenge_method": proof.ChallengeMethod})

    with ThreadPoolExecutor() as pool:
        assert listener.BeginGetRequestUrl() is True
        shown = pool.submit(browse, sign_in)
        [(_, url)] = events.wait_for("OnRequest")
        wait_until(lambda: listener.SendResponse("200", "text/html", "<p>You may close this window.</p>"))
        assert shown.result() == (200, "<p>You may close this window.</p>")
    listener.ClearUrl()
    listener.Close()

    assert url.startswith(redirect)
    query = parse_qs(urlsplit(url).query)
    assert query["state"] == ["s-42"]
    form = {"grant_type": "authorization_code", "client_id": "client-1", "redirect_uri": redirect,
            "code": query["code"][0]}

    # The server holds the client to its proof key: a code without the right verifier is worthless.
    status, _ = exchange(authorization_server, **form, code_verifier=com.create("OAuthCodeChallenge").Verifier)
    assert status == 400
    status, answer = exchange(authorization_server, **form, code_verifier=proof.Verifier)
    assert status == 200
    assert exchange(authorization_server, **form, code_verifier=proof.Verifier)[0] == 400

    tokens = com.create("OAuthResponseParser")
    tokens.Load(answer)
    assert tokens.EmailInIdToken == USER
    assert tokens.TokenExpiresInSeconds == 3599
    assert tokens.SaveToFile(tmp_path / "tokens.txt") is True

    next_run = com.create("OAuthResponseParser")
    assert next_run.LoadFromFile(tmp_path / "tokens.txt") is True
    assert [next_run.EmailInIdToken, next_run.AccessToken, next_run.RefreshToken, next_run.Scope] == [
        USER, tokens.AccessToken, tokens.RefreshToken, tokens.Scope]

    # The access token is the password of an XOAUTH2 login, and nothing else gets in.
    with TokenCheckingServer(next_run.AccessToken) as smtp:
        for token, result in ((next_run.AccessToken + "x", 1), (next_run.AccessToken, 0)):
            mail = com.create("Mail", ServerAddr=smtp.host, ServerPort=smtp.port, UserName=USER, Password=token,
                              AuthType=5, FromAddr=USER, Subject="Signed in", BodyText="Hello")
            mail.AddRecipient("", "bob@example.net", 0)
            assert mail.SendMail() == result, mail.GetLastErrDescription()
            assert mail.GetLastError() == (6 if result else 0)
        delivery = smtp.only()
        assert delivery.session.authenticated and delivery.message["subject"] == "Signed in"
