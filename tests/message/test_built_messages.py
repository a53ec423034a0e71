"""Messages built by the message layer, judged by Python's email package: no defects, and every text and byte that
went in comes back out. The messages come from message_samples.exe, whose inputs are repeated here."""

import http.server
import re
import threading

import pytest

from support.smtp_server import parse_message
from support.wine import BUILD, wine

LONG_SUBJECT = "Grüße aus Köln — 日本語のテキスト 😀😀😀 and some more words to fold the line"
CALENDAR = "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\nSUMMARY:Meeting\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n"


def sample_bytes(count):
    return bytes((i * 7919 + (i >> 3)) & 0xFF for i in range(count))


class Resources(http.server.BaseHTTPRequestHandler):
    """Serves the two parts of the downloaded message, and notes the paths asked for."""

    asked = []

    def do_GET(self):
        Resources.asked.append(self.path)
        body = {"/file%20name.bin": sample_bytes(20000), "/pic.gif": b"GIF89a" + sample_bytes(50)}.get(self.path)
        self.send_response(200 if body else 404)
        self.send_header("Content-Length", str(len(body or b"")))
        self.end_headers()
        self.wfile.write(body or b"")

    def log_message(self, *_):
        pass


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    folder = tmp_path_factory.mktemp("built")
    with http.server.ThreadingHTTPServer(("127.0.0.1", 0), Resources) as server:
        threading.Thread(target=server.serve_forever, daemon=True).start()
        try:
            wine(BUILD / "message_samples.exe", folder, f"http://127.0.0.1:{server.server_address[1]}")
        finally:
            server.shutdown()

    def read(name):
        content = (folder / f"{name}.eml").read_bytes()
        return content, parse_message(content)

    return read


def header_lines(content):
    """The names of the lines that begin a header field, in order."""
    block = content.split(b"\r\n\r\n", 1)[0]
    return [line.split(b":", 1)[0].decode() for line in block.split(b"\r\n") if line and line[:1] not in b" \t"]


def text_of(part):
    """The text of a part without its line ends at the end, which the text part adds to what it was given."""
    return part.get_content().replace("\r\n", "\n").rstrip("\n")


def unwrapped(part):
    """The text of a part whose long lines were broken: the breaks follow the characters they break after."""
    return part.get_content().replace("\r\n", "").replace("\n", "")


def attachments(message):
    return {part.get_filename(): part.get_content() for part in message.iter_attachments()}


def check_addresses(message):
    (sender,) = message["From"].addresses
    assert (sender.display_name, sender.addr_spec) == ("Ann Smith", "ann@example.com")
    assert [(a.display_name, a.addr_spec) for a in message["To"].addresses] == [("Bob", "bob@example.net")]
    assert [(a.display_name, a.addr_spec) for a in message["Cc"].addresses] == [
        ("Jörg Müller, Köln", "joerg@example.de")
    ]


SAMPLES = ("plain html calendar styled-empty styled injection splitor forwarded-styled forwarded-splitor base64 sevenbit "
           "qwords shift_jis large").split()


@pytest.mark.parametrize("name", SAMPLES)
def test_address_and_subject_headers_parse_without_defects(built, name):
    _, message = built(name)
    for field in ("From", "To", "Cc", "Sender", "Reply-To", "Subject", "Date"):
        if field in message:
            assert not message[field].defects, f"{field}: {message[field]!r} {message[field].defects}"


def test_a_plain_message_keeps_its_subject_names_and_text(built):
    content, message = built("plain")
    check_addresses(message)
    assert message["Subject"] == LONG_SUBJECT
    assert message.get_content_type() == "text/plain"
    assert text_of(message) == "Zeile eins mit Umlauten: äöü ß\n" + "x" * 120 + "\n.leading dot"
    assert all(len(line) <= 998 for line in content.split(b"\r\n"))


def test_html_with_a_picture_and_an_attachment_nests_as_mail_programs_expect(built):
    _, message = built("html")
    check_addresses(message)
    assert message.get_content_type() == "multipart/mixed"
    related = message.get_payload(0)
    assert related.get_content_type() == "multipart/related"
    alternative, picture = related.get_payload()
    assert [part.get_content_type() for part in alternative.get_payload()] == ["text/plain", "text/html"]
    assert text_of(message.get_body(("plain",))) == "Hello there\n\nBye"
    html = message.get_body(("html",)).get_content()
    assert f'src="cid:{picture["Content-ID"].strip("<>")}"' in html
    assert picture.get_content() == sample_bytes(3000)
    assert attachments(message) == {"Bericht über Köln.pdf": sample_bytes(10000)}


def test_a_calendar_without_text_becomes_an_alternative_and_stays_attached(built):
    _, message = built("calendar")
    alternative = message.get_payload(0)
    text, calendar = alternative.get_payload()
    assert text_of(text) == " "
    assert calendar.get_content_type() == "text/calendar"
    assert calendar.get_param("method") == "REQUEST"
    assert calendar.get_content().replace("\r\n", "\n") == CALENDAR.replace("\r\n", "\n")
    assert attachments(message) == {"invite.ics": CALENDAR, "agenda.txt": "1. Welcome\r\n2. Close\r\n"}


@pytest.mark.parametrize("name", ["styled-empty", "styled"])
def test_styled_messages_end_their_header_block(built, name):
    content, message = built(name)
    assert content.count(b"X-MSMail-Priority: Normal\r\n") == 1
    assert message["X-MSMail-Priority"] == "Normal"
    assert "----=_NextPart_" in content.decode() or name == "styled-empty"
    if name == "styled-empty":
        assert content.endswith(b"\r\n\r\n")
        assert message.get_payload() == ""
    else:
        assert attachments(message) == {"a.bin": sample_bytes(100)}


def test_line_breaks_from_the_caller_start_no_header_and_end_no_header_block(built):
    content, message = built("injection")
    assert "Bcc" not in [name.capitalize() for name in header_lines(content)]
    assert message["Subject"] == "Hi Bcc: evil@example.com fake body"
    (sender,) = message["From"].addresses
    assert sender.display_name == 'Ann "the" \\Boss Bcc: evil@example.com'
    assert message["To"].addresses[0].display_name == "Bob body"
    assert message["X-NoteBcc"] == "one Bcc: evil@example.com"
    assert text_of(message.get_body(("plain",))) == "real body"
    assert attachments(message) == {"a Content-Type: text/html .txt": "attached"}


def test_a_boundary_pattern_gives_every_nested_entity_its_own_valid_boundary(built):
    content, message = built("splitor")
    boundaries = [part.get_boundary() for part in message.walk() if part.is_multipart()]
    assert len(boundaries) == 3
    assert len(set(boundaries)) == 3
    assert all(re.fullmatch(r"=_part\d+_", boundary) for boundary in boundaries), boundaries
    assert attachments(message) == {"one.bin": sample_bytes(700), "two.bin": sample_bytes(900)}
    assert b"%s" not in content and b"%n" not in content


@pytest.mark.parametrize("name", ["forwarded-styled", "forwarded-splitor"])
def test_an_attached_message_of_the_same_style_keeps_its_parts(built, name):
    _, message = built(name)
    attached, three = message.iter_attachments()
    assert (three.get_filename(), three.get_content()) == ("three.bin", sample_bytes(500))
    inner = attached.get_content()
    assert inner["Subject"] == "Inner"
    assert text_of(inner.get_body(("plain",))) == "inner text"
    assert attachments(inner) == {"one.bin": sample_bytes(300), "two.bin": sample_bytes(400)}
    # The outer boundary is the inner one with a suffix.
    assert message.get_boundary().startswith(inner.get_boundary() + "_")


def test_body_transfer_encodings_decode_to_the_text(built):
    _, message = built("base64")
    assert message["Content-Transfer-Encoding"] == "base64"
    assert text_of(message) == "Base64 body – with a dash"

    content, message = built("sevenbit")
    assert message["Content-Transfer-Encoding"] == "7bit"
    assert max(len(line) for line in content.split(b"\r\n")) <= 74
    assert unwrapped(message) == "a long line " + "w" * 50 + " with words that must wrap somewhere near seventy-four"


def test_q_words_stay_within_their_length_and_decode_whole(built):
    content, message = built("qwords")
    assert message["Subject"] == LONG_SUBJECT
    words = re.findall(rb"=\?utf-8\?Q\?[^?]*\?=", content)
    assert len(words) > 1
    assert all(len(word) <= 75 for word in words)


def test_a_message_in_shift_jis(built):
    _, message = built("shift_jis")
    assert message["Subject"] == "日" * 30 + "本語"
    assert message["From"].addresses[0].display_name == "山田 花子"
    assert message.get_content_charset() == "shift_jis"
    assert unwrapped(message) == "あ" * 60


def test_a_large_attachment_comes_back_byte_for_byte(built):
    _, message = built("large")
    assert attachments(message) == {"large.bin": sample_bytes(3_000_000)}


def test_parts_can_come_from_the_web(built):
    _, message = built("download")
    assert sorted(Resources.asked) == ["/file%20name.bin", "/pic.gif"]
    (picture,) = [part for part in message.walk() if part["Content-ID"]]
    assert picture.get_content() == b"GIF89a" + sample_bytes(50)
    assert attachments(message) == {"remote.bin": sample_bytes(20000)}
