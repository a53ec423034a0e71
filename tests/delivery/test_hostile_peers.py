"""Peers that drip, stall, flood and close at each step of SMTP, TLS and HTTP. Every send ends within its Timeout (a
whole second here) and a small margin, fails with a text that says what happened, and leaves the host's memory within
a stated bound, however the peer spreads its bytes."""

import socket
import ssl
import threading
import time
from pathlib import Path

import pytest

from support.certificates import openssl
from support.loopback import LoopbackServer

TIMEOUT = 1
# What the host may take beyond the Timeout: starting the send, building the message, closing, and a loaded machine.
MARGIN = 2.5
# How far the host's peak memory may grow in one case.
MEMORY_BOUND = 64 << 20
PAUSE = 0.1


class Peer(LoopbackServer):
    """A TCP server on a free loopback port that runs `script` (a function of the connected socket) for every
    connection, until the test ends."""

    def __init__(self, script):
        self.over = threading.Event()
        self._script = script
        super().__init__()

    def close(self):
        self.over.set()
        super().close()

    def _serve(self, connection, _number):
        with connection:
            try:
                self._script(self, Channel(connection))
            except OSError:
                pass  # The client went away, as it should.


class Channel:
    def __init__(self, connection):
        self.connection = connection
        self._held = b""

    def _receive(self, size):
        data = self.connection.recv(size)
        if not data:
            raise ConnectionResetError
        return data

    def line(self):
        while b"\n" not in self._held:
            self._held += self._receive(4096)
        line, _, self._held = self._held.partition(b"\n")
        return line + b"\n"

    def until(self, end):
        while end not in self._held:
            self._held += self._receive(65536)
        head, _, self._held = self._held.partition(end)
        return head

    def exactly(self, count):
        while len(self._held) < count:
            self._held += self._receive(65536)
        taken, self._held = self._held[:count], self._held[count:]
        return taken

    def send(self, data):
        self.connection.sendall(data)

    def send_records(self, *pieces):
        """The pieces in one write; under TLS each in a record of its own."""
        self.send(b"".join(pieces))

    def drip(self, peer, data=None, pause=PAUSE):
        """Sends `data` a byte at a time, or, without it, one byte after another for ever."""
        index = 0
        while not peer.over.is_set() and (data is None or index < len(data)):
            self.send(data[index : index + 1] if data is not None else b"x")
            index += 1
            time.sleep(pause)

    def stall(self, peer):
        peer.over.wait(60)

    def starttls(self, context):
        self.connection = context.wrap_socket(self.connection, server_side=True)


class RecordChannel(Channel):
    """TLS from the first byte through memory buffers, so that several records can go out in one write: a client
    that reads one record at a time then holds the others undecrypted."""

    def __init__(self, channel, context):
        super().__init__(channel.connection)
        self._incoming, self._outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        self._tls = context.wrap_bio(self._incoming, self._outgoing, server_side=True)
        while True:
            try:
                self._tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                self._flush()
                self._incoming.write(super()._receive(65536))
        self._flush()

    def _flush(self):
        if data := self._outgoing.read():
            self.connection.sendall(data)

    def _receive(self, size):
        while True:
            try:
                return self._tls.read(size)
            except ssl.SSLWantReadError:
                self._incoming.write(super()._receive(65536))

    def send(self, data):
        self.send_records(data)

    def send_records(self, *pieces):
        for piece in pieces:
            self._tls.write(piece)
        self._flush()


def greeted(channel, *keywords):
    """The greeting and an EHLO reply that offers the keywords; returns after the reply."""
    channel.send(b"220 mx.test ESMTP\r\n")
    channel.line()
    channel.send(b"".join(b"250-" + word + b"\r\n" for word in (b"mx.test", *keywords)) + b"250 OK\r\n")


def until_data(channel):
    """Answers the envelope and reads the message up to its end."""
    for _ in range(2):
        channel.line()
        channel.send(b"250 OK\r\n")
    channel.line()
    channel.send(b"354 go ahead\r\n")
    channel.until(b"\r\n.\r\n")


def tls_context(folder):
    openssl(folder, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-keyout", "peer.key", "-out",
            "peer.pem", "-subj", "/CN=localhost")
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(folder / "peer.pem", folder / "peer.key")
    return context


def after_starttls(peer, channel):
    greeted(channel, b"STARTTLS")
    channel.line()
    channel.send(b"220 ready\r\n")
    channel.starttls(peer.tls)


def http_head(channel):
    """Reads a request's head and its body."""
    head = channel.until(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    length = next((int(line.split(b":")[1]) for line in lines if line.lower().startswith(b"content-length:")), 0)
    channel.exactly(length)


def endless_chunks(peer, channel):
    http_head(channel)
    channel.send(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n")
    chunk = b"%x\r\n%s\r\n" % (65536, b"{" * 65536)
    while not peer.over.is_set():
        channel.send(chunk)


# Each case: the peer's script, the Mail settings it needs beyond the server, and a piece of the text the failure
# must hold (0000274c is the code of a time-out).
CASES = {
    "greeting dripped": (lambda peer, c: (c.send(b"220-"), c.drip(peer)), {}, "0000274c"),
    "greeting a line at a time": (
        lambda peer, c: [c.send(b"220-mx.test\r\n") or time.sleep(PAUSE) for _ in iter(lambda: peer.over.is_set(), True)],
        {},
        "0000274c",
    ),
    "greeting never comes": (lambda peer, c: c.stall(peer), {}, "0000274c"),
    "EHLO reply dripped": (lambda peer, c: (c.send(b"220 mx.test\r\n"), c.line(), c.send(b"250-"), c.drip(peer)),
                           {"PIPELINING": 1}, "0000274c"),
    "EHLO reply flooded": (
        lambda peer, c: (c.send(b"220 mx.test\r\n"), c.line(),
                         [c.send(b"250-" + b"x" * 500 + b"\r\n") for _ in iter(lambda: peer.over.is_set(), True)]),
        {"PIPELINING": 1},
        "Failed to read response from server",
    ),
    "closed after the greeting": (lambda peer, c: (c.send(b"220 mx.test\r\n"), c.line()), {}, "Failed to read response"),
    # The reply and the end of the server's side together, while it still reads: the close is reported at once, not
    # taken for a server that is thinking.
    "closed with the reply to MAIL FROM": (
        lambda peer, c: (greeted(c), c.line(), c.send(b"250 OK\r\n"), c.connection.shutdown(socket.SHUT_WR),
                         c.stall(peer)),
        {},
        "Failed to read response from server; 00002746",
    ),
    "MAIL FROM never answered": (lambda peer, c: (greeted(c), c.line(), c.stall(peer)), {"PIPELINING": 1}, "0000274c"),
    "end of data never answered": (lambda peer, c: (greeted(c), until_data(c), c.stall(peer)), {}, "0000274c"),
    "end of data answered a byte at a time": (
        lambda peer, c: (greeted(c), until_data(c), c.drip(peer, b"250 " + b"x" * 400 + b"\r\n")),
        {},
        "0000274c",
    ),
    # The head of a record of 16 KiB that should hold the server's hello.
    "TLS handshake dribbled": (lambda peer, c: (c.send(b"\x16\x03\x03\x40\x00\x02"), c.drip(peer)),
                               {"ConnectType": 3}, "Client handshake failed; 0000274c"),
    "EHLO reply dripped after STARTTLS": (
        lambda peer, c: (after_starttls(peer, c), c.line(), c.send(b"250-"), c.drip(peer)),
        {"ConnectType": 2},
        "0000274c",
    ),
    "HTTP body dripped": (
        lambda peer, c: (http_head(c), c.send(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n"), c.drip(peer)),
        {"Protocol": 3},
        "",
    ),
    # Long enough for the body to reach its bound first.
    "HTTP body without end": (endless_chunks, {"Protocol": 3, "Timeout": 10}, "longer than 4194304 bytes"),
}


def peak_memory(process_id):
    status = Path(f"/proc/{process_id}/status").read_text()
    return next(int(line.split()[1]) * 1024 for line in status.splitlines() if line.startswith("VmHWM:"))


@pytest.fixture(scope="module")
def tls(tmp_path_factory):
    return tls_context(tmp_path_factory.mktemp("tls"))


@pytest.mark.parametrize("case", CASES)
def test_every_send_ends_within_its_timeout(com, tls, case):
    script, settings, text = CASES[case]
    with Peer(script) as peer:
        peer.tls = tls
        server = dict(ServerAddr=f"127.0.0.1:{peer.port}", UserName="ann@example.com", Password="token", AuthType=5) \
            if settings.get("Protocol") else dict(ServerAddr="127.0.0.1", ServerPort=peer.port)
        settings = {"Timeout": TIMEOUT} | settings
        mail = com.create("Mail", FromAddr="ann@example.com", Subject="Hello", BodyText="Hi", **server, **settings)
        mail.AddRecipient("", "bob@example.net", 0)
        memory = peak_memory(com._process.pid)

        start = time.monotonic()
        result = mail.SendMail()
        elapsed = time.monotonic() - start

        description = mail.GetLastErrDescription()
        assert result != 0 and mail.GetLastError() != 0, description
        assert elapsed < settings["Timeout"] + MARGIN, f"{elapsed:.1f} s: {description}"
        assert text in description
        assert peak_memory(com._process.pid) - memory < MEMORY_BOUND


def test_a_pipelined_group_goes_in_one_write(com):
    seen = []

    def script(peer, channel):
        greeted(channel, b"PIPELINING")
        seen.append(channel.connection.recv(65536))
        channel.send(b"250 OK\r\n" * 3 + b"354 go ahead\r\n")
        channel.until(b"\r\n.\r\n")
        channel.send(b"250 OK\r\n")
        channel.line()
        channel.send(b"221 bye\r\n")

    with Peer(script) as peer:
        mail = com.create("Mail", ServerAddr="127.0.0.1", ServerPort=peer.port, FromAddr="ann@example.com",
                          Subject="Hello", BodyText="Hi", PIPELINING=1)
        mail.AddRecipient("", "bob@example.net", 0)
        mail.AddRecipient("", "carol@example.net", 0)
        assert mail.SendMail() == 0, mail.GetLastErrDescription()
    assert seen == [b"MAIL FROM:<ann@example.com>\r\nRCPT TO:<bob@example.net>\r\nRCPT TO:<carol@example.net>\r\n"
                    b"DATA\r\n"]


def stray_after_354(peer, channel):
    greeted(channel)
    for _ in range(2):
        channel.line()
        channel.send(b"250 OK\r\n")
    channel.line()
    channel.send_records(b"354 go ahead\r\n", b"250 stray\r\n250 stray\r\n")
    channel.until(b"\r\n.\r\n")
    channel.send(b"554 5.7.1 rejected\r\n")
    channel.stall(peer)


def stray_before_mail(peer, channel):
    channel.send(b"220 mx.test ESMTP\r\n")
    channel.line()
    channel.send_records(b"250 mx.test\r\n", b"250 stray\r\n")
    channel.line()
    channel.send(b"550 no such sender\r\n")
    channel.stall(peer)


# Under TLS the stray lines come in a record behind the one that holds the reply, in the same write.
@pytest.mark.parametrize("tls_first", [False, True], ids=["clear", "TLS"])
@pytest.mark.parametrize("script, code", [(stray_after_354, 8), (stray_before_mail, 5)])
def test_a_stray_reply_answers_no_command(com, tls, script, code, tls_first):
    def run(peer, channel):
        script(peer, RecordChannel(channel, tls) if tls_first else channel)

    with Peer(run) as peer:
        mail = com.create("Mail", ServerAddr="127.0.0.1", ServerPort=peer.port, FromAddr="ann@example.com",
                          Subject="Hello", BodyText="Hi", Timeout=TIMEOUT, ConnectType=3 if tls_first else 0)
        mail.AddRecipient("", "bob@example.net", 0)
        assert mail.SendMail() == 1
        assert mail.GetLastError() == code
        assert "250 stray" in mail.GetLastErrDescription()


def test_a_stray_reply_on_a_kept_connection_answers_no_command(com):
    """The stray line comes in a write of its own while the connection waits between messages, after the client
    has read everything before it: only the look before the next command can see it."""
    strayed = threading.Event()

    def script(peer, channel):
        greeted(channel)
        if peer.connections == 1:
            until_data(channel)
            channel.send(b"250 OK\r\n")
            channel.line()  # the RSET that ends the message
            channel.send(b"250 OK\r\n")
            time.sleep(PAUSE)
            channel.send(b"250 stray\r\n")
            strayed.set()
            # Taken for the reply to MAIL, the stray line would make this the reply to RCPT.
            while True:
                channel.line()
                channel.send(b"550 no such sender\r\n")
        while True:
            until_data(channel)
            channel.send(b"250 OK\r\n")

    with Peer(script) as peer:
        mail = com.create("Mail", ServerAddr="127.0.0.1", ServerPort=peer.port, FromAddr="ann@example.com",
                          Subject="Hello", BodyText="Hi", Timeout=TIMEOUT, KeepConnection=1)
        mail.AddRecipient("", "bob@example.net", 0)
        assert mail.SendMail() == 0, mail.GetLastErrDescription()
        assert strayed.wait(TIMEOUT)
        time.sleep(PAUSE)
        # The connection that answered out of turn is given up, and the message goes on a new one.
        assert mail.SendMail() == 0, mail.GetLastErrDescription()
        assert peer.connections == 2
        mail.Close()


def test_an_error_page_is_cut_in_the_description(com):
    def script(peer, channel):
        http_head(channel)
        page = b"<p>Out of order</p>" * 20000
        channel.send(b"HTTP/1.1 500 Broken\r\nContent-Length: %d\r\n\r\n" % len(page) + page)
        channel.stall(peer)

    with Peer(script) as peer:
        mail = com.create("Mail", ServerAddr=f"127.0.0.1:{peer.port}", UserName="ann@example.com", Password="token",
                          AuthType=5, Protocol=3, FromAddr="ann@example.com", Subject="Hello", BodyText="Hi",
                          Timeout=10)
        mail.AddRecipient("", "bob@example.net", 0)
        assert mail.SendMail() == 1
        description = mail.GetLastErrDescription()
        assert "500 Broken" in description and "<p>Out of order</p>" in description
        assert len(description) < 2000


@pytest.fixture
def unanswered_port():
    """A port whose connects never complete: its listener's queue is full, so the system drops every further attempt."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    port = listener.getsockname()[1]
    queued = []
    for _ in range(3):
        queued.append(socket.socket())
        queued[-1].setblocking(False)
        queued[-1].connect_ex(("127.0.0.1", port))
    yield port
    for waiting in queued:
        waiting.close()
    listener.close()


@pytest.mark.parametrize(
    "settings",
    [{"LocalIP": "127.0.0.1"}, {"SocksProxyServer": "127.0.0.1", "ProxyProtocol": 1},
     {"SocksProxyServer": "127.0.0.1", "ProxyProtocol": 2}],
    ids=["bound to a local address", "SOCKS proxy", "HTTP proxy"],
)
def test_every_connect_ends_within_its_timeout(com, unanswered_port, settings):
    if "SocksProxyServer" in settings:
        settings = settings | {"SocksProxyPort": unanswered_port, "ServerAddr": "127.0.0.1", "ServerPort": 25}
    else:
        settings = settings | {"ServerAddr": "127.0.0.1", "ServerPort": unanswered_port}
    mail = com.create("Mail", FromAddr="ann@example.com", Subject="Hello", BodyText="Hi", Timeout=TIMEOUT, **settings)
    mail.AddRecipient("", "bob@example.net", 0)
    start = time.monotonic()
    assert mail.SendMail() == 1
    elapsed = time.monotonic() - start
    assert mail.GetLastError() == 3
    assert elapsed < TIMEOUT + MARGIN, f"{elapsed:.1f} s: {mail.GetLastErrDescription()}"
    start = time.monotonic()
    mail.AddRecipient("", "carol@example.net", 0)
    assert mail.SendMail() == 1  # nothing of the first send is still waiting
    assert time.monotonic() - start < TIMEOUT + MARGIN


def test_a_fast_sender_worker_ends_its_job_within_the_timeout(com):
    with Peer(CASES["EHLO reply dripped"][0]) as peer:
        sender = com.create("FastSender")
        events = com.listen(sender)
        mail = com.create("Mail", ServerAddr="127.0.0.1", ServerPort=peer.port, FromAddr="ann@example.com",
                          Subject="Hello", BodyText="Hi", Timeout=TIMEOUT, PIPELINING=1)
        mail.AddRecipient("", "bob@example.net", 0)
        start = time.monotonic()
        assert sender.Send(mail, 1, None) == 0
        (sent,) = events.wait_for("OnSent")
        assert time.monotonic() - start < TIMEOUT + MARGIN
        assert sent[0] == 3 and "0000274c" in sent[1]
        sender.StopAllThreads()
