"""Sending from the Mail object as a script does it: aiosmtpd receives, Python's email package judges what arrived, and
the events come in their order, from the caller's thread or from the worker."""

import random
import re
import socket
import threading

import pytest

from support.com_host import ComError, ComHost
from support.dns_server import DnsServer
from support.certificates import make_certificates, server_context
from support.group_peer import GroupPeer
from support.smtp_server import SmtpServer, parse_message
from support.waiting import wait_until

DISP_E_EXCEPTION = 0x80020009
TERMINATED = "The task was terminated by user."
DRAFT_REFUSAL = "Only Graph API supports this method!"
# The events that say how far a send has come; the dialogue and the log lines come between them.
PROGRESS = ("OnConnected", "OnAuthenticated", "OnSending", "OnError", "OnClosed")


def compose(com, server, **properties):
    mail = com.create(
        "Mail",
        ServerAddr=server.host,
        ServerPort=server.port,
        FromAddr="ann@example.com",
        Subject="Hello",
        BodyText="Hi",
        **properties,
    )
    mail.AddRecipient("", "bob@example.net", 0)
    return mail


def progress(events):
    return [name for name in events.names() if name in PROGRESS]


def verbs(events):
    return [command.split()[0].upper() for (command,) in events.of("OnSendCommand")]


class SilentServer:
    """Greets, then takes whatever comes and never answers: a server that has stalled."""

    def __init__(self):
        self.host = "127.0.0.1"
        self._listener = socket.create_server((self.host, 0))
        self.port = self._listener.getsockname()[1]
        self.received = b""
        self.ended = threading.Event()
        threading.Thread(target=self._serve, daemon=True).start()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self._listener.close()

    def _serve(self):
        connection, _ = self._listener.accept()
        with connection:
            connection.sendall(b"220 silent.test ready\r\n")
            while chunk := connection.recv(4096):
                self.received += chunk
        self.ended.set()


def test_a_message_arrives_as_it_was_composed(com, smtp, tmp_path):
    picture = tmp_path / "logo.png"
    picture.write_bytes(b"\x89PNG\r\n\x1a\n" + bytes(range(256)) * 4)
    attachment = tmp_path / "menu.bin"
    attachment.write_bytes(bytes(range(256))[::-1] * 40)
    mail = com.create("Mail", ServerAddr=smtp.host, ServerPort=smtp.port, RawModeEnable=1)
    mail.From = "Zoë Example <zoe@example.com>"
    mail.AddRecipient("Bob Müller", "bob@example.net", 0)
    mail.AddRecipient("", "carol@example.org", 2)
    mail.Subject = "Café – menu de la semaine"
    picture_id = mail.AddInline(picture)
    mail.BodyFormat = 1
    mail.BodyText = f'<html><body><img src="cid:{picture_id}"><p>Grüße aus dem Café</p></body></html>'
    mail.AltBody = "Grüße aus dem Café"
    assert mail.AddAttachment(attachment) == 0
    events = com.listen(mail)

    assert mail.SendMail() == 0
    assert (mail.GetLastError(), mail.GetLastErrDescription(), mail.IsTaskCompleted) == (0, "", True)

    delivery = smtp.only()
    assert delivery.sender == "zoe@example.com"
    assert delivery.recipients == ["bob@example.net", "carol@example.org"]
    message = delivery.message
    assert message["subject"] == "Café – menu de la semaine"
    assert message["from"].addresses[0].display_name == "Zoë Example"
    assert message["to"].addresses[0].display_name == "Bob Müller"
    assert "bcc" not in message and "carol" not in delivery.content.decode("ascii", "replace").split("\r\n\r\n")[0]
    assert message.get_body(("plain",)).get_content().strip() == "Grüße aus dem Café"
    assert "<p>Grüße aus dem Café</p>" in message.get_body(("html",)).get_content()
    parts = {part.get_filename(): part.get_payload(decode=True) for part in message.walk() if part.get_filename()}
    assert parts == {"logo.png": picture.read_bytes(), "menu.bin": attachment.read_bytes()}
    [inline] = [part for part in message.walk() if part.get_filename() == "logo.png"]
    assert inline["content-id"].strip("<>") == picture_id

    # A synchronous send fires on the caller's thread, so every event is in by the time SendMail returns.
    names = progress(events)
    assert names[0] == "OnConnected" and names[-1] == "OnClosed", names
    assert set(names[1:-1]) == {"OnSending"}, names
    sent, total = events.of("OnSending")[-1]
    assert sent == total > len(attachment.read_bytes())
    assert verbs(events) == ["HELO", "MAIL", "RCPT", "RCPT", "DATA", "QUIT"]
    assert events.of("OnServerRespond")[0][0].startswith("220 ")


def _files(folder, sizes):
    paths = []
    for size in sizes:
        path = folder / f"file-{size}.bin"
        path.write_bytes(random.Random(size).randbytes(size))
        paths.append(path)
    return paths


def _related(mail, folder):
    (picture,) = _files(folder, [6000])
    mail.BodyFormat = 1
    mail.BodyText = f'<p>.A picture:</p><img src="cid:{mail.AddInline(str(picture))}">'


def _attachments(mail, folder):
    # About the lines of base64, the pieces in which a file is read and the writes of the stream.
    for path in _files(folder, [0, 1, 57, 58, 57 * 4096, 300_000, 3_000_000]):
        assert mail.AddAttachment(str(path)) == 0, mail.GetLastErrDescription()


def _dots(mail, _folder):
    mail.TransferEncoding = 0
    mail.BodyText = ".first\r\n.\r\n..\r\nlast line without its end"
    mail.AddRecipient("", "hidden@example.org", 2)


BUILT_MESSAGES = {
    "plain": lambda mail, _folder: None,
    "html with its text alternative": lambda mail, _folder: setattr(mail, "BodyFormat", 1),
    "related picture": _related,
    "attachments of several sizes": _attachments,
    "8-bit text": lambda mail, _folder: setattr(mail, "Subject", "Grüße — 日本語"),
    "Bcc and lines that begin with a dot": _dots,
}


@pytest.mark.parametrize("tls", [False, True], ids=["plain", "tls"])
@pytest.mark.parametrize("case", BUILT_MESSAGES)
def test_the_server_receives_the_message_byte_for_byte_as_it_was_built(com, tmp_path, case, tls):
    context = None
    if tls:
        make_certificates(tmp_path)
        context = server_context(tmp_path, "localhost")
    with SmtpServer(direct_tls=context) as server:
        mail = compose(com, server, ConnectType=3 if tls else 0, SSL_ignorecerterror=1, SpecialFlags=0x201)
        mail.BodyText = "Hello, Bob.\r\n"
        # With these fixed, every build gives the same text.
        mail.MessageID = "<fixed@example.com>"
        mail.Date = 46000.5
        mail.MimeSplitor = "=_b%d"
        BUILT_MESSAGES[case](mail, tmp_path)
        assert mail.SendMail() == 0, mail.GetLastErrDescription()
        built = bytes(mail.GetEmailChunk())
        # The stream leaves the Bcc field out, and takes nothing else away or adds anything, not even a line end
        # after the last one.
        expected = re.sub(rb"(?m)^Bcc: .*\r\n(?:[ \t].*\r\n)*", b"", built, count=1)
        if not expected.endswith(b"\r\n"):
            expected += b"\r\n"
        assert server.only().content == expected
        parse_message(server.only().content)


def test_an_asynchronous_send_reports_its_progress_in_order(com, smtp):
    mail = compose(com, smtp, Asynchronous=1)
    events = com.listen(mail)
    assert mail.SendMail() == 0
    events.wait_for("OnClosed")
    wait_until(lambda: mail.IsTaskCompleted)
    assert (mail.GetLastError(), mail.GetLastErrDescription()) == (0, "")
    assert smtp.only().message["subject"] == "Hello"
    names = progress(events)
    assert names[0] == "OnConnected" and names[-1] == "OnClosed", names
    assert set(names[1:-1]) == {"OnSending"}, names
    # Without RawModeEnable the dialogue itself stays out of the events.
    assert not events.of("OnSendCommand") and not events.of("OnServerRespond")
    assert events.of("OnWriteLog")


@pytest.mark.parametrize("asynchronous", [0, 1], ids=["sync", "async"])
def test_a_client_in_the_multi_threaded_apartment_sends(smtp, asynchronous):
    with ComHost("mta") as com:
        mail = compose(com, smtp, Asynchronous=asynchronous)
        events = com.listen(mail)
        assert mail.SendMail() == 0
        wait_until(lambda: mail.IsTaskCompleted)
        assert (mail.GetLastError(), mail.GetLastErrDescription()) == (0, "")
        assert smtp.only().message["subject"] == "Hello"
        if not asynchronous:
            # Wine does not give a worker of the Mail's host apartment a way back to a sink in the client's
            # multi-threaded apartment, so only the events of a synchronous send can be watched here.
            names = progress(events)
            assert names[0] == "OnConnected" and names[-1] == "OnClosed", names
            assert set(names[1:-1]) == {"OnSending"}, names


def test_a_kept_connection_carries_twenty_messages_then_ends_with_quit(com, smtp):
    mail = compose(com, smtp, KeepConnection=1, RawModeEnable=1)
    events = com.listen(mail)
    for _ in range(21):
        assert mail.SendMail() == 0
    wait_until(lambda: len(smtp.deliveries) == 21)
    first, second = smtp.deliveries[0].session, smtp.deliveries[20].session
    assert all(delivery.session is first for delivery in smtp.deliveries[:20])
    assert second is not first
    # Messages 1 to 19 end with RSET, the 20th with QUIT; the 21st comes on a new connection and is kept again.
    assert verbs(events) == (["HELO"] + ["MAIL", "RCPT", "DATA", "RSET"] * 19 + ["MAIL", "RCPT", "DATA", "QUIT"]) + [
        "HELO",
        "MAIL",
        "RCPT",
        "DATA",
        "RSET",
    ]
    assert events.names().count("OnConnected") == 2


@pytest.mark.parametrize("hang_up", [False, True], ids=["kept", "hung up"])
def test_a_kept_pipelining_connection_sends_its_rset_with_the_next_envelope_and_one_that_went_is_made_anew(
    com, hang_up
):
    # The RSET goes first in the next message's group (RFC 2920). A kept connection that the server has dropped fails
    # before the next message begins on it, and that message goes on a new one.
    with GroupPeer(hang_up=hang_up) as server:
        mail = compose(com, server, KeepConnection=1, PIPELINING=1, RawModeEnable=1)
        events = com.listen(mail)
        assert mail.SendMail() == 0, mail.GetLastErrDescription()
        assert mail.SendMail() == 0, mail.GetLastErrDescription()
        assert [number for number, _ in server.delivered] == [1, 2 if hang_up else 1]
        again = ["EHLO", "MAIL", "RCPT", "DATA"] if hang_up else []
        assert verbs(events) == ["EHLO", "MAIL", "RCPT", "DATA", "RSET", "MAIL", "RCPT", "DATA"] + again
        if not hang_up:
            groups = [data for number, data in server.writes if data.endswith(b"DATA\r\n")]
            assert len(groups) == 2 and groups[1].startswith(b"RSET\r\nMAIL FROM:"), groups


def test_a_changed_login_or_connection_type_drops_the_kept_connection(com, smtp):
    mail = compose(com, smtp, KeepConnection=1)
    changes = [
        {},
        {},
        {"UserName": "ann"},
        {"UserName": "ann"},
        {"UserName": "", "Password": "changed"},
        {"ConnectType": 4},
        {"ConnectType": 4},
    ]
    for change in changes:
        for name, value in change.items():
            setattr(mail, name, value)
        assert mail.SendMail() == 0, mail.GetLastErrDescription()
    wait_until(lambda: len(smtp.deliveries) == len(changes))
    connections = [delivery.session for delivery in smtp.deliveries]
    # The same values again keep it. A user name without a password asks for no login, and ConnectType 4 for TLS only
    # where offered, so this server takes every message in the clear.
    assert [connections.index(connection) for connection in connections] == [0, 0, 2, 2, 4, 5, 5]


def test_terminate_stops_a_stalled_send_and_the_next_send_goes_through(com, smtp):
    with SilentServer() as silent:
        mail = compose(com, silent, Asynchronous=1, Timeout=60)
        events = com.listen(mail)
        assert mail.SendMail() == 0
        wait_until(lambda: b"\r\n" in silent.received)
        assert mail.IsTaskCompleted is False
        mail.Terminate()
        assert (mail.IsTaskCompleted, mail.GetLastError(), mail.GetLastErrDescription()) == (True, 1, TERMINATED)
        assert silent.ended.wait(30), "the worker kept the stalled connection open"

        # Straight on: the next send waits until the old worker has let the session go, and only its events come.
        before = len(events)
        mail.ServerAddr = smtp.host
        mail.ServerPort = smtp.port
        assert mail.SendMail() == 0
        events.wait_for("OnClosed")
        wait_until(lambda: mail.IsTaskCompleted)
        assert (mail.GetLastError(), mail.GetLastErrDescription()) == (0, "")
        assert smtp.only().message["subject"] == "Hello"
        assert "OnError" not in events.names()
        assert events.names().count("OnClosed") == 1
        assert [name for name, *_ in events[before:] if name in PROGRESS][0] == "OnConnected"
        assert TERMINATED not in [text.strip() for (text,) in events.of("OnWriteLog")]


class HeldServer:
    """Takes one message, but stops reading it a megabyte into its content until it is let go: a server that reads
    slowly, with the sender stuck in a write in the middle of the message."""

    def __init__(self):
        self.host = "127.0.0.1"
        self._listener = socket.create_server((self.host, 0))
        self.port = self._listener.getsockname()[1]
        self.holding = threading.Event()
        self.released = threading.Event()
        self.content = None
        threading.Thread(target=self._serve, daemon=True).start()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.released.set()
        self._listener.close()

    def _serve(self):
        connection, _ = self._listener.accept()
        with connection, connection.makefile("rb") as reader:
            connection.sendall(b"220 held.test ready\r\n")
            for line in reader:
                verb = line[:4].upper()
                if verb == b"DATA":
                    connection.sendall(b"354 go on\r\n")
                    data = bytearray(reader.read(1 << 20))
                    self.holding.set()
                    self.released.wait()
                    while not data.endswith(b"\r\n.\r\n") and (chunk := reader.read1(1 << 16)):
                        data += chunk
                    self.content = bytes(data[: -len(b".\r\n")])
                    connection.sendall(b"250 taken\r\n")
                elif verb == b"QUIT":
                    connection.sendall(b"221 bye\r\n")
                    return
                else:
                    connection.sendall(b"250 held.test\r\n")


def test_parts_changed_during_an_asynchronous_send_leave_the_message_on_the_wire_as_it_was(com, smtp, tmp_path):
    # The large part is written from where it is kept while DATA goes out; the caller meanwhile drops it and the body
    # for new ones. Freed, the large block would be unmapped, and the write would fault or carry the new bytes.
    first, second = tmp_path / "first.bin", tmp_path / "second.bin"
    first.write_bytes(random.Random(20).randbytes(20 << 20))
    second.write_bytes(b"the second attachment\r\n" * 1000)
    with HeldServer() as held:
        mail = compose(com, held, Asynchronous=1, SpecialFlags=0x201)
        mail.BodyText = "The first body.\r\n"
        mail.MessageID = "<fixed@example.com>"
        mail.Date = 46000.5
        mail.MimeSplitor = "=_b%d"
        assert mail.AddAttachment(str(first)) == 0
        expected = bytes(mail.GetEmailChunk())
        assert mail.SendMail() == 0
        assert held.holding.wait(60), "the message never reached the server"
        assert mail.IsTaskCompleted is False
        mail.ClearAttachment()
        mail.BodyText = "The second body.\r\n"
        mail.Subject = "Second"
        assert mail.AddAttachment(str(second)) == 0
        mail.SetAttHeader(0, "X-Second", "yes")
        held.released.set()
        wait_until(lambda: mail.IsTaskCompleted, patience=120)
        assert (mail.GetLastError(), mail.GetLastErrDescription()) == (0, "")
        assert held.content == expected

    mail.ServerAddr, mail.ServerPort = smtp.host, smtp.port
    assert mail.SendMail() == 0
    wait_until(lambda: mail.IsTaskCompleted)
    assert (mail.GetLastError(), mail.GetLastErrDescription()) == (0, "")
    message = smtp.only().message
    assert message["subject"] == "Second"
    body, attachment = message.iter_parts()
    assert body.get_content().rstrip() == "The second body."
    assert (attachment["x-second"], attachment.get_content()) == ("yes", second.read_bytes())


def test_terminate_without_a_worker_changes_nothing_but_the_task_state(mail):
    mail.Terminate()
    assert (mail.IsTaskCompleted, mail.GetLastError(), mail.GetLastErrDescription()) == (True, 0, "")


def closed_port():
    """A loopback port on which nothing listens."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@pytest.mark.parametrize(
    "settings, code, description",
    [
        # The server offers no AUTH in clear.
        ({"UserName": "ann", "Password": "secret"}, 6,
         "Error with user authentication; 500 no supported authentication marshal found!"),
        ({"ConnectType": 3}, 3, "Error with connecting server; Client handshake failed"),
        ({"ConnectType": 2}, 3, "Error with connecting server; STARTTLS is not supported\r\n"),
        ({"SocksProxyServer": "127.0.0.1", "SocksProxyPort": "closed"}, 3,
         "Error with connecting server; Proxy Server: 127.0.0.1; Connect failed, error: 0x0000274d\r\n"),
    ],
    ids=["login", "direct-tls", "starttls", "proxy"],
)
def test_a_connection_setting_that_the_server_cannot_honour_fails_the_send(com, smtp, settings, code, description):
    settings = {name: closed_port() if value == "closed" else value for name, value in settings.items()}
    mail = compose(com, smtp, **settings)
    events = com.listen(mail)
    assert mail.SendMail() == 1
    # A handshake that the greeting in clear stalls says that its time ran out, after the text here.
    assert (mail.GetLastError(), mail.GetLastErrDescription()[: len(description)]) == (code, description)
    assert [(error, text[: len(description)]) for error, text in events.of("OnError")] == [(code, description)]
    assert events.names()[-1] == "OnClosed"
    assert smtp.deliveries == []


class RefusingServer(SmtpServer):
    async def handle_RCPT(self, _server, session, envelope, address, _options):
        if address.startswith("nobody@"):
            return "550 5.1.1 no such user"
        envelope.rcpt_tos.append(address)
        return "250 OK"


def test_test_email_addr_asks_for_the_recipients_and_sends_nothing(com):
    with RefusingServer() as server:
        mail = compose(com, server, RawModeEnable=1)
        events = com.listen(mail)
        assert mail.TestEmailAddr() == 0
        assert verbs(events)[-3:] == ["MAIL", "RCPT", "QUIT"]
        mail.AddRecipient("", "nobody@example.net", 0)
        assert mail.TestEmailAddr() == 1
        assert mail.GetLastError() == 7
        assert mail.GetLastErrDescription() == "Error with sending recipients; Server says: 550 5.1.1 no such user\r\n"
        assert events.names().count("OnClosed") == 2
        assert server.deliveries == []

        mail.Protocol = 4
        with pytest.raises(ComError) as refused:
            mail.TestEmailAddr()
        assert refused.value.code == DISP_E_EXCEPTION
        assert "TestEmailAddr doesn't support Exchange Server Web Service, Graph API or Web Dav!" in str(refused.value)
        assert mail.GetLastError() == 7


def terminate_a_stalled_send(mail):
    """Leaves the Mail object just after Terminate has stopped a send that was under way."""
    with SilentServer() as silent:
        mail.ServerAddr, mail.ServerPort, mail.Asynchronous = silent.host, silent.port, 1
        assert mail.SendMail() == 0
        wait_until(lambda: b"\r\n" in silent.received)
        mail.Terminate()
        assert silent.ended.wait(30), "the worker kept the stalled connection open"


@pytest.mark.parametrize(
    "asynchronous, after_terminate", [(0, False), (1, False), (0, True)], ids=["sync", "async", "sync-after-terminate"]
)
def test_save_as_draft_is_refused_but_for_graph(com, smtp, asynchronous, after_terminate):
    mail = compose(com, smtp)
    events = com.listen(mail)
    if after_terminate:
        terminate_a_stalled_send(mail)
    mail.Asynchronous = asynchronous
    before = len(events)
    assert mail.SaveAsDraft() == (0 if asynchronous else 1)
    wait_until(lambda: "OnClosed" in [name for name, *_ in events[before:]])
    wait_until(lambda: mail.IsTaskCompleted)
    assert (mail.GetLastError(), mail.GetLastErrDescription()) == (3, DRAFT_REFUSAL)
    refusal = [event for event in events[before:] if event[0] in PROGRESS]
    assert refusal == [("OnError", 3, DRAFT_REFUSAL), ("OnClosed",)]


def test_the_mail_exchangers_come_from_the_dns_server(mail):
    zone = {"example.net": [(20, "mx20.example.net"), (10, "mx10.example.net")]}
    with DnsServer(zone) as dns:
        mail.DnsServerIP = dns.address
        assert mail.GetEmailServer("bob@example.net") == "mx10.example.net"
        assert mail.GetAllEmailServers("bob@EXAMPLE.net") == "mx10.example.net;mx20.example.net"
        assert mail.GetLastErrDescription() == ""
        # A NULL result reaches a script as an empty text.
        assert mail.GetEmailServer("bob@missing.test") == ""
        assert mail.GetLastErrDescription().endswith("[GetEmailServer]\r\n")
        assert mail.GetLastError() == 0


def test_a_mail_released_during_an_asynchronous_send_does_not_harm_its_host(smtp):
    with ComHost() as com:
        mail = compose(com, smtp, Asynchronous=1)
        com.listen(mail)
        assert mail.SendMail() == 0
        com.release(mail)
        assert smtp.only().message["subject"] == "Hello"
    # Leaving the block ends the host, which must not have crashed.
