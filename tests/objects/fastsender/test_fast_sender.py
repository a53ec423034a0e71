"""The FastSender object through the registered DLL: jobs queued from Mail objects and files, delivered by its
workers, each reported once with OnSent."""

import asyncio
import threading

import pytest

from support.com_host import NOTHING, ComError, ComHost
from support.group_peer import ENVELOPE, GroupPeer
from support.smtp_server import SmtpServer
from support.waiting import wait_until


@pytest.fixture(params=["sta", "mta"])
def com(request):
    with ComHost(request.param) as host:
        yield host


def make_mail(com, server, subject="Hello", body="Hi", to="bob@example.net", **properties):
    mail = com.create(
        "Mail", ServerAddr=server.host, ServerPort=server.port, FromAddr="ann@example.com", Subject=subject,
        BodyText=body, **properties,
    )
    mail.AddRecipient("", to, 0)
    return mail


class Dialogue:
    """A server of our own that speaks SMTP through a script per connection, for the failures that a real one does
    not make. `behave(number)` names what the connection numbered so gets: "accept", "refuse-mail", "refuse-rcpt",
    "refuse-data", "stall-greeting", "stall-data", "drop-greeting", "drop-data" or "hold-data" (stalls until released)."""

    def __init__(self, behave=lambda number: "accept", per_message=None):
        self.behave = behave
        # When given, names the behaviour anew for each message that a connection carries.
        self.per_message = per_message
        self.accepted = []  # the Subject line of every message taken with 250
        self.connections = 0
        self.commands = []
        self.released = asyncio.Event()
        self._loop = asyncio.new_event_loop()
        self._server = self._loop.run_until_complete(asyncio.start_server(self._serve, "127.0.0.1", 0))
        self.host, self.port = "127.0.0.1", self._server.sockets[0].getsockname()[1]
        self._thread = threading.Thread(target=self._loop.run_forever, daemon=True)
        self._thread.start()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.release()

        async def hang_up():
            self._server.close()
            tasks = asyncio.all_tasks() - {asyncio.current_task()}
            for task in tasks:
                task.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)

        asyncio.run_coroutine_threadsafe(hang_up(), self._loop).result()
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join()
        self._loop.close()

    def release(self):
        self._loop.call_soon_threadsafe(self.released.set)

    async def _serve(self, reader, writer):
        self.connections += 1
        number = self.connections
        try:
            await self._converse(self.behave(number), reader, writer)
        except (ConnectionError, asyncio.IncompleteReadError):
            pass
        finally:
            writer.close()

    async def _converse(self, behaviour, reader, writer):
        async def say(text):
            writer.write(text.encode())
            await writer.drain()

        if behaviour == "drop-greeting":
            return
        if behaviour == "stall-greeting":
            await asyncio.sleep(3600)
        await say("220 mail.test ready\r\n")
        while line := await reader.readline():
            verb = line[:4].upper()
            self.commands.append(line.decode(errors="replace").rstrip())
            if verb in (b"EHLO", b"HELO"):
                await say("250-mail.test\r\n250 PIPELINING\r\n" if verb == b"EHLO" else "250 mail.test\r\n")
            elif verb == b"MAIL":
                if self.per_message:
                    behaviour = self.per_message()
                await say("550 no\r\n" if behaviour == "refuse-mail" else "250 ok\r\n")
            elif verb == b"RCPT":
                await say("550 no such user\r\n" if behaviour == "refuse-rcpt" else "250 ok\r\n")
            elif verb == b"DATA":
                await say("354 go on\r\n")
                content = b""
                while (piece := await reader.readline()) != b".\r\n":
                    if not piece:
                        return
                    content += piece
                if behaviour == "drop-data":
                    return
                if behaviour == "stall-data":
                    await asyncio.sleep(3600)
                if behaviour == "hold-data":
                    await self.released.wait()
                if behaviour == "refuse-data":
                    await say("554 refused\r\n")
                    continue
                subject = next(
                    (part[9:].decode() for part in content.split(b"\r\n") if part.startswith(b"Subject: ")), ""
                )
                self.accepted.append(subject)
                await say("250 queued\r\n")
            elif verb == b"RSET":
                await say("250 ok\r\n")
            elif verb == b"QUIT":
                await say("221 bye\r\n")
                return
            else:
                await say("500 what\r\n")


# ---- Properties and arguments


def test_properties_store_their_bounds(com):
    sender = com.create("FastSender")
    assert (sender.MaxThreads, sender.KeepConnection, sender.MaxMessagePerConnection) == (5, 0, 18)
    for name, given, stored in [
        ("MaxThreads", 0, 2),
        ("MaxThreads", -3, 2),
        ("MaxThreads", 16, 16),
        ("MaxMessagePerConnection", -1, 0),
        ("MaxMessagePerConnection", 7, 7),
        ("KeepConnection", 5, 1),
        ("KeepConnection", -1, 0),
        ("ComputerName", "client.example.com", "client.example.com"),
        ("ComputerName", None, ""),
    ]:
        setattr(sender, name, given)
        assert getattr(sender, name) == stored, name


def test_bad_arguments_queue_nothing(com, tmp_path):
    sender = com.create("FastSender")
    mail = com.create("Mail", FromAddr="ann@example.com")
    empty = tmp_path / "empty.eml"
    empty.write_bytes(b"")
    assert sender.Send(NOTHING, 1, "p") == 1
    assert sender.Test(NOTHING, 1, "p") == 1
    assert sender.SendByPickup(None, mail, 1, "p") == 1
    assert sender.SendEmlFile(tmp_path / "missing.eml", "ann@example.com", "bob@example.net", 1, "p", None) == 1
    assert sender.SendEmlFile(empty, "ann@example.com", "bob@example.net", 1, "p", None) == 1
    assert sender.SendEmlFile(empty, None, "bob@example.net", 1, "p", None) == 1
    assert (sender.GetQueuedCount(), sender.GetCurrentThreads()) == (0, 0)


# ---- Delivery


def test_a_job_reaches_the_server_byte_for_byte_and_is_reported_once(com):
    with SmtpServer() as smtp:
        sender = com.create("FastSender")
        events = com.listen(sender)
        # A letter whose UTF-8 form holds a byte that the ANSI code page lacks.
        mail = make_mail(com, smtp, body="\u00ddes, gr\u00fc\u00dfe", Charset="utf-8", TransferEncoding=2)
        assert sender.Send(mail, 7, "first") == 0
        # The job is a copy: changing the Mail object at once changes nothing that is sent.
        mail.Subject = "Changed"
        (sent,) = events.wait_for("OnSent")
        assert sent == (0, "127.0.0.1", 7, "first", "ann@example.com", "bob@example.net;")
        delivery = smtp.only()
        assert delivery.message["Subject"] == "Hello"
        # Text that no transfer encoding was asked for goes out quoted-printable, as 7bit cannot carry its bytes.
        assert delivery.message["Content-Transfer-Encoding"] == "quoted-printable"
        assert delivery.message.get_content().rstrip("\r\n") == "\u00ddes, gr\u00fc\u00dfe"
        assert events.names()[0] == "OnBeforeConnect"
        assert {"OnConnected", "OnSending"} <= set(events.names())
        assert all(event[-2:] == (7, "first") for event in events.of("OnConnected") + events.of("OnSending"))
        sender.StopAllThreads()
        assert (sender.GetCurrentThreads(), sender.GetIdleThreads()) == (0, 0)


def test_failures_reach_the_client_only_through_on_sent(com):
    cases = {1: "refuse-rcpt", 2: "refuse-mail", 3: "refuse-data"}
    with Dialogue(lambda number: cases[number]) as server:
        sender = com.create("FastSender", MaxThreads=1)
        events = com.listen(sender)
        for key in cases:
            assert sender.Send(make_mail(com, server), key, None) == 0
        results = {sent[2]: sent[:2] for sent in events.wait_for("OnSent", 3)}
        assert results[1][0] == 7 and results[1][1].startswith("Error with sending recipients; Server says: 550")
        assert results[2][0] == 5 and results[2][1].startswith("Error with sending sender; Server says: 550")
        assert results[3][0] == 8 and "554 refused" in results[3][1]
        assert server.accepted == []
        sender.StopAllThreads()


def test_a_test_job_asks_for_the_recipients_without_a_message(com):
    with Dialogue() as server:
        sender = com.create("FastSender")
        events = com.listen(sender)
        assert sender.Test(make_mail(com, server), 3, "t") == 0
        assert events.wait_for("OnSent")[0][:4] == (0, "127.0.0.1", 3, "t")
        assert any(command.startswith("RCPT TO:<bob@example.net>") for command in server.commands)
        assert "DATA" not in server.commands
        sender.StopAllThreads()


def test_before_connect_may_change_the_server(com, tmp_path):
    """A message file has no server of its own; a sink points it at one."""
    # The data's end adds the last line end.
    content = b"From: ann@example.com\r\nTo: bob@example.net\r\nSubject: From a file\r\n\r\n\xe9t\xe9 \x9d"
    eml = tmp_path / "message.eml"
    eml.write_bytes(content)
    with SmtpServer() as smtp:
        sender = com.create("FastSender")
        events = com.listen(
            sender, OnBeforeConnect=lambda server, user, password, port, ssl: (smtp.host, user, password, smtp.port, ssl)
        )
        assert sender.SendEmlFile(eml, "ann@example.com", "bob@localhost", 4, "eml", None) == 0
        sent = events.wait_for("OnSent")[0]
        assert sent[:3] == (0, "127.0.0.1", 4), sent
        delivery = smtp.only()
        assert (delivery.sender, delivery.recipients) == ("ann@example.com", ["bob@localhost"])
        assert delivery.content == content + b"\r\n"
        sender.StopAllThreads()


def test_before_connect_may_ask_for_tls_but_not_turn_it_off(com):
    with Dialogue() as server:
        sender = com.create("FastSender")
        events = com.listen(sender, OnBeforeConnect=lambda *values: (*values[:4], True))
        assert sender.Send(make_mail(com, server), 1, None) == 0
        # TLS when the server offers it: the greeting is EHLO, where a plain job says HELO, and this server offers
        # none, so the session goes on in the clear.
        assert events.wait_for("OnSent")[0][0] == 0
        assert server.commands[0].startswith("EHLO ")


@pytest.mark.parametrize(
    "protocol, test, code, description",
    [
        (3, True, 8, "Error with sending recipients; Http protocol doesn't support testing address."),
        (1, False, 10, "Error with Exchange EWS; "),
        (4, False, 13, "Error with MsGraph Api; "),
    ],
)
def test_jobs_for_the_http_services_fail_with_their_code(com, protocol, test, code, description):
    sender = com.create("FastSender")
    events = com.listen(sender)
    # Nothing listens on port 1, so no request leaves the machine.
    mail = com.create("Mail", FromAddr="ann@example.com", Subject="x", BodyText="x", Protocol=protocol,
                      ServerAddr="127.0.0.1:1", UserName="ann", Password="pw")
    mail.AddRecipient("", "bob@example.net", 0)
    assert (sender.Test if test else sender.Send)(mail, 1, None) == 0
    sent = events.wait_for("OnSent")[0]
    assert sent[0] == code and sent[1].startswith(description), sent
    assert "OnConnected" not in events.names()


def test_line_breaks_in_the_envelope_never_reach_the_wire(com, tmp_path):
    eml = tmp_path / "message.eml"
    eml.write_bytes(b"Subject: x\r\n\r\nx\r\n")
    with Dialogue() as server:
        sender = com.create("FastSender")
        events = com.listen(
            sender, OnBeforeConnect=lambda _s, user, password, _p, ssl: (server.host, user, password, server.port, ssl)
        )
        sender.SendEmlFile(eml, "ann@example.com", "bob@localhost\r\nRCPT TO:<eve@example.org>", 1, None, None)
        sender.SendEmlFile(eml, "ann@example.com\r\nRSET", "bob@localhost", 2, None, None)
        codes = {sent[2]: sent[0] for sent in events.wait_for("OnSent", 2)}
        assert codes == {1: 7, 2: 5}
        assert not any("eve@" in command or command == "RSET" for command in server.commands)
        sender.StopAllThreads()


# ---- Pickup folder


def test_a_pickup_job_writes_one_file_with_its_receivers(com, tmp_path):
    sender = com.create("FastSender")
    events = com.listen(sender)
    mail = com.create("Mail", FromAddr="ann@example.com", Subject="Picked", BodyText="Hi", ServerAddr="")
    mail.AddRecipient("", "a@example.net", 0)
    mail.AddRecipient("", "b@example.net", 1)
    assert sender.SendByPickup(tmp_path, mail, 9, "pick") == 0
    assert events.wait_for("OnSent")[0][:4] == (0, "", 9, "pick")
    (written,) = tmp_path.glob("*.eml")
    head, _, rest = written.read_bytes().partition(b"\r\n\t")
    assert head == b"x-receiver: a@example.net,"
    assert rest.startswith(b"b@example.net\r\nFrom: ") or rest.startswith(b"b@example.net\r\n")
    assert b"Subject: Picked" in rest
    # Neither a connection nor a session log of any kind.
    assert "OnConnected" not in events.names()
    sender.StopAllThreads()


def test_a_pickup_file_that_cannot_be_written_fails_with_its_reason(com, tmp_path):
    sender = com.create("FastSender")
    events = com.listen(sender)
    mail = com.create("Mail", FromAddr="ann@example.com", Subject="x", BodyText="x")
    mail.AddRecipient("", "a@example.net", 0)
    assert sender.SendByPickup(tmp_path / "no" / "such" / "folder", mail, 1, None) == 0
    code, description = events.wait_for("OnSent")[0][:2]
    assert code == 8 and description.startswith("Failed to create the pickup file; 00000003")
    sender.StopAllThreads()


# ---- Pause, stop and the event lock


def test_pause_holds_the_report_until_resume(com):
    with Dialogue() as server:
        sender = com.create("FastSender", MaxThreads=1)
        events = com.listen(sender)
        sender.Pause()
        assert sender.Send(make_mail(com, server, subject="One"), 1, None) == 0
        wait_until(lambda: server.accepted == ["One"] and "RSET" not in server.commands and server.commands[-1:] != [])
        # The delivery has ended; its worker is held before the report.
        wait_until(lambda: sender.GetIdleThreads() == 0 and sender.GetCurrentThreads() == 1)
        assert events.of("OnSent") == []
        sender.Resume()
        assert events.wait_for("OnSent")[0][:3] == (0, "127.0.0.1", 1)
        sender.StopAllThreads()


def test_stop_ends_a_delivery_in_the_middle_without_a_report(com):
    with Dialogue(lambda number: "hold-data" if number == 1 else "accept") as server:
        sender = com.create("FastSender", MaxThreads=2)
        events = com.listen(sender)
        mail = make_mail(com, server, subject="Held", Timeout=600)
        assert sender.Send(mail, 1, None) == 0
        wait_until(lambda: "DATA" in server.commands)
        assert sender.Send(mail, 2, None) == 0
        events.wait_for("OnSent")
        sender.Pause()
        sender.Send(mail, 3, None)
        sender.StopAllThreads()
        assert (sender.GetCurrentThreads(), sender.GetIdleThreads(), sender.GetQueuedCount()) == (0, 0, 0)
        assert [sent[2] for sent in events.of("OnSent")] == [2]
        # The sender is whole again: not paused, and new jobs start new workers.
        server.release()
        assert sender.Send(make_mail(com, server, subject="After"), 4, None) == 0
        assert events.wait_for("OnSent", 2)[1][:3] == (0, "127.0.0.1", 4)
        sender.StopAllThreads()


def test_clearing_the_queue_frees_waiting_jobs_without_a_report(com):
    with Dialogue(lambda number: "hold-data") as server:
        sender = com.create("FastSender", MaxThreads=1)
        events = com.listen(sender)
        mail = make_mail(com, server, Timeout=600)
        for key in range(4):
            assert sender.Send(mail, key, None) == 0
        wait_until(lambda: "DATA" in server.commands)
        assert sender.GetQueuedCount() == 3
        sender.ClearQueuedMails()
        assert sender.GetQueuedCount() == 0
        server.release()
        assert [sent[2] for sent in events.wait_for("OnSent")] == [0]
        sender.StopAllThreads()
        assert [sent[2] for sent in events.of("OnSent")] == [0]


def test_the_event_lock_holds_back_every_report(com):
    with Dialogue() as server:
        sender = com.create("FastSender", MaxThreads=3)
        events = com.listen(sender)
        sender.LockEvent()
        for key in range(3):
            assert sender.Send(make_mail(com, server, subject=f"S{key}"), key, None) == 0
        # Every worker has taken its job and waits at its first event, before it connects.
        wait_until(lambda: (sender.GetQueuedCount(), sender.GetIdleThreads(), sender.GetCurrentThreads()) == (0, 0, 3))
        assert (events.names(), server.connections) == ([], 0)
        sender.UnlockEvent()
        sender.UnlockEvent()  # one too many does nothing
        assert sorted(sent[2] for sent in events.wait_for("OnSent", 3)) == [0, 1, 2]
        sender.StopAllThreads()


def test_holding_the_events_while_a_worker_fires_into_the_client_does_not_deadlock(com):
    # Progress events fire all through a long DATA; each hold that comes while one is on its way to the client's
    # apartment waits for it, and that apartment must go on taking calls meanwhile.
    with SmtpServer() as server:
        sender = com.create("FastSender", MaxThreads=1)
        events = com.listen(sender)
        assert sender.Send(make_mail(com, server, body="line of text\r\n" * 200_000), 1, None) == 0
        holds = 0
        while not events.of("OnSent"):
            sender.LockEvent()
            sender.UnlockEvent()
            holds += 1
        assert events.of("OnSent")[0][0] == 0 and len(events.of("OnSending")) > 1, holds
        sender.StopAllThreads()


# ---- Kept connections


def test_kept_connections_carry_their_limit_and_serve_only_jobs_of_the_same_settings(com):
    with Dialogue() as server:
        sender = com.create("FastSender", MaxThreads=1, KeepConnection=1, MaxMessagePerConnection=3)
        events = com.listen(sender)
        for key in range(7):
            assert sender.Send(make_mail(com, server, subject=f"M{key}"), key, None) == 0
        events.wait_for("OnSent", 7)
        # Three messages a connection; the third ends it with QUIT, the others with RSET, and the last connection
        # waits in the pool.
        assert server.connections == 3
        # The last RSET follows the last report.
        wait_until(lambda: server.commands.count("RSET") == 5)
        assert server.commands.count("QUIT") == 2
        # A job bound to a local address would have made another connection.
        assert sender.Send(make_mail(com, server, subject="Bound", LocalIP="127.0.0.1"), 8, None) == 0
        events.wait_for("OnSent", 8)
        assert server.connections == 4
        assert all(sent[0] == 0 for sent in events.of("OnSent"))
        sender.StopAllThreads()


def test_a_connection_that_timed_out_is_never_kept(com):
    with Dialogue(lambda number: "stall-data" if number == 1 else "accept") as server:
        sender = com.create("FastSender", MaxThreads=1, KeepConnection=1)
        events = com.listen(sender)
        assert sender.Send(make_mail(com, server, subject="Late", Timeout=1), 1, None) == 0
        assert sender.Send(make_mail(com, server, subject="Next", Timeout=1), 2, None) == 0
        first, second = events.wait_for("OnSent", 2)
        assert first[0] == 8 and "data confirmation" in first[1]
        assert second[:3] == (0, "127.0.0.1", 2)
        assert server.connections == 2
        sender.StopAllThreads()



# With PIPELINING on both sides, the RSET after a message on a kept connection waits for the next message and goes
# out in one write with its envelope (RFC 2920), its reply read first. A kept connection that has gone, or that
# refuses that RSET, fails before the next message begins on it: that message goes on a new connection.
@pytest.mark.parametrize(
    "peer, first, groups, connections",
    [
        (dict(), 0, [ENVELOPE, b"RSET\r\n" + ENVELOPE], 1),
        (dict(first_end=b"554 refused\r\n"), 8, [ENVELOPE, b"RSET\r\n" + ENVELOPE], 1),
        (dict(first_end=b"554 refused\r\n", reset_reply=b"502 not now\r\n"), 8, [ENVELOPE, b"RSET\r\n" + ENVELOPE], 2),
        (dict(hang_up=True), 0, [ENVELOPE], 2),
    ],
    ids=["taken", "refused", "reset refused", "hung up"],
)
def test_a_kept_connection_sends_its_rset_with_the_next_envelope(com, peer, first, groups, connections):
    with GroupPeer(**peer) as server:
        sender = com.create("FastSender", MaxThreads=1, KeepConnection=1)
        events = com.listen(sender)
        for key in (1, 2):
            assert sender.Send(make_mail(com, server, subject=f"M{key}", PIPELINING=1), key, None) == 0
        reports = events.wait_for("OnSent", 2)
        assert [report[0] for report in reports] == [first, 0], reports
        assert [number for number, message in server.delivered if b"Subject: M2" in message] == [connections]
        assert server.connections == connections
        assert [data for number, data in server.writes if number == 1 and data.endswith(b"DATA\r\n")] == groups
        assert not any(b"RSET" in data for _, data in server.writes if not data.endswith(b"DATA\r\n"))
        sender.StopAllThreads()


# ---- Many jobs against a server that misbehaves


def test_a_thousand_jobs_on_sixteen_workers_are_each_reported_once_and_truthfully():
    import random

    chance = random.Random(20261229)
    # Per connection: whether it gets as far as the greeting; per message: what the server does with it.
    greetings = ["accept"] * 90 + ["drop-greeting"] * 5 + ["stall-greeting"] * 5
    messages = ["accept"] * 75 + ["refuse-rcpt"] * 6 + ["refuse-mail"] * 5 + ["refuse-data"] * 6
    messages += ["drop-data"] * 4 + ["stall-data"] * 4
    jobs = 1000
    with (
        Dialogue(lambda number: chance.choice(greetings), lambda: chance.choice(messages)) as server,
        ComHost("mta") as com,
    ):
        sender = com.create("FastSender", MaxThreads=16, KeepConnection=1, MaxMessagePerConnection=5)
        events = com.listen(sender)
        mail = make_mail(com, server, Timeout=1)

        # A first round brings every lazily made resource of the process into being.
        for key in range(16):
            mail.Subject = f"warm-{key}"
            sender.Send(mail, -1 - key, None)
        events.wait_for("OnSent", 16)
        sender.StopAllThreads()
        handles, threads = com.run("census")
        del events[:]
        server.accepted.clear()

        most = 0
        for key in range(jobs):
            mail.Subject = f"job-{key}"
            assert sender.Send(mail, key, f"p{key}") == 0
            if key % 50 == 0:
                most = max(most, sender.GetCurrentThreads())
        sent = events.wait_for("OnSent", jobs, patience=120)
        most = max(most, sender.GetCurrentThreads())

        assert sorted(report[2] for report in sent) == list(range(jobs))
        assert all(report[3] == f"p{report[2]}" for report in sent)
        accepted = {key: server.accepted.count(f"job-{key}") for key in range(jobs)}
        assert all(accepted[report[2]] == 1 for report in sent if report[0] == 0)
        assert max(accepted.values()) == 1, "a message went out twice"
        failures = {report[0] for report in sent if report[0] != 0}
        assert failures <= {3, 5, 7, 8}
        # The script has something of each kind; the server's failures reached the client.
        assert {3, 5, 7, 8} <= failures
        assert most <= 16

        sender.StopAllThreads()
        assert (sender.GetCurrentThreads(), sender.GetIdleThreads(), sender.GetQueuedCount()) == (0, 0, 0)
        assert com.run("census") == [handles, threads]


def test_a_message_that_cannot_be_built_is_not_queued(com):
    from security.keys import make_keys

    keys = make_keys()
    sender = com.create("FastSender")
    mail = com.create("Mail", FromAddr="ann@example.com", Subject="Sealed", BodyText="x")
    mail.AddRecipient("", "carol@example.net", 0)
    # A recipient certificate that cannot encrypt fails the build.
    certificate = com.create("Certificate")
    assert certificate.LoadCertFromFile(keys / "carol.pem")
    mail.RecipientsCerts.Add(certificate)
    for send in (sender.Send, lambda *arguments: sender.SendByPickup(keys, *arguments)):
        with pytest.raises(ComError) as raised:
            send(mail, 1, None)
        assert raised.value.code == 0x80020009
        assert raised.value.description.startswith("Failed to generate message content; ")
    assert (sender.GetQueuedCount(), sender.GetCurrentThreads()) == (0, 0)
