"""The example scripts, run with cscript against a local server as a reader would run them, so that they stay true."""

import re
import subprocess
from email.message import EmailMessage
from email.policy import SMTP
from pathlib import Path

from aiosmtpd.smtp import AuthResult, LoginPassword

from support.certificates import make_certificates, server_context
from support.smtp_server import SmtpServer, parse_message
from support.wine import BUILD, WINE, cscript, run_windows, windows_path, wine

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


def test_send_js_sends_html_with_an_inline_picture_and_an_attachment(smtp, tmp_path):
    log, copy = tmp_path / "session.log", tmp_path / "sent.eml"
    output = cscript("send.js", smtp.host, smtp.port, windows_path(log), windows_path(copy), cwd=EXAMPLES)
    assert output.strip() == "Sent."

    delivery = smtp.only()
    assert (delivery.sender, delivery.recipients) == ("ann@example.com", ["bob@example.net"])
    message = delivery.message
    assert message["subject"] == "Café menu – this week"
    assert message["from"].addresses[0].display_name == "Ann Example"
    assert "<h1>Café du Coin</h1>" in message.get_body(("html",)).get_content()
    assert message.get_body(("plain",)).get_content().startswith("Café du Coin")
    parts = {part.get_filename(): part.get_payload(decode=True) for part in message.walk() if part.get_filename()}
    files = EXAMPLES / "files"
    assert parts == {"logo.png": (files / "logo.png").read_bytes(), "menu.txt": (files / "menu.txt").read_bytes()}

    assert parse_message(copy.read_bytes())["subject"] == "Café menu – this week"
    dialogue = log.read_text(encoding="utf-8")
    assert "[C] MAIL FROM:<ann@example.com>" in dialogue and "[C] QUIT" in dialogue


def test_the_installed_header_builds_the_cpp_example_which_sends_early_bound(smtp, tmp_path):
    prefix = tmp_path / "installed"
    subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix], check=True, capture_output=True)
    assert sorted(str(path.relative_to(prefix)) for path in prefix.rglob("*") if path.is_file()) == [
        "bin/PelorinObj.dll", "bin/PelorinObj.tlb", "include/PelorinObj.h"]

    # The build's own compiler (the platform's), used from outside the build, as a client project would use it.
    cache = (BUILD / "CMakeCache.txt").read_text()
    toolchain = Path(re.search(r"^CMAKE_TOOLCHAIN_FILE:\w+=(.+)$", cache, re.M).group(1)).read_text()
    compiler = re.search(r"^set\(CMAKE_CXX_COMPILER (\S+)\)$", toolchain, re.M).group(1)
    program = tmp_path / "send.exe"
    subprocess.run([compiler, "-std=c++20", "-Wall", "-Wextra", "-Werror", "-municode", "-static",
                    "-I", prefix / "include", EXAMPLES / "cpp" / "send.cpp", "-lole32", "-loleaut32", "-luuid",
                    "-o", program], check=True, capture_output=True)

    assert wine(program, smtp.host, smtp.port).strip() == "Sent."
    delivery = smtp.only()
    assert (delivery.sender, delivery.recipients) == ("ann@example.com", ["bob@example.net"])
    assert delivery.message["subject"] == "Hello from C++"
    code, output = run_windows(["wine", program, "127.0.0.1", "1"])
    assert code == 1 and output.startswith("SendMail returned "), output


def test_send_vbs_sends_a_plain_message(smtp):
    assert cscript("send.vbs", smtp.host, smtp.port, cwd=EXAMPLES).strip() == "Sent."
    message = smtp.only().message
    assert message["subject"] == "Hello from VBScript"
    body = message.get_body(("plain",)).get_content().replace("\r\n", "\n")
    assert body.rstrip("\n") == "Hello Bob,\n\nthis came from a script."


def test_resend_js_loads_changes_and_sends_a_message_again(smtp, tmp_path):
    original = EmailMessage()
    original["From"] = "Ann Example <ann@example.com>"
    original["To"] = "bob@example.net"
    original["Subject"] = "Menu of the day"
    original.set_content("Soup and bread.\n")
    original.add_attachment(b"\x00\x01menu", maintype="application", subtype="octet-stream", filename="menu.bin")
    (tmp_path / "menu.eml").write_bytes(original.as_bytes(policy=SMTP))

    output = cscript("resend.js", windows_path(tmp_path / "menu.eml"), "carol@example.org", smtp.host, smtp.port,
                     cwd=EXAMPLES)
    assert output.splitlines() == ['Loaded "Menu of the day" from ann@example.com with 1 parts.', "Sent."], output

    delivery = smtp.only()
    assert (delivery.sender, delivery.recipients) == ("ann@example.com", ["carol@example.org"])
    message = delivery.message
    assert message["Subject"] == "Fwd: Menu of the day"
    assert message.get_body(("plain",)).get_content().strip() == "Soup and bread."
    assert [part.get_content() for part in message.iter_attachments()] == [b"\x00\x01menu"]


def test_send_tls_vbs_logs_in_over_starttls_and_checks_the_certificate(tmp_path):
    make_certificates(tmp_path)

    def authenticator(_server, _session, _envelope, _mechanism, data):
        ok = isinstance(data, LoginPassword) and (data.login, data.password) == (b"ann", b"s3cret")
        return AuthResult(success=ok, message=None if ok else "535 5.7.8 Authentication credentials invalid")

    def starttls_server(certificate):
        return SmtpServer(tls_context=server_context(tmp_path, certificate), require_starttls=True,
                          auth_require_tls=True, authenticator=authenticator)

    with starttls_server("localhost") as server:
        assert cscript("send_tls.vbs", "localhost", server.port, "ann", "s3cret", cwd=EXAMPLES).strip() == "Sent."
        delivery = server.only()
        assert delivery.session.ssl and delivery.session.authenticated
        assert delivery.message["subject"] == "Hello over TLS"

    # A certificate for another name stops the send before the password goes.
    with starttls_server("other") as server:
        code, output = run_windows([WINE, "cscript", "//nologo", "send_tls.vbs", "localhost", str(server.port), "ann",
                                    "s3cret"], cwd=EXAMPLES)
        assert code == 1, output
        assert output.startswith("SendMail failed: Error with connecting server; Server certificate error; 800b010f")
        assert server.deliveries == []
