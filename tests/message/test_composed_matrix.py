"""Messages composed through the registered DLL over a table of charsets, header encodings, body formats and transfer
encodings, with long, folded, odd and hostile names and values. Python's email package judges each: no defect on any
part or header, no line over 998 bytes, no encoded word over 75 characters, and every value set reads back equal."""

import base64
import quopri
import re
from email import message_from_bytes, policy

import pytest

from support.com_host import ComHost, ComError
from support.wine import windows_path

# Text that each charset can hold, with a quote, a backslash and a comma for the display names.
SAMPLES = {
    "utf-8": "Grüße aus Köln — 日本語のテキスト 😀 ok",
    "iso-8859-1": "Grüße aus Köln, Señor",
    "iso-8859-2": "Zażółć gęślą jaźń",
    "iso-8859-5": "Привет, мир",
    "iso-8859-7": "Καλημέρα κόσμε",
    "iso-8859-15": "Grüße € Köln",
    "windows-1250": "Příliš žluťoučký kůň",
    "windows-1251": "Съешь же ещё этих булок",
    "windows-1252": "Grüße – „Köln“ €",
    "koi8-r": "Съешь же ещё",
    "ibm866": "Привет мир",
    "shift-jis": "日本語のテキスト、カタカナ",
    "gb2312": "中文测试文本，你好",
    "gbk": "中文测试文本",
    "big5": "中文測試文本",
    "ks_c_5601-1987": "한국어 텍스트",
    "iso-2022-jp": "日本語のテキスト、カタカナ",
    # Registered aliases beside the table's names.
    "Shift_JIS": "日本語のテキスト",
    "euc-jp": "日本語のテキスト、漢字",
    "utf8": "Grüße 日本語",
    "latin1": "Grüße aus Köln",
    # Built in UTF-8 and labelled so: US-ASCII would lose the other characters, and header lines hold no UTF-16.
    "us-ascii": "Grüße 日本語",
    "unicodeFEFF": "Grüße 日本語 😀",
}
# Header encodings and, per message, a body format and a transfer encoding (2 is none).
FORMATS = [(html, encoding) for html in (0, 1) for encoding in (1, 2, 3, 4)]
CASES = [(charset, header, *FORMATS[(i + header) % len(FORMATS)]) for i, charset in enumerate(SAMPLES)
         for header in (0, 1, 2)]
CASES += [(charset, header, html, encoding) for charset in ("utf-8", "windows-1251") for header in (0, 1, 2)
          for html, encoding in FORMATS]

ENCODED_WORD = re.compile(rb"=\?[^?\s]+\?[BbQq]\?[^?\s]*\?=")
LONG_URL = "https://example.com/" + "a" * 1100 + "?q=1"


def one_line(text):
    """A header value as the builder writes it: line breaks become blanks, and the ends are trimmed."""
    return re.sub(r"[\r\n]+", " ", text).strip()


def compose(mail, charset, header_encoding, html, transfer_encoding, attachment_encoding):
    sample = SAMPLES[charset]
    mail.Charset = charset
    mail.HeaderEncoding = header_encoding
    mail.TransferEncoding = transfer_encoding
    mail.AttachmentEncoding = attachment_encoding
    mail.BodyFormat = html
    # Unwrapped bodies with the encodings that wrap.
    mail.NoWrapBody = header_encoding == 2
    values = {
        "from": f'{sample} "the" \\ Boss',
        "to": sample + ", " + sample * 3,
        "cc": "Plain " + sample.split()[0],
        "subject": f"{sample} {sample}\r\nBcc: evil@example.org {sample * 4} {'x' * 1000}",
        "body": f"{sample}\r\ntrailing blanks   \r\n.dot line\r\n{LONG_URL}\r\n" + " ".join([sample] * 30) + "\r\nend",
        "long header": " ".join(["word"] * 400),
        "long token": "t" * 1500,
        "reply to": [f"user{n}@example.com" for n in range(60)],
        "attachments": {
            f"{sample} report with a long name to fold, {sample}.pdf": bytes(range(256)) * 4,
            "Q1; Q2 \"odd\" report.txt": b"line one\r\nline two\r\n",
            "message.eml": b"Subject: inner\r\n\r\nNUL \x00 and a bare\nline feed",
            "raw.txt": b"no final line break",
            "line\r\nbreak.txt": b"\r\n",
        },
        "inline": (f"{sample}.png", b"\x89PNG\r\n\x1a\n" + bytes(200)),
    }
    mail.From = values["from"] + " <ann@example.com>"
    assert mail.AddRecipient(values["to"], "bob@example.net", 0) == 0
    assert mail.AddRecipient(values["cc"], "carol@example.net", 1) == 0
    mail.Subject = values["subject"]
    mail.ReplyTo = ", ".join(values["reply to"])
    assert mail.AddHeader("X-Long", values["long header"]) == 0
    assert mail.AddHeader("X-Token", values["long token"]) == 0
    for name, content in values["attachments"].items():
        assert mail.AddAttachment1(name, content) == 0, mail.GetLastErrDescription()
    content_id = mail.AddInline1(*values["inline"])
    body = values["body"]
    if html:
        body = f'<html><body><p>{body}</p><img src="cid:{content_id}"></body></html>'
    mail.BodyText = body
    values["body"] = body
    return values


def check_defects(message):
    for part in message.walk():
        if not part.is_multipart():
            part.get_payload(decode=True)
        assert not part.defects, f"{part.get_content_type()}: {part.defects}"
        for name, value in part.items():
            defects = [str(defect) for defect in getattr(value, "defects", ())]
            if name.lower() == "content-type":
                # Older readers look for encoded words in the quoted name; the file name itself is in RFC 2231 form.
                defects = [d for d in defects if "encoded word inside quoted string" not in d
                           and "trailing whitespace after encoded-word" not in d]
            assert not defects, f"{name}: {value!r} {defects}"


def ends_in_ascii(data):
    """Whether ISO-2022-JP text, or any other, is back in ASCII at its end (RFC 1468)."""
    escape = data.rfind(b"\x1b")
    return escape < 0 or data[escape:escape + 3] in (b"\x1b(B", b"\x1b(J")


def word_bytes(word):
    _, _, kind, payload, _ = word.split(b"?")
    if kind in b"Bb":
        return base64.b64decode(payload)
    return quopri.decodestring(payload.replace(b"_", b" "), header=True)


def check_lines(content, message):
    for line in content.split(b"\r\n"):
        assert len(line) <= 998, line[:80]
        assert ends_in_ascii(line), line
        words = ENCODED_WORD.findall(line)
        for word in words:
            assert len(word) <= 75, word
            assert ends_in_ascii(word_bytes(word)), word
        if words:
            assert len(line) <= 76, line
    assert b"\n" not in content.replace(b"\r\n", b""), "a bare line feed"
    for part in message.walk():
        if part.get_content_maintype() == "text":
            for line in part.get_payload(decode=True).split(b"\n"):
                assert ends_in_ascii(line), line
    assert b"\r" not in content.replace(b"\r\n", b""), "a bare carriage return"


def text_of(part):
    return part.get_content().replace("\r\n", "\n").rstrip("\n")


def raw_field(content, name):
    return re.search(rb"^" + name.encode() + rb":(.*?)\r\n(?![ \t])", content, re.M | re.S).group(1)


def check_address(content, message, field, name, address):
    ((found_name, found_address),) = [(a.display_name, a.addr_spec) for a in message[field].addresses]
    assert found_address == address
    if re.search(rb"\?=\s+=\?", raw_field(content, field)):
        # A name longer than one encoded word takes several. Python keeps the blanks between two of them, which
        # RFC 2047, section 6.2, says a reader drops: such a name is compared without its blanks.
        assert re.sub(r"\s", "", found_name) == re.sub(r"\s", "", name)
    else:
        assert found_name == name


def check_values(content, message, values, transfer_encoding, html):
    check_address(content, message, "From", values["from"], "ann@example.com")
    check_address(content, message, "To", values["to"], "bob@example.net")
    check_address(content, message, "Cc", values["cc"], "carol@example.net")
    assert "Bcc" not in message
    assert message["Subject"] == one_line(values["subject"])
    assert [a.addr_spec for a in message["Reply-To"].addresses] == values["reply to"]
    assert message["X-Long"] == values["long header"]
    assert message["X-Token"] == values["long token"]

    body = message.get_body(("html",) if html else ("plain",))
    text = text_of(body)
    wanted = values["body"].replace("\r\n", "\n")
    if body["Content-Transfer-Encoding"] in (None, "7bit"):
        # Hard wrapping breaks lines after blanks; the text is the same without the breaks.
        assert text.replace("\n", "") == wanted.replace("\n", "")
    else:
        assert text == wanted

    found = {part.get_filename(): part.get_payload(decode=True) for part in message.iter_attachments()}
    inline_name, inline_bytes = values["inline"]
    assert found.pop(inline_name, inline_bytes) == inline_bytes
    assert found == {one_line(name): content for name, content in values["attachments"].items()}


@pytest.fixture(scope="module")
def host():
    with ComHost() as com:
        yield com


@pytest.mark.parametrize("charset, header_encoding, html, transfer_encoding", CASES)
def test_every_composed_message_is_standard_and_reads_back(host, postfix, charset, header_encoding, html,
                                                          transfer_encoding):
    mail = host.create("Mail", ServerAddr=postfix.host, ServerPort=postfix.port)
    try:
        attachment_encoding = 4 if transfer_encoding != 2 else 1
        values = compose(mail, charset, header_encoding, html, transfer_encoding, attachment_encoding)
        content = bytes(mail.GetEmailChunk())
        # A real MTA with strict settings takes it without a complaint (the fixture reads its log).
        assert mail.SendMail() == 0, mail.GetLastErrDescription()
    finally:
        host.release(mail)
    message = message_from_bytes(content, policy=policy.default)
    check_lines(content, message)
    check_defects(message)
    check_values(content, message, values, transfer_encoding, html)
    # One copy for the To and one for the Cc recipient, into the one mailbox.
    assert [copy["Subject"] for copy in postfix.delivered(2)] == [message["Subject"]] * 2


@pytest.mark.parametrize(
    "address",
    ["bob@example.net>, <evil@example.org", "bob@example.net, evil@example.org", "bob@example.net\r\nBcc: x@y.z",
     "bob @example.net", "(comment)bob@example.net"],
)
def test_an_address_that_is_not_one_address_is_refused(host, address):
    mail = host.create("Mail")
    try:
        assert mail.AddRecipient("Bob", address, 0) == 1
        assert "[strAddress]" in mail.GetLastErrDescription()
        assert mail.AddRecipient("Bob", '"bob smith"@example.net', 0) == 0
        assert mail.AddRecipient("Bob", "bob@[127.0.0.1]", 0) == 0
        message = message_from_bytes(bytes(mail.GetEmailChunk()), policy=policy.default)
        assert [a.addr_spec for a in message["To"].addresses] == ['"bob smith"@example.net', "bob@[127.0.0.1]"]
    finally:
        host.release(mail)


def test_a_path_that_names_a_file_is_taken_whole(host, tmp_path):
    odd = tmp_path / "Q1; Q2 report.txt"
    odd.write_bytes(b"quarterly\r\n")
    plain = tmp_path / "plain.txt"
    plain.write_bytes(b"quarterly\r\n")
    mail = host.create("Mail")
    try:
        assert mail.AddAttachment(windows_path(odd)) == 0, mail.GetLastErrDescription()
        assert mail.AddAttachmentEx(windows_path(odd), "Q1; Q2 summary.txt") == 0
        # Parameters still work where the path names no file.
        assert mail.AddAttachmentEx(windows_path(plain) + "?x=1", "a.txt;x=1;name=b.txt") == 0
        message = message_from_bytes(bytes(mail.GetEmailChunk()), policy=policy.default)
        assert [(p.get_filename(), p.get_content()) for p in message.iter_attachments()] == [
            ("Q1; Q2 report.txt", "quarterly\r\n"), ("Q1; Q2 summary.txt", "quarterly\r\n"),
            ("b.txt", "quarterly\r\n")]
    finally:
        host.release(mail)


def test_parts_of_one_name_get_content_ids_of_their_own(host):
    mail = host.create("Mail")
    try:
        for _ in range(2):
            assert mail.AddAttachment1("same.pdf", b"%PDF-1.4") == 0
        first = mail.AddInline1("a.png", b"\x89PNG")
        other = host.create("Mail")
        try:
            assert other.AddInline1("b.png", b"\x89PNG") != first
        finally:
            host.release(other)
        message = message_from_bytes(bytes(mail.GetEmailChunk()), policy=policy.default)
        ids = [part["Content-ID"] for part in message.walk() if part["Content-ID"]]
        assert len(ids) == 3 and len(set(ids)) == 3, ids
    finally:
        host.release(mail)
