"""What every HTTP road shares, shown on the Gmail API: silence, abort, certificates, a proxy, redirects and header
values that would start a header of their own."""

import base64
import contextlib
import os
import socket
import struct
import subprocess

import pytest

from support.certificates import make_certificates, server_context
from support.ntlm_peer import challenge_message, verify_authenticate
from support.waiting import wait_until
from support.web_service import WebService
from support.wine import BUILD, wine

TOKEN = "ya29.token"
OK = (200, {"Content-Type": "application/json"}, b'{"id":"1"}')


def compose(com, server_addr, **properties):
    settings = dict(ServerAddr=server_addr, Protocol=3, UserName="ann@example.com", Password=TOKEN, AuthType=5,
                    FromAddr="ann@example.com", Subject="Hello", BodyText="Hi")
    settings.update(properties)
    mail = com.create("Mail", **settings)
    mail.AddRecipient("", "bob@example.net", 0)
    return mail


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def test_a_silent_service_fails_after_the_time_out(com):
    with WebService(lambda request: None) as service:
        mail = compose(com, service.address, Timeout=2)
        assert mail.SendMail() == 1
        assert mail.GetLastError() == 12
        assert mail.GetLastErrDescription().startswith("Error with Gmail Api; 500 ")
        assert "12002" in mail.GetLastErrDescription()


def test_terminate_ends_a_waiting_request_and_the_next_send_goes_through(com):
    answers = [None, OK]
    with WebService(lambda request: answers.pop(0)) as service:
        mail = compose(com, service.address, Asynchronous=1, Timeout=60)
        assert mail.SendMail() == 0
        wait_until(lambda: len(service.requests) == 1)
        mail.Terminate()
        assert (mail.IsTaskCompleted, mail.GetLastError()) == (True, 1)
        mail.Asynchronous = 0
        assert mail.SendMail() == 0, mail.GetLastErrDescription()
        assert len(service.requests) == 2


@pytest.fixture(scope="module")
def certificates(tmp_path_factory):
    folder = tmp_path_factory.mktemp("certificates")
    make_certificates(folder)
    return folder


@pytest.mark.parametrize(
    "name, ignore, result",
    [
        ("localhost", 0, 0),
        ("untrusted", 0, 1),
        ("other", 0, 1),  # issued for another name
        ("untrusted", 1, 0),
        ("other", 1, 0),
    ],
)
def test_the_server_certificate_is_checked_unless_told_otherwise(com, certificates, name, ignore, result):
    with WebService(lambda request: OK, tls=server_context(certificates, name)) as service:
        mail = compose(com, service.url, SSL_ignorecerterror=ignore)
        assert mail.SendMail() == result, mail.GetLastErrDescription()
        if result:
            assert mail.GetLastErrDescription().startswith("Error with Gmail Api; 500 ")
            assert service.requests == []
        else:
            assert service.requests[0].header("Authorization") == f"Bearer {TOKEN}"


@contextlib.contextmanager
def http_proxy(folder, login=""):
    """tinyproxy on a free port, asking for the login ("user password") when one is given. Yields the port."""
    port = free_port()
    config = folder / "tinyproxy.conf"
    config.write_text(f"Port {port}\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\nMaxClients 10\n"
                      + (f"BasicAuth {login}\n" if login else "") + "LogLevel Critical\n"
                      + ("User nobody\nGroup nogroup\n" if os.geteuid() == 0 else ""))
    proxy = subprocess.Popen(["tinyproxy", "-d", "-c", str(config)], stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_until(lambda: subprocess.run(["bash", "-c", f"exec 3<>/dev/tcp/127.0.0.1/{port}"],
                                          capture_output=True).returncode == 0)
        yield port
    finally:
        proxy.terminate()
        proxy.wait(10)


def test_a_request_goes_through_an_http_proxy_with_its_credentials(com, tmp_path):
    with http_proxy(tmp_path, "proxyuser ProxyPa55") as port, WebService(lambda request: OK) as service:
        for password, result in [("wrong", 1), ("ProxyPa55", 0)]:
            mail = compose(com, f"localhost:{service.port}", SocksProxyServer="127.0.0.1", SocksProxyPort=port,
                           ProxyProtocol=2, SocksProxyUser="proxyuser", SocksProxyPassword=password)
            assert mail.SendMail() == result, mail.GetLastErrDescription()
        assert len(service.requests) == 1
        assert service.requests[0].header("Via") is not None  # it came through the proxy


def test_without_a_proxy_of_its_own_a_request_takes_the_machines_winhttp_proxy(com, tmp_path):
    # The prefix's WinHTTP default proxy, as "netsh winhttp set proxy" sets it on Windows. Its bypass list keeps the
    # other tests' services, on 127.0.0.1 and localhost, direct; this one listens on another loopback address.
    with http_proxy(tmp_path) as port, WebService(lambda request: OK, address="127.0.0.3") as service:
        wine(BUILD / "default_proxy.exe", f"127.0.0.1:{port}", "localhost;127.0.0.1")
        try:
            mail = compose(com, service.address)
            assert mail.SendMail() == 0, mail.GetLastErrDescription()
        finally:
            wine(BUILD / "default_proxy.exe")
        assert len(service.requests) == 1
        assert service.requests[0].header("Via") is not None  # it came through the proxy


def test_the_token_does_not_follow_a_redirect_to_another_host(com):
    with WebService(lambda request: OK) as elsewhere:
        # The same port on another name is another host.
        def moved(request):
            if request.path.startswith("/first"):
                return 307, {"Location": "/second"}, b""
            return 307, {"Location": f"http://localhost:{elsewhere.port}/third"}, b""

        with WebService(moved) as service:
            mail = compose(com, f"{service.address}/first")
            assert mail.SendMail() == 0, mail.GetLastErrDescription()
            assert [(r.path, r.header("Authorization")) for r in service.requests] == [
                ("/first", f"Bearer {TOKEN}"), ("/second", f"Bearer {TOKEN}")]
            ((path, authorization, body),) = [(r.path, r.header("Authorization"), r.body) for r in elsewhere.requests]
            assert (path, authorization) == ("/third", None)
            assert b"Subject: Hello" in body


@pytest.mark.parametrize("status", [301, 302, 307, 308])
def test_a_moved_service_gets_the_message_at_its_new_place(com, status):
    def moved(request):
        if request.path.startswith("/old"):
            return status, {"Location": "/new"}, b""
        # A page that answers anything, as a sign-in page would.
        return OK

    with WebService(moved) as service:
        mail = compose(com, f"{service.address}/old")
        assert mail.SendMail() == 0, mail.GetLastErrDescription()
        assert [(r.method, r.path) for r in service.requests] == [("POST", "/old"), ("POST", "/new")]
        assert b"Subject: Hello" in service.requests[1].body


def test_a_see_other_answer_is_fetched_as_the_outcome(com):
    def handled(request):
        if request.method == "POST":
            return 303, {"Location": "/outcome"}, b""
        return OK

    with WebService(handled) as service:
        mail = compose(com, service.address)
        assert mail.SendMail() == 0, mail.GetLastErrDescription()
        assert [(r.method, r.body) for r in service.requests][1] == ("GET", b"")


@pytest.mark.parametrize("password", [TOKEN + "\r\nX-Injected: 1", TOKEN + "\n"])
def test_a_line_break_in_a_header_value_fails_the_request(com, password):
    with WebService(lambda request: OK) as service:
        mail = compose(com, service.address, Password=password)
        assert mail.SendMail() == 1
        assert mail.GetLastErrDescription() == "Error with Gmail Api; 500 A request header may not contain a line break"
        assert service.requests == []


def test_a_basic_challenge_is_answered_with_the_login(com):
    expected = "Basic " + base64.b64encode("DOM\\ann:s3cr\u00e9t".encode()).decode()

    def answer(request):
        if request.header("Authorization") != expected:
            return 401, {"WWW-Authenticate": 'Basic realm="mail"'}, b"login first"
        return OK

    with WebService(answer) as service:
        mail = compose(com, service.address, AuthType=0, UserName="DOM\\ann", Password="s3cr\u00e9t")
        assert mail.SendMail() == 0, mail.GetLastErrDescription()
        assert [r.header("Authorization") for r in service.requests] == [None, expected]
        mail.Password = "wrong"
        assert mail.SendMail() == 1
        assert mail.GetLastErrDescription() == "Error with Gmail Api; 401 Unauthorized; login first"


@pytest.mark.parametrize("password, result", [("N7lm-pass", 0), ("wrong", 1)], ids=["right", "wrong"])
def test_an_ntlm_challenge_is_answered_with_the_login(com, password, result):
    server_challenge = os.urandom(8)
    verdicts = []

    def answer(request):
        authorization = request.header("Authorization") or ""
        if not authorization.startswith("NTLM "):
            return 401, {"WWW-Authenticate": "NTLM"}, b""
        token = base64.b64decode(authorization[5:])
        if struct.unpack_from("<I", token, 8)[0] == 1:
            challenge = base64.b64encode(challenge_message(server_challenge)).decode()
            return 401, {"WWW-Authenticate": f"NTLM {challenge}"}, b""
        verdicts.append(verify_authenticate(token, server_challenge, "ann", "TEST", "N7lm-pass"))
        return OK if verdicts[-1] else (401, {}, b"refused")

    with WebService(answer) as service:
        mail = compose(com, service.address, AuthType=0, UserName="TEST\\ann", Password=password)
        assert mail.SendMail() == result, mail.GetLastErrDescription()
        assert verdicts == [not result]
        # The body went with the request that was let in.
        assert b"Subject: Hello" in service.requests[-1].body
