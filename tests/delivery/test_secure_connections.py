"""Secure connections against peers that we did not write: aiosmtpd over direct TLS and STARTTLS with logins,
microsocks and tinyproxy, and our own NTLM peer, which checks the answer against the password. Certificates come from
openssl: one authority that the prefix trusts, one that it does not, and a certificate for another name. The session's
program judges the dialogues; this script judges what arrived and what the logs hold."""

import base64
import os
import socket
import subprocess
import threading

import pytest
from aiosmtpd.smtp import AuthResult, LoginPassword

from support.certificates import make_certificates, server_context
from support.ntlm_peer import NtlmPeer
from support.smtp_server import SmtpServer
from support.waiting import wait_until
from support.wine import BUILD, run_windows, windows_path

PASSWORD = "Tls-Pa55word!x"
PROXY_PASSWORD = "ProxyPa55word7"  # tinyproxy takes only word characters here


def authenticator(_server, _session, _envelope, _mechanism, data):
    ok = isinstance(data, LoginPassword) and data.login == b"ann" and data.password == PASSWORD.encode()
    # aiosmtpd 1.4 answers a refusal only when it is given the text.
    return AuthResult(success=ok, message=None if ok else "535 5.7.8 Authentication credentials invalid")


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def accepts(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


class Daemon:
    """A proxy program of Debian's on a free port, ended when the block ends."""

    def __init__(self, command, port):
        self.port = port
        self._process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL)
        wait_until(lambda: accepts(port) or self._process.poll() is not None)
        assert self._process.poll() is None, f"{command[0]} did not start"

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self._process.terminate()
        self._process.wait(timeout=10)


def tinyproxy(folder):
    port = free_port()
    config = folder / "tinyproxy.conf"
    config.write_text(f"Port {port}\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\nMaxClients 10\n"
                      f"BasicAuth proxyuser {PROXY_PASSWORD}\nLogLevel Critical\n"
                      + ("User nobody\nGroup nogroup\n" if os.geteuid() == 0 else ""))
    return Daemon(["tinyproxy", "-d", "-c", str(config)], port)


def microsocks():
    port = free_port()
    return Daemon(["microsocks", "-i", "127.0.0.1", "-p", str(port), "-u", "proxyuser", "-P", PROXY_PASSWORD], port)


class TlsScriptPeer:
    """A server of our own for what aiosmtpd will not do. "inject": offers AUTH and PIPELINING in clear, sends a stray
    reply right behind its STARTTLS answer, and offers nothing once TLS is up. "close": TLS from the first byte, then
    the close notification in place of a greeting."""

    def __init__(self, context, mode):
        self.after_tls = []
        self._context, self._mode = context, mode
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self._listener.close()

    def _serve(self):
        try:
            connection, _ = self._listener.accept()
            with connection:
                if self._mode == "close":
                    secure = self._context.wrap_socket(connection, server_side=True)
                    secure.unwrap()
                    return
                clear = connection.makefile("rb")
                connection.sendall(b"220 inject.test\r\n")
                clear.readline()
                connection.sendall(b"250-inject.test\r\n250-PIPELINING\r\n250-AUTH PLAIN\r\n250 STARTTLS\r\n")
                clear.readline()
                connection.sendall(b"220 go ahead\r\n554 injected in clear\r\n")
                secure = self._context.wrap_socket(connection, server_side=True)
                with secure, secure.makefile("rb") as reader:
                    while line := reader.readline():
                        self.after_tls.append(line)
                        if line.upper().startswith(b"EHLO"):
                            secure.sendall(b"250 inject.test\r\n")
                        elif line.upper().startswith(b"QUIT"):
                            secure.sendall(b"221 bye\r\n")
                            return
        except OSError:
            pass


def secrets_of(password):
    """The password as it could stand in a log: plain, or inside base64 at any of the three alignments."""
    found = [password]
    for pad in ("", "x", "xx"):
        encoded = base64.b64encode((pad + password).encode()).decode()
        start = 4 if pad else 0
        found.append(encoded[start:start + 12])
    return found


def test_secure_connections_against_real_peers(tmp_path):
    make_certificates(tmp_path)
    logs = tmp_path / "logs"
    logs.mkdir()
    options = {"tls_context": server_context(tmp_path, "localhost"), "require_starttls": True,
               "auth_require_tls": True, "authenticator": authenticator}
    with (SmtpServer(direct_tls=server_context(tmp_path, "localhost")) as direct,
          SmtpServer(**options) as starttls,
          SmtpServer(direct_tls=server_context(tmp_path, "untrusted")) as untrusted,
          SmtpServer(direct_tls=server_context(tmp_path, "other")) as other_name,
          microsocks() as socks, tinyproxy(tmp_path) as http,
          NtlmPeer("ann", "TEST", PASSWORD) as ntlm_smtp, NtlmPeer("ann", "TEST", PASSWORD, "proxy") as ntlm_proxy,
          NtlmPeer("ann", "TEST", PASSWORD, "proxy-close") as ntlm_proxy_closing,
          TlsScriptPeer(server_context(tmp_path, "localhost"), "inject") as injecting,
          TlsScriptPeer(server_context(tmp_path, "localhost"), "close") as closing):
        environment = {
            "PELORIN_TEST_PASSWORD": PASSWORD, "PELORIN_TEST_PROXY_PASSWORD": PROXY_PASSWORD,
            "PELORIN_TEST_LOG_DIR": windows_path(logs),
            "PELORIN_TLS_DIRECT": direct.port, "PELORIN_TLS_STARTTLS": starttls.port,
            "PELORIN_TLS_UNTRUSTED": untrusted.port, "PELORIN_TLS_OTHER_NAME": other_name.port,
            "PELORIN_SOCKS5_PROXY": socks.port, "PELORIN_HTTP_PROXY": http.port,
            "PELORIN_NTLM_SMTP": ntlm_smtp.port, "PELORIN_NTLM_PROXY": ntlm_proxy.port,
            "PELORIN_NTLM_PROXY_CLOSING": ntlm_proxy_closing.port,
            "PELORIN_TLS_INJECTING": injecting.port, "PELORIN_TLS_CLOSING": closing.port,
        }
        code, output = run_windows(["wine", BUILD / "secure_connection_test.exe"], timeout=240,
                                   env=os.environ | {name: str(value) for name, value in environment.items()})
        assert code == 0, output
        assert "[  PASSED  ] 5 tests." in output, output

        # What the servers took, and how.
        assert [d.message["Subject"] for d in starttls.deliveries] == [
            "STARTTLS with LOGIN", "TryTLS with PLAIN", "automatic on 587, automatic mechanism"]
        assert all(d.session.ssl and d.session.authenticated for d in starttls.deliveries)
        big = [d for d in direct.deliveries if d.message["Subject"].startswith("big through")]
        assert len(big) == 2
        for delivery in big:
            body = delivery.message.get_content()
            assert len(body) > 5 * 1024 * 1024 and body.startswith("Line 0 of a big one.")
        assert ntlm_smtp.results == [True, False]
        assert ntlm_proxy.results == ntlm_proxy_closing.results == [True]
        assert injecting.after_tls == [b"EHLO client.example\r\n", b"QUIT\r\n"]

    texts = {log.name: log.read_bytes().decode("latin-1") for log in logs.iterdir()}
    assert len(texts) >= 10, sorted(texts)
    for name, text in texts.items():
        for secret in secrets_of(PASSWORD) + secrets_of(PROXY_PASSWORD) + secrets_of("not-" + PASSWORD):
            assert secret not in text, f"{name} shows {secret!r}"
