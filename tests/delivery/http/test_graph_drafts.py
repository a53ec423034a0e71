"""Microsoft Graph's roads through a draft, against a local service that keeps drafts and upload sessions as Graph
does: the large message is taken apart, every attachment reaches the draft, upload ranges must add up, and the bytes
put together again must be those of the file."""

import base64
import email
import email.policy
import json
import re

import pytest

from support.web_service import WebService

TOKEN = "eyJ.graph-token"
USER = "ann@example.com"
DRAFT_ID = "AAMk/draft+1="
RANGE = re.compile(r"bytes (\d+)-(\d+)/(\d+)")


class GraphService:
    def __init__(self, upload_url=True, draft_id=DRAFT_ID):
        self.drafts, self.attachments, self.uploads, self.sent, self.whole = [], [], {}, [], []
        self.upload_url, self.draft_id = upload_url, draft_id
        self.web = WebService(self.answer)
        self.base = f"/v1.0/users/{USER}/messages"
        self.escaped_id = DRAFT_ID.replace("/", "%2F")

    def __enter__(self):
        self.web.__enter__()
        return self

    def __exit__(self, *failure):
        self.web.__exit__(*failure)

    def answer(self, request):
        if request.path.startswith("/upload/"):
            assert request.header("Authorization") is None  # the URL is its own authority
            first, last, size = map(int, RANGE.fullmatch(request.header("Content-Range")).groups())
            upload = self.uploads[request.path]
            assert first == len(upload["bytes"]) and last - first + 1 == len(request.body) and size == upload["size"]
            upload["bytes"] += request.body
            upload["ranges"].append((first, last))
            return (201 if last + 1 == size else 200), {}, b"{}"
        assert request.header("Authorization") == f"Bearer {TOKEN}"
        if request.method == "POST" and request.path == self.base:
            assert request.header("Content-Type") == "text/plain"
            self.drafts.append(email.message_from_bytes(base64.b64decode(request.body), policy=email.policy.default))
            answer = {"id": self.draft_id} if self.draft_id else {}
            return 201, {"Content-Type": "application/json"}, json.dumps(answer).encode()
        if request.path == f"/v1.0/users/{USER}/sendMail":
            self.whole.append(base64.b64decode(request.body))
            return 202, {}, b""
        draft = f"{self.base}/{self.escaped_id}"
        if request.path == f"{draft}/attachments/":
            item = json.loads(request.body)
            item["bytes"] = base64.b64decode(item.pop("contentBytes"))
            self.attachments.append(item)
            return 201, {}, b"{}"
        if request.path == f"{draft}/attachments/createUploadSession":
            item = json.loads(request.body)["AttachmentItem"]
            path = f"/upload/{len(self.uploads)}?authtoken=SECRET-{len(self.uploads)}"
            self.uploads[path] = dict(item, bytes=b"", ranges=[])
            answer = {"uploadUrl": self.web.url + path} if self.upload_url else {"id": "session"}
            return 201, {"Content-Type": "application/json"}, json.dumps(answer).encode()
        if request.path == f"{draft}/send":
            assert request.body == b""
            self.sent.append(request)
            return 202, {}, b""
        return 404, {}, b'{"error":"unknown path"}'


def compose(com, graph, tmp_path, files=(), **properties):
    settings = dict(ServerAddr=graph.web.address, Protocol=4, UserName=USER, Password=TOKEN, AuthType=5,
                    LogFileName=str(tmp_path / "graph.log"), FromAddr=USER, Subject="Big", BodyText="See attached")
    settings.update(properties)
    mail = com.create("Mail", **settings)
    mail.AddRecipient("", "bob@example.net", 0)
    for name, content in files:
        path = tmp_path / name
        path.write_bytes(content)
        assert mail.AddAttachment(str(path)) == 0
    return mail


def pattern(size, seed):
    return bytes((i * 7 + seed) % 251 for i in range(size))


def test_a_large_message_goes_through_a_draft_and_its_attachments(com, tmp_path):
    small, exact, large = pattern(1000, 1), pattern(0x200000, 2), pattern(0x300000, 3)
    with GraphService() as graph:
        mail = compose(com, graph, tmp_path, [("small.bin", small), ("exact.bin", exact), ("large.bin", large)])
        events = com.listen(mail)
        assert mail.SendMail() == 0, mail.GetLastErrDescription()

        (draft,) = graph.drafts
        assert draft["subject"] == "Big" and "See attached" in draft.get_body().get_content()
        assert [part.get_filename() for part in draft.iter_attachments()] == []
        # The one of exactly 2 MiB still goes in one request; one byte more would need an upload session.
        assert [(item["name"], item["isInline"], item["bytes"]) for item in graph.attachments] == [
            ("small.bin", False, small), ("exact.bin", False, exact)]
        (upload,) = graph.uploads.values()
        assert (upload["name"], upload["size"], upload["bytes"] == large) == ("large.bin", len(large), True)
        assert upload["ranges"] == [(0, 1048575), (1048576, 2097151), (2097152, 3145727)]
        assert len(graph.sent) == 1

    # One connection and one login for all the requests of the road.
    assert events.names().count("OnConnected") == events.names().count("OnAuthenticated") == 1
    sending = events.of("OnSending")
    assert sending[-1][0] == sending[-1][1] and all(sent <= total for sent, total in sending)
    assert [sent for sent, _ in sending] == sorted(sent for sent, _ in sending)
    log = (tmp_path / "graph.log").read_text(errors="replace")
    assert "/upload/0 ..." in log and "SECRET" not in log


def test_a_large_draft_is_never_sent(com, tmp_path):
    with GraphService() as graph:
        mail = compose(com, graph, tmp_path, [("large.bin", pattern(0x280000, 4))])
        events = com.listen(mail)
        assert mail.SaveAsDraft() == 0, mail.GetLastErrDescription()
        assert len(graph.drafts) == 1 and len(graph.uploads) == 1 and graph.sent == []
        sent, total = events.of("OnSending")[-1]
        assert sent == total


def test_a_small_draft_is_the_whole_message(com, tmp_path):
    with GraphService() as graph:
        mail = compose(com, graph, tmp_path, [("small.bin", b"tiny")])
        assert mail.SaveAsDraft() == 0, mail.GetLastErrDescription()
        (draft,) = graph.drafts
        assert [part.get_filename() for part in draft.iter_attachments()] == ["small.bin"]
        assert graph.attachments == [] and graph.sent == []


@pytest.mark.parametrize(
    "service, description",
    [
        (dict(draft_id=None), 'Error with MsGraph Api; SERVER_ERROR: The server created no draft (its answer holds no "id").'),
        (dict(upload_url=False),
         'Error with MsGraph Api; SERVER_ERROR: The server opened no upload session (its answer holds no "uploadUrl").'),
    ],
    ids=["no-id", "no-upload-url"],
)
def test_a_missing_id_or_upload_url_fails_at_once(com, tmp_path, service, description):
    with GraphService(**service) as graph:
        mail = compose(com, graph, tmp_path, [("large.bin", pattern(0x280000, 5))])
        assert mail.SendMail() == 1
        assert (mail.GetLastError(), mail.GetLastErrDescription()) == (13, description)
        assert graph.sent == [] and all(upload["bytes"] == b"" for upload in graph.uploads.values())


def test_the_keep_flag_posts_a_large_message_whole(com, tmp_path):
    received = []
    with WebService(lambda request: received.append(request) or (202, {}, b"")) as service:
        mail = com.create("Mail", ServerAddr=service.address, Protocol=4, UserName=USER, Password=TOKEN, AuthType=5,
                          FromAddr=USER, Subject="Whole", BodyText="x", SpecialFlags=0x4000)
        mail.AddRecipient("", "bob@example.net", 0)
        path = tmp_path / "large.bin"
        path.write_bytes(pattern(0x280000, 6))
        assert mail.AddAttachment(str(path)) == 0
        assert mail.SendMail() == 0, mail.GetLastErrDescription()
    (request,) = received
    assert request.path == f"/v1.0/users/{USER}/sendMail"
    message = email.message_from_bytes(base64.b64decode(request.body), policy=email.policy.default)
    (attachment,) = message.iter_attachments()
    assert attachment.get_content() == pattern(0x280000, 6)


def signed_message(size):
    content = base64.encodebytes(pattern(size, 7)).replace(b"\n", b"\r\n")
    return (
        b"From: ann@example.com\r\nTo: bob@example.net\r\nSubject: Signed\r\nMIME-Version: 1.0\r\n"
        b'Content-Type: multipart/signed; protocol="application/pkcs7-signature"; micalg=sha-256; boundary="s"\r\n\r\n'
        b'--s\r\nContent-Type: multipart/mixed; boundary="m"\r\n\r\n'
        b"--m\r\nContent-Type: text/plain\r\n\r\nSigned text\r\n"
        b'--m\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename="big.bin"\r\n'
        b"Content-Transfer-Encoding: base64\r\n\r\n" + content + b"--m--\r\n"
        b"\r\n--s\r\nContent-Type: application/pkcs7-signature; name=smime.p7s\r\n"
        b"Content-Transfer-Encoding: base64\r\n\r\nMIIBsignature\r\n--s--\r\n"
    )


def test_a_signed_message_is_never_taken_apart(com, tmp_path):
    raw = signed_message(0x280000)
    path = tmp_path / "signed.eml"
    path.write_bytes(raw)
    with GraphService() as graph:
        mail = compose(com, graph, tmp_path)
        assert mail.LoadRawMessage(str(path), 0) == 0, mail.GetLastErrDescription()
        assert mail.SendMail() == 0, mail.GetLastErrDescription()
        assert graph.whole == [raw] and graph.drafts == [] and len(graph.web.requests) == 1

        # The same message unsigned goes through a draft.
        path.write_bytes(raw.replace(b"multipart/signed", b"multipart/mixed"))
        assert mail.LoadRawMessage(str(path), 0) == 0
        assert mail.SendMail() == 0, mail.GetLastErrDescription()
        assert len(graph.drafts) == 1 and len(graph.uploads) == 1
