"""Handing the message to a queue service: the local one through its pipe (a Windows stand-in records every write of
the frames), and a remote one over HTTP (a local web service reads the request with ElementTree)."""

import base64
import email
import email.policy
import subprocess
import time
import xml.etree.ElementTree as ElementTree

import pytest

from support.web_service import WebService
from support.waiting import PATIENCE, wait_until
from support.wine import BUILD, run_windows, windows_path

# One pipe name for the whole machine. The stand-in runs as a service, and Wine's service manager answers through the
# same RPC service that activates out-of-process COM servers: while the browser tests' activation of their stand-in
# hangs, as it now and then does under Wine, "sc" fails. So these tests run on the browser tests' worker, one after
# the other with them.
PIPE_GROUP = pytest.mark.xdist_group("browser")


def compose(com, **properties):
    settings = dict(FromAddr="ann@example.com", Subject="Queued", BodyText="Later, please")
    settings.update(properties)
    mail = com.create("Mail", **settings)
    mail.AddRecipient("", "bob@example.net", 0)
    return mail


def queue_lines(text):
    """The queue header lines, up to the first header of the message itself."""
    lines = []
    for line in text.split(b"\r\n"):
        if not line.startswith((b"X-", b"\t")):
            break
        lines.append(line.decode())
    return lines


class QueueService:
    """The stand-in as the real service runs: started by the service control manager under the service's name. With
    `genuine` false it is a process of its own that made the pipe first, as any other program could."""

    NAME = "PelorinQueue"

    def __init__(self, tmp_path, instance_reply="inst: yes", mode="ok", genuine=True):
        self.record = tmp_path / "record.txt"
        self.genuine = genuine
        self.process = None
        if genuine:
            settings = tmp_path / "service.txt"
            settings.write_text(f"{windows_path(self.record)}\n{instance_reply}\n{mode}\n")
            command = f"{windows_path(BUILD / 'queue_service_stand_in.exe')} service {windows_path(settings)}"
            # Wine's service manager gives a service process ten seconds to connect, which a process started on a
            # busy machine can miss, and it does not answer while an activation hangs; the service is then made
            # afresh and started again, for a while.
            deadline = time.monotonic() + PATIENCE
            while True:
                # A run that was cut short, or a start that timed out, may have left the service behind.
                run_windows(["wine", "sc", "stop", self.NAME])
                run_windows(["wine", "sc", "delete", self.NAME])
                code, output = run_windows(["wine", "sc", "create", self.NAME, "binPath=", command])
                if code == 0:
                    code, output = run_windows(["wine", "sc", "start", self.NAME])
                if code == 0 or time.monotonic() > deadline:
                    break
                time.sleep(1)
            assert code == 0, f"the queue service did not start:\n{output}"
            wait_until(lambda: self.record.with_name("record.txt.ready").exists())
            return
        self.process = subprocess.Popen(
            ["wine", str(BUILD / "queue_service_stand_in.exe"), windows_path(self.record), instance_reply, mode],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
        )
        assert self.process.stdout.readline().strip() == b"ready"

    def __enter__(self):
        return self

    def __exit__(self, *_):
        if self.genuine:
            if not self.record.with_name("record.txt.done").exists():
                run_windows(["wine", "sc", "stop", self.NAME])
            run_windows(["wine", "sc", "delete", self.NAME])
            return
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(30)

    def finish(self):
        if self.genuine:
            wait_until(lambda: self.record.with_name("record.txt.done").exists())
        else:
            self.process.wait(30)
        data = self.record.read_bytes()
        writes, frames = [], []
        while data:
            line, _, data = data.partition(b"\n")
            if line.startswith(b"frame "):
                text, _, data = data.partition(b"\nend\n")
                frames.append((int(line[6:]), text))
            else:
                writes.append(int(line))
        return writes, frames


@PIPE_GROUP
def test_the_local_service_gets_one_message_frame_in_pieces(com, tmp_path):
    with QueueService(tmp_path) as service:
        mail = compose(com, BodyText="x" * 20000, ServerAddr="smarthost", UserName="ann", Password="pw")
        assert mail.SendMailToQueue() == 0, mail.GetLastErrDescription()
        writes, frames = service.finish()
    ((kind, text),) = frames
    assert kind == 1
    # The frame's head in one write, then the text in pieces of at most 8194 bytes.
    assert writes[0] == 16 and all(size == 8194 for size in writes[1:-1]) and 0 < writes[-1] <= 8194
    assert sum(writes) == 16 + len(text)
    lines = queue_lines(text)
    pairs = dict(host="", port="25", user="ann", password="pw", mailfrom="", helodomain="", ehlo="0", connecttype="0",
                 authType="0", socksProxyServer="", socksProxyPort="1080", socksProxyUser="", socksProxyPassword="",
                 proxyProtocol="1", protocol="0", alias="", drafts="drafts")
    server = [f'{key}="{value}";' for key, value in pairs.items()]
    assert lines == [
        "X-Sender: <ann@example.com>",
        "X-Rcpt-To: <bob@example.net>",
        "X-Delivery-Server:;" + server[0],
        *["\t" + pair for pair in server[1:]],
        "X-SaveCopy: true",
        "X-Charset: utf-8",
        "X-DeliveryNotification:0",
        "X-IgnoreDSNError:0",
        "X-IPv6Policy:0",
    ]
    message = email.message_from_bytes(text, policy=email.policy.default)
    assert message["subject"] == "Queued"


@PIPE_GROUP
@pytest.mark.parametrize(
    "instance_reply, result, frame_kinds",
    [("inst: yes", 0, [8, 1]), ("inst: no", 1, [8])],
)
def test_an_instance_is_asked_for_first(com, tmp_path, instance_reply, result, frame_kinds):
    with QueueService(tmp_path, instance_reply) as service:
        mail = compose(com)
        assert mail.SendMailToQueueEx(" night \r\n") == result
        writes, frames = service.finish()
    assert [kind for kind, _ in frames] == frame_kinds
    assert frames[0][1] == b"inst: night\r\n"
    if result:
        assert "[SendMailToQueueEx] Non-existent instant" in mail.GetLastErrDescription()
        assert mail.GetLastError() == 0


@PIPE_GROUP
@pytest.mark.parametrize("mode", ["huge", "none"])
def test_a_broken_reply_is_a_failure(com, tmp_path, mode):
    with QueueService(tmp_path, mode=mode) as service:
        mail = compose(com)
        assert mail.SendMailToQueue() == 1
        service.finish()
    assert "[SendMailToQueueEx]" in mail.GetLastErrDescription()


@PIPE_GROUP
def test_without_the_service_the_hand_off_fails(com):
    mail = compose(com)
    assert mail.SendMailToQueue() == 1
    assert mail.GetLastErrDescription().endswith("NativeErrorCode: 2 [SendMailToQueueEx]\r\n")


@pytest.mark.parametrize(
    "properties, reason",
    [
        ({"ServerAddr": "mx.example.com", "Password": 'a"b'}, "The value of password may not contain a quote"),
        ({"ServerAddr": "mx.example.com", "UserName": "ann\r\nX-Evil: 1"}, "The value of user may not contain"),
        ({"LogFileName": "C:\\log.txt\r\nX-Evil: 1"}, "The value of X-Queue-Log may not contain a line break."),
        ({"Protocol": 4, "ServerAddr": "graph"}, "UserName and Password for MsGraph is required!"),
    ],
    ids=["quote", "line-break", "log-line", "settings"],
)
def test_a_value_that_would_break_out_of_the_block_is_refused(com, properties, reason):
    with WebService(lambda request: (200, {}, b"")) as remote:
        mail = compose(com, **properties)
        assert mail.PostToRemoteQueue("i", remote.url, "", "") == 1
        assert mail.GetLastErrDescription().startswith("Invalid Parameter: " + reason)
        assert remote.requests == []


def queue_answer(code, message=None):
    text = f"<ResponseMessage>{message}</ResponseMessage>" if message is not None else ""
    return f"<QZResponseBody><QueueResponse><ResponseCode>{code}</ResponseCode>{text}</QueueResponse></QZResponseBody>".encode()


@pytest.mark.parametrize(
    "status, body, result, error",
    [
        (200, queue_answer(" noerror\r\n"), 0, (0, "")),
        (200, queue_answer("Full", "Queue is full"), 1, (500, "SERVER_ERROR: Full Queue is full")),
        (200, queue_answer("Refused"), 1, (500, "SERVER_ERROR: Refused")),
        (200, b"<html>Sign in</html>", 1, (500, "500 Invalid queue response data.\r\n")),
        (404, b"", 1, (404, "SERVER_ERROR: 404 Not Found")),
    ],
    ids=["taken", "refused", "refused-without-message", "malformed", "not-found"],
)
def test_the_remote_queue_answers(com, status, body, result, error):
    received = []

    def answer(request):
        received.append(ElementTree.fromstring(request.body))
        return status, {"Content-Type": "text/xml"}, body

    with WebService(answer) as remote:
        mail = compose(com, SaveCopy=1)
        assert mail.PostToRemoteQueue("a<b&c", remote.url + "/queue", "", "") == result
        assert (mail.GetLastError(), mail.GetLastErrDescription()) == error
        (request,) = remote.requests
    assert (request.path, request.header("Content-Type")) == ("/queue", "text/xml")
    (document,) = received
    assert document.find("QueueRequest/Instance").text == "a<b&c"
    text = base64.b64decode(document.find("QueueRequest/PostData").text)
    lines = queue_lines(text)
    assert [line.split(":")[0] for line in lines] == [
        "X-Sender", "X-Rcpt-To", "X-Charset", "X-DeliveryNotification", "X-IgnoreDSNError", "X-IPv6Policy"]
    assert email.message_from_bytes(text, policy=email.policy.default)["subject"] == "Queued"


@PIPE_GROUP
def test_a_pipe_that_another_process_made_first_gets_nothing(com, tmp_path):
    with QueueService(tmp_path, genuine=False) as squatter:
        mail = compose(com, ServerAddr="smarthost", UserName="ann", Password="secret-pw")
        assert mail.SendMailToQueue() == 1
        assert "[SendMailToQueueEx] Not the queue service" in mail.GetLastErrDescription()
        writes, frames = squatter.finish()
    assert writes == frames == []
