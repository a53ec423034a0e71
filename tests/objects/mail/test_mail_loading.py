"""Messages read back into the Mail object, and HTML documents imported with their pictures, as a script does it.
The messages are written by Python's email package, rebuilt by the Mail object and judged by the same package."""

import base64
import http.server
import random
import socket
import threading
from email.message import EmailMessage
from email.policy import SMTP, default

import pytest

from support.smtp_server import parse_message
from support.wine import windows_path

PNG = b"\x89PNG\r\n\x1a\n" + bytes(range(256)) * 3
GIF = b"GIF89a" + bytes(range(200, 256)) * 5
DATA_GIF = b"GIF89a\x01\x00\x01\x00\x80\x00\x00"
PDF = b"%PDF-1.4\n" + bytes(range(256)) * 40 + b"\r\n%%EOF"


@pytest.fixture
def mail(com):
    return com.create("Mail")


def nested_message():
    """mixed[alternative[plain, related[html, picture]], pdf, text file], in two charsets and three encodings."""
    message = EmailMessage()
    message["From"] = "Ann Example <ann@example.com>"
    message["To"] = '"Doe, John" <jd@example.net>, bob@example.net'
    message["Cc"] = "Jürgen Müller <j@example.org>"
    message["Subject"] = "Grüße aus Köln — 日本語"
    message["Date"] = "Tue, 29 Dec 2026 14:05:09 +0100"
    message["X-Private"] = "not carried over"
    message.set_content("Plain text, with Ümlauts.\nSecond line.\n", charset="iso-8859-1", cte="quoted-printable")
    message.add_alternative(
        '<html><body><p>Grüße</p><img src="cid:pic1@example.com"></body></html>\n', subtype="html", cte="base64"
    )
    message.get_payload()[1].add_related(PNG, "image", "png", cid="<pic1@example.com>")
    message.add_attachment(PDF, maintype="application", subtype="pdf", filename="report.pdf")
    message.add_attachment("a text file\n", filename="notes.txt", cte="8bit")
    return message


def single_text_message():
    message = EmailMessage()
    message["From"] = "=?koi8-r?b?8NLJ18XU?= <p@example.ru>"
    message["To"] = "ivan@example.ru"
    message["Subject"] = "Привет"
    message.set_content("Привет, мир!\n", charset="koi8-r", cte="8bit")
    return message


def single_part_attachment():
    """A message that is one PDF: its own From and To lines stand right above the part's lines."""
    message = EmailMessage()
    message["From"] = "old-sender@example.com"
    message["To"] = "old-to@example.com"
    message["Subject"] = "Only a file"
    message.set_content(PDF, maintype="application", subtype="pdf", filename="only.pdf")
    return message


def as_bytes(message, line_end):
    return message.as_bytes(policy=(SMTP if line_end == "crlf" else default))


def attachments(message):
    """The attachments by name; the line ends of a text part travel as CR LF."""
    found = {}
    for part in message.iter_attachments():
        content = part.get_content()
        found[part.get_filename()] = content.replace("\r\n", "\n") if isinstance(content, str) else content
    return found


def text_of(message, kind):
    """A body's text with its line ends as LF. A single-part message as built ends with one more line end than the
    text, so the line ends at the end do not count."""
    body = message.get_body((kind,))
    return None if body is None else body.get_content().replace("\r\n", "\n").rstrip("\n")


def rebuilt(mail, tmp_path):
    assert mail.SaveMail(windows_path(tmp_path / "rebuilt.eml")) == 0, mail.GetLastErrDescription()
    content = (tmp_path / "rebuilt.eml").read_bytes()
    return content, parse_message(content)


def header_names(content):
    block = content.replace(b"\r\n", b"\n").split(b"\n\n", 1)[0]
    return [line.split(b":", 1)[0].decode().lower() for line in block.split(b"\n") if line and line[:1] not in b" \t"]


@pytest.mark.parametrize("line_end", ["crlf", "lf"])
@pytest.mark.parametrize("make", [nested_message, single_text_message, single_part_attachment])
def test_a_loaded_message_is_changed_and_rebuilt_with_its_texts_and_bytes(mail, tmp_path, make, line_end):
    original = make()
    source = tmp_path / "source.eml"
    source.write_bytes(as_bytes(original, line_end))

    assert mail.LoadMessage(windows_path(source)) == 0
    assert mail.Subject == original["Subject"]
    assert mail.Charset == "utf-8"
    mail.Subject = mail.Subject + " (again)"
    mail.AddRecipient("Carol", "carol@example.com", 0)

    content, again = rebuilt(mail, tmp_path)
    assert again["Subject"] == original["Subject"] + " (again)"
    assert [address.addr_spec for address in again["To"].addresses] == [
        address.addr_spec for address in original["To"].addresses
    ] + ["carol@example.com"]
    assert again["From"].addresses[0].addr_spec == original["From"].addresses[0].addr_spec
    assert again["From"].addresses[0].display_name == original["From"].addresses[0].display_name
    for kind in ("plain", "html"):
        assert text_of(again, kind) == text_of(original, kind), kind
    assert attachments(again) == attachments(original)
    names = header_names(content)
    # Headers that the load does not carry over, and no address header twice.
    assert "x-private" not in names
    for name in ("from", "to", "subject"):
        assert names.count(name) == 1, names
    for part in again.walk():
        if part is not again:
            assert part["From"] is None and part["To"] is None and part["Subject"] is None


@pytest.mark.parametrize("line_end", ["crlf", "lf"])
def test_a_loaded_message_is_sent_again_with_its_texts_and_bytes(com, smtp, tmp_path, line_end):
    original = nested_message()
    source = tmp_path / "source.eml"
    source.write_bytes(as_bytes(original, line_end))
    mail = com.create("Mail", ServerAddr=smtp.host, ServerPort=smtp.port)
    assert mail.LoadMessage(windows_path(source)) == 0
    mail.AddRecipient("Carol", "carol@example.com", 2)
    assert mail.SendMail() == 0, mail.GetLastErrDescription()

    delivery = smtp.only()
    assert delivery.sender == "ann@example.com"
    assert sorted(delivery.recipients) == sorted(
        ["jd@example.net", "bob@example.net", "j@example.org", "carol@example.com"]
    )
    message = delivery.message
    assert message["Subject"] == original["Subject"]
    assert message["Bcc"] is None
    for kind in ("plain", "html"):
        assert text_of(message, kind) == text_of(original, kind), kind
    assert attachments(message) == attachments(original)
    assert inline_parts(message) == {"pic1@example.com": PNG}


def test_a_loaded_message_keeps_its_picture_linked_and_its_date(mail, tmp_path):
    source = tmp_path / "source.eml"
    source.write_bytes(as_bytes(nested_message(), "crlf"))
    assert mail.LoadMessage(windows_path(source)) == 0
    assert mail.BodyFormat == 1
    assert mail.AltBody.replace("\r\n", "\n") == "Plain text, with Ümlauts.\nSecond line.\n"
    assert 'src="cid:pic1@example.com"' in mail.BodyText
    assert mail.AttachmentCount == 3
    assert any("jd@example.net" in recipient for recipient in mail.Recipients), mail.Recipients
    _, again = rebuilt(mail, tmp_path)
    assert again["Date"].datetime == nested_message()["Date"].datetime


RELATED_BY_LOCATION = (
    b"From: a@example.com\r\nSubject: pictures\r\nContent-Type: multipart/related; boundary=r\r\n\r\n"
    b"--r\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
    b'<html><head><meta http-equiv="Content-Type" content="text/html; charset=iso-8859-1"></head>'
    b'<body><img src="pics/logo.gif"></body></html>\r\n'
    b"--r\r\nContent-Type: image/gif\r\nContent-Transfer-Encoding: base64\r\n"
    b"Content-Location: http://example.com/pics/logo.gif\r\n\r\n" + base64.encodebytes(GIF) + b"--r--\r\n"
)


@pytest.mark.parametrize("line_end", [b"\r\n", b"\n"])
def test_a_picture_named_by_location_gets_a_content_id_only_when_loaded_from_a_file(mail, tmp_path, line_end):
    source = tmp_path / "related.eml"
    source.write_bytes(RELATED_BY_LOCATION.replace(b"\r\n", line_end))
    assert mail.LoadMessage(windows_path(source)) == 0
    assert "charset=utf-8" in mail.BodyText
    assert 'src="cid:' in mail.BodyText
    _, again = rebuilt(mail, tmp_path)
    picture = next(part for part in again.walk() if part.get_content_type() == "image/gif")
    assert picture.get_content() == GIF and picture.get_filename() == "logo.gif"
    assert f'src="cid:{picture["Content-ID"].strip("<>")}"' in text_of(again, "html")

    assert mail.LoadMessageChunk(RELATED_BY_LOCATION) == 0
    assert 'src="pics/logo.gif"' in mail.BodyText


def test_decoded_line_breaks_and_quotes_add_no_header_when_rebuilt(mail, tmp_path):
    evil = "=?utf-8?b?SGkNCkJjYzogZXZpbEBleGFtcGxlLmNvbQ==?="  # "Hi\r\nBcc: evil@example.com"
    evil_name = '=?utf-8?q?Ann=22=0D=0AX-Injected=3A_yes?='  # 'Ann"\r\nX-Injected: yes'
    text = (
        f"From: {evil_name} <ann@example.com>\r\nTo: {evil_name} <bob@example.net>\r\nSubject: {evil}\r\n"
        "Content-Type: multipart/mixed; boundary=m\r\n\r\n--m\r\nContent-Type: text/plain\r\n\r\nbody\r\n"
        '--m\r\nContent-Type: image/gif\r\nContent-Location: http://h/x"\r\n\tX-Part-Injected: 1.gif\r\n\r\nGIF\r\n'
        "--m--\r\n"
    ).encode()
    assert mail.LoadMessageChunk(text) == 0
    assert mail.Subject == "Hi\r\nBcc: evil@example.com"
    content, again = rebuilt(mail, tmp_path)
    names = header_names(content)
    assert "bcc" not in names and "x-injected" not in names, names
    assert again["From"].addresses[0].addr_spec == "ann@example.com"
    assert [address.addr_spec for address in again["To"].addresses] == ["bob@example.net"]
    picture = next(part for part in again.walk() if part.get_content_type() == "image/gif")
    assert picture["X-Part-Injected"] is None


def test_a_failed_load_reports_why_and_leaves_the_message_reset(mail, tmp_path):
    mail.Subject = "before"
    mail.AddRecipient("", "x@example.com", 0)
    assert mail.LoadMessage(windows_path(tmp_path / "missing.eml")) == 1
    description = mail.GetLastErrDescription()
    assert "NativeErrorCode: 2 Mail.LoadMessage" in description and description.index("NativeErrorCode") > 0
    assert (mail.Subject, mail.Recipients, mail.AttachmentCount, mail.BodyText) == ("", [], 0, "")
    assert mail.GetLastError() == 0

    assert mail.LoadMessage(None) == 1
    assert "[FileName]" in mail.GetLastErrDescription()
    assert mail.LoadMessageChunk(12) == 1
    assert "[Chunk]" in mail.GetLastErrDescription()
    assert mail.LoadRawMessage(windows_path(tmp_path / "missing.eml"), 1) == 1
    assert "Mail.LoadRawMessage" in mail.GetLastErrDescription()


def test_a_raw_message_is_kept_byte_for_byte(mail, tmp_path):
    source = tmp_path / "raw.eml"
    raw = as_bytes(single_text_message(), "crlf")
    source.write_bytes(raw)
    mail.AddRecipient("", "kept@example.com", 0)
    assert mail.LoadRawMessage(windows_path(source), 0) == 0
    assert len(mail.Recipients) == 1
    assert mail.LoadRawMessage(windows_path(source), 1) == 0
    assert any("ivan@example.ru" in recipient for recipient in mail.Recipients)
    assert len(mail.Recipients) == 2
    assert mail.GetEmailChunk() == raw


@pytest.mark.parametrize(
    "load",
    [lambda mail, path: mail.LoadMessage(path), lambda mail, path: mail.LoadRawMessage(path, 1)],
    ids=["LoadMessage", "LoadRawMessage"],
)
@pytest.mark.parametrize(
    "headers, sender",
    [
        (b'From: "Ann Example" <ann@example.com>\r\nReply-To: Desk <desk@example.com>\r\n',
         ("Ann Example", "ann@example.com", '"Desk" <desk@example.com>')),
        (b"", ("", "", "")),
    ],
    ids=["given", "missing"],
)
def test_the_sender_and_reply_address_are_those_of_the_loaded_message(mail, tmp_path, load, headers, sender):
    """What the object held before does not stay where the message has no From or Reply-To."""
    mail.FromAddr = "old@example.com"
    mail.From = "Old Sender"
    mail.ReplyTo = "old-reply@example.com"
    source = tmp_path / "message.eml"
    source.write_bytes(headers + b"To: bob@example.net\r\nSubject: Hello\r\n\r\nBody\r\n")
    assert load(mail, windows_path(source)) == 0, mail.GetLastErrDescription()
    assert (mail.From, mail.FromAddr, mail.ReplyTo) == sender


# ---- HTML import


@pytest.fixture
def page_folder(tmp_path):
    (tmp_path / "pics").mkdir()
    (tmp_path / "pics" / "a.png").write_bytes(PNG)
    (tmp_path / "bg.gif").write_bytes(GIF)
    (tmp_path / "My Photo.JPG").write_bytes(PDF)
    (tmp_path / "page.html").write_bytes(
        b'<html><body background="bg.gif"><img src="pics/a.png"><img src="PICS/A.PNG">'
        b"<img src=My%20Photo.JPG alt=x><img src='missing.png'>"
        b'<img src="data:image/gif;base64,' + base64.b64encode(DATA_GIF) + b'"></body></html>'
    )
    return tmp_path


def inline_parts(message):
    return {part["Content-ID"].strip("<>"): part.get_content() for part in message.walk() if part["Content-ID"]}


def check_imported_page(mail, tmp_path):
    body = mail.BodyText
    assert mail.BodyFormat == 1
    assert mail.AttachmentCount == 4
    assert "missing.png" in body
    _, again = rebuilt(mail, tmp_path)
    parts = inline_parts(again)
    html = text_of(again, "html")
    cids = [chunk.split('"', 1)[0] for chunk in html.split('"cid:')[1:]]
    assert len(cids) == 5 and cids[1] == cids[2], html
    assert [parts[cid] for cid in cids] == [GIF, PNG, PNG, PDF, DATA_GIF]


def test_a_page_is_imported_from_a_folder_with_its_pictures(mail, page_folder):
    html = (page_folder / "page.html").read_text()
    assert mail.ImportHtml(html, windows_path(page_folder)) == 0
    check_imported_page(mail, page_folder)


def test_a_page_file_is_imported_with_the_pictures_beside_it(mail, page_folder):
    assert mail.ImportMailEx(windows_path(page_folder / "page.html")) == 0
    check_imported_page(mail, page_folder)

    mail.BodyText = "kept"
    assert mail.ImportMailEx(windows_path(page_folder / "absent.html")) == 1
    assert "[ReadFileToString]" in mail.GetLastErrDescription()
    assert mail.ImportMail(windows_path(page_folder / "page.html")) == 0
    assert mail.BodyText == (page_folder / "page.html").read_text()
    assert mail.ImportHtml(None, "x") == 1
    assert "[ImportHtml]" in mail.GetLastErrDescription()


class Site(http.server.BaseHTTPRequestHandler):
    """A small site: a page with pictures, a missing one, and a file whose connection is cut part-way."""

    asked = []
    page = (
        b'<html><body><img src="/top.png"><img src="img\\a.gif"><img src="missing.png">'
        b'<img src="C:\\Windows\\win.ini"><img src="file:///C:/Windows/win.ini"><img src="\\\\host\\share\\x.png">'
        b"</body></html>"
    )

    def do_GET(self):
        Site.asked.append(self.path)
        files = {"/news/": Site.page, "/top.png": PNG, "/news/img/a.gif": GIF}
        if self.path == "/cut.bin":
            self.send_response(200)
            self.send_header("Content-Length", "50000")
            self.end_headers()
            self.wfile.write(PDF[:1000])
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        body = files.get(self.path)
        self.send_response(200 if body else 404)
        body = body or b"<html>not found</html>"
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *_):
        pass


@pytest.fixture
def site():
    Site.asked = []
    with http.server.ThreadingHTTPServer(("127.0.0.1", 0), Site) as server:
        threading.Thread(target=server.serve_forever, daemon=True).start()
        yield f"http://127.0.0.1:{server.server_address[1]}"
        server.shutdown()


def test_a_page_is_imported_from_the_web_without_reading_local_files(mail, tmp_path, site):
    # The URL itself is the folder of the page's relative references.
    assert mail.ImportMailEx(f"{site}/news/") == 0
    assert mail.AttachmentCount == 2
    body = mail.BodyText
    for kept in ('"missing.png"', '"C:\\Windows\\win.ini"', '"C:/Windows/win.ini"', '"\\\\host\\share\\x.png"'):
        assert kept in body, body
    assert sorted(Site.asked) == ["/news/", "/news/img/a.gif", "/news/missing.png", "/top.png"]
    _, again = rebuilt(mail, tmp_path)
    assert sorted(inline_parts(again).values()) == sorted([PNG, GIF])


def test_an_error_page_or_a_cut_download_is_never_taken(mail, site):
    mail.BodyText = "kept"
    assert mail.ImportMail(f"{site}/absent.html") == 1
    assert "404" in mail.GetLastErrDescription()
    assert mail.ImportMailEx(f"{site}/absent.html") == 1
    assert mail.ImportMail(f"{site}/cut.bin") == 1
    assert "closed after 1000 of the 50000 bytes" in mail.GetLastErrDescription()
    assert mail.BodyText == "kept"
    assert mail.AddAttachment(f"{site}/cut.bin") == 1
    assert mail.AddAttachment(f"{site}/absent.pdf") == 1
    assert mail.AttachmentCount == 0
    assert mail.ImportMail(f"{site}/top.png") == 0


def test_only_http_and_https_names_are_fetched(mail, tmp_path):
    # A file whose name begins with "http" is a file.
    (tmp_path / "httpdocs.html").write_bytes(b"<p>local</p>")
    assert mail.ImportMail(windows_path(tmp_path / "httpdocs.html")) == 0
    assert mail.BodyText == "<p>local</p>"


# ---- Damaged input


def mutations(seed, samples, count):
    chance = random.Random(seed)
    alphabet = b"-\r\n=<>\"';:?/\\ \tabcmultipartboundary0123\x00\xff"
    for _ in range(count):
        sample = bytearray(chance.choice(samples))
        sample = sample[: chance.randrange(len(sample) + 1)]
        for _ in range(chance.randrange(6)):
            place = chance.randrange(len(sample) + 1)
            if chance.random() < 0.5 and sample:
                start = chance.randrange(len(sample))
                sample[place:place] = sample[start : start + chance.randrange(1, 80)]
            else:
                sample[place : place + 1] = bytes([chance.choice(alphabet)])
        yield bytes(sample)


def test_damaged_messages_and_pages_give_a_result(mail, page_folder):
    messages = [as_bytes(nested_message(), "crlf"), as_bytes(nested_message(), "lf"), RELATED_BY_LOCATION]
    for damaged in mutations(20261229, messages, 120):
        assert mail.LoadMessageChunk(damaged) == 0
        mail.GetEmailContent()
    pages = [(page_folder / "page.html").read_bytes(), RELATED_BY_LOCATION.split(b"\r\n\r\n")[2]]
    for damaged in mutations(7, pages, 60):
        assert mail.ImportHtml(damaged.decode("utf-8", "replace"), windows_path(page_folder)) == 0
        mail.GetEmailContent()
