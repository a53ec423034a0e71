"""8-bit and international content on each road: declared with BODY=8BITMIME (RFC 6152) and SMTPUTF8 (RFC 6531)
where the server offers them, in 7-bit forms where it does not, and never sent undeclared.

The roads are aiosmtpd, which records the parameters of MAIL FROM, with and without SMTPUTF8 (it always offers
8BITMIME), and a Postfix that offers neither and refuses 8-bit header text, unlabelled 8-bit body text and an encoded
message or multipart entity. Python's email judges what arrived; a message that the Postfix delivered must be ASCII
from its first byte to its last."""

import socket

import pytest

from support.postfix import Postfix
from support.smtp_server import SmtpServer, parse_message
from support.waiting import wait_until

SEVEN_BIT_POSTFIX = {
    "smtpd_discard_ehlo_keywords": "8bitmime, smtputf8",
    "strict_7bit_headers": "yes",
    "strict_8bitmime_body": "yes",
    "strict_mime_encoding_domain": "yes",
    # A job without a server goes to the exchanger of its first recipient's domain, which resolves for "localhost".
    "virtual_mailbox_domains": "example.net localhost",
}


class RecordingServer(SmtpServer):
    def __init__(self, **options):
        self.mail_options = []
        super().__init__(**options)

    async def handle_DATA(self, server, session, envelope):
        self.mail_options.append(envelope.mail_options)
        return await super().handle_DATA(server, session, envelope)


class Road:
    """One server, and what arrived there: the bytes and the parameters of MAIL FROM (None where not known)."""

    def __init__(self, name, server):
        self.name = name
        self.server = server
        self.host = server.host
        self.port = server.port

    def arrived(self):
        if isinstance(self.server, Postfix):
            return self.server.delivered(raw=True), None
        delivery = self.server.only()
        return delivery.content, self.server.mail_options[0]

    def nothing_arrived(self):
        if isinstance(self.server, Postfix):
            return self.server.undelivered()
        return self.server.deliveries == []


@pytest.fixture(scope="module")
def seven_bit_postfix():
    with Postfix(**SEVEN_BIT_POSTFIX) as instance:
        yield instance


@pytest.fixture(params=["7bit", "8bitmime", "smtputf8"])
def road(request, seven_bit_postfix):
    if request.param == "7bit":
        seven_bit_postfix.begin()
        yield Road("7bit", seven_bit_postfix)
        assert seven_bit_postfix.complaints() == []
        return
    with RecordingServer(enable_SMTPUTF8=request.param == "smtputf8") as server:
        yield Road(request.param, server)


def compose(com, road, **settings):
    settings = {"Charset": "utf-8", "Subject": "Hello", "BodyText": "Hi"} | settings
    mail = com.create("Mail", ServerAddr=road.host, ServerPort=road.port, FromAddr="ann@example.com", **settings)
    mail.AddRecipient("", "bob@example.net", 0)
    return mail


def test_utf8_header_text_goes_as_it_is_only_with_smtputf8(com, road):
    """HeaderEncoding 0 leaves a UTF-8 subject, and a client's header line, as they are (RFC 6532); a server without
    SMTPUTF8 gets them as encoded words, which read back as the same text."""
    mail = compose(com, road, HeaderEncoding=0, Subject="Grüße aus Köln")
    assert mail.AddHeader("X-Greeting", "Schöne Grüße") == 0
    assert mail.SendMail() == 0, mail.GetLastErrDescription()

    content, options = road.arrived()
    message = parse_message(content)
    assert message["Subject"] == "Grüße aus Köln"
    assert message["X-Greeting"] == "Schöne Grüße"
    if road.name == "smtputf8":
        assert "Subject: Grüße aus Köln".encode() in content
        assert sorted(options) == ["BODY=8BITMIME", "SMTPUTF8"]
    else:
        assert content.isascii()
    if road.name == "8bitmime":
        assert options == []
    # The message itself, whose next road is not known, keeps the text as the caller asked.
    assert "Subject: Grüße aus Köln".encode() in bytes(mail.GetEmailChunk())


ATTACHED_MESSAGE = (
    b"From: zoe@example.org\r\nTo: ann@example.com\r\nSubject: Forwarded\r\nMIME-Version: 1.0\r\n"
    b"Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
    + "Grüße aus Köln\r\n".encode()
)


def test_an_attached_message_with_8bit_text_goes_as_a_file_where_8bit_cannot(com, road, tmp_path):
    """A message/rfc822 part may not be encoded (RFC 2046, section 5.2.1): it goes 8bit where the server takes that,
    and otherwise as application/octet-stream in base64, whose bytes are the message's."""
    attached = tmp_path / "forwarded.eml"
    attached.write_bytes(ATTACHED_MESSAGE)
    mail = compose(com, road)
    assert mail.AddAttachment(attached) == 0
    assert mail.SendMail() == 0, mail.GetLastErrDescription()

    content, options = road.arrived()
    (part,) = parse_message(content).iter_attachments()
    if road.name == "7bit":
        assert content.isascii()
        assert part.get_content_type() == "application/octet-stream"
        assert part["Content-Transfer-Encoding"] == "base64"
        assert part.get_filename() == "forwarded.eml"
        assert part.get_content() == ATTACHED_MESSAGE
    else:
        assert options == ["BODY=8BITMIME"]
        assert part.get_content_type() == "message/rfc822"
        assert part["Content-Transfer-Encoding"] == "8bit"
        inner = part.get_content()
        assert inner["Subject"] == "Forwarded"
        assert inner.get_content().rstrip() == "Grüße aus Köln"


LOADED_MESSAGE = (
    b"From: ann@example.com\r\nTo: bob@example.net\r\nSubject: Notes\r\nMIME-Version: 1.0\r\n"
    b'Content-Type: multipart/mixed; boundary="b"\r\n\r\n'
    b"--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nThe notes are attached.\r\n"
    b'--b\r\nContent-Type: text/plain; charset=iso-8859-1; name="notes.txt"\r\n'
    b'Content-Disposition: attachment; filename="notes.txt"\r\nContent-Transfer-Encoding: 8bit\r\n\r\n'
    b"Caf\xe9 cr\xe8me\r\n"
    b'--b\r\nContent-Type: application/x-data; name="table.bin"\r\n\r\n\x01\xff\xfe\x02\r\n'
    b"--b--\r\n"
)


def test_a_loaded_part_with_8bit_content_is_encoded_where_8bit_cannot_go(com, road):
    """Parts of a loaded message are kept as they were read; on a road without 8BITMIME text goes quoted-printable and
    anything else base64, each with the same bytes."""
    mail = compose(com, road)
    assert mail.LoadMessageChunk(LOADED_MESSAGE) == 0
    assert mail.SendMail() == 0, mail.GetLastErrDescription()

    content, options = road.arrived()
    notes, table = parse_message(content).iter_attachments()
    assert notes.get_filename() == "notes.txt" and table.get_filename() == "table.bin"
    assert notes.get_content().rstrip() == "Café crème"
    assert table.get_payload(decode=True) == b"\x01\xff\xfe\x02"
    if road.name == "7bit":
        assert content.isascii()
        assert notes["Content-Transfer-Encoding"] == "quoted-printable"
        assert table["Content-Transfer-Encoding"] == "base64"
    else:
        assert options == ["BODY=8BITMIME"]
        assert notes["Content-Transfer-Encoding"] == "8bit"


EML_FILES = {
    "ascii": b"From: ann@example.com\r\nTo: bob@example.net\r\nSubject: Plain\r\n\r\nHi\r\n",
    "8-bit body": (
        b"From: ann@example.com\r\nTo: bob@example.net\r\nSubject: Body\r\nMIME-Version: 1.0\r\n"
        b"Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
        + "Grüße\r\n".encode()
    ),
    "8-bit header": "From: ann@example.com\r\nTo: bob@example.net\r\nSubject: Grüße\r\n\r\nHi\r\n".encode(),
}

# For each file and road: the parameters of MAIL FROM, or the word that the refusal must name.
EML_OUTCOMES = {
    ("ascii", "7bit"): [],
    ("ascii", "8bitmime"): [],
    ("ascii", "smtputf8"): [],
    ("8-bit body", "7bit"): "8BITMIME",
    ("8-bit body", "8bitmime"): ["BODY=8BITMIME"],
    ("8-bit body", "smtputf8"): ["BODY=8BITMIME"],
    ("8-bit header", "7bit"): "SMTPUTF8",
    ("8-bit header", "8bitmime"): "SMTPUTF8",
    ("8-bit header", "smtputf8"): ["BODY=8BITMIME", "SMTPUTF8"],
}


@pytest.mark.parametrize("kind", EML_FILES)
def test_a_message_file_goes_declared_byte_for_byte_or_not_at_all(com, road, tmp_path, kind):
    """A message file is the caller's text, sent byte for byte: its 8-bit content is declared where the server offers
    what it needs, and the job fails with a text that names the extension where it does not."""
    eml = tmp_path / "message.eml"
    eml.write_bytes(EML_FILES[kind])
    sender = com.create("FastSender")
    events = com.listen(
        sender, OnBeforeConnect=lambda _s, user, password, _p, ssl: (road.host, user, password, road.port, ssl)
    )
    assert sender.SendEmlFile(eml, "ann@example.com", "bob@localhost", 1, None, None) == 0
    code, description = events.wait_for("OnSent")[0][:2]
    # The worker says QUIT after the event; a stop before then would cut the connection.
    wait_until(lambda: sender.GetIdleThreads() == 1)
    sender.StopAllThreads()

    expected = EML_OUTCOMES[kind, road.name]
    if isinstance(expected, str):
        assert code == 8, description
        assert expected in description
        assert road.nothing_arrived()
        return
    assert code == 0, description
    content, options = road.arrived()
    if options is None:
        # Postfix stores the message with line feeds and a few lines of its own.
        assert parse_message(content)["Subject"] == parse_message(EML_FILES[kind])["Subject"]
        return
    assert content == EML_FILES[kind]
    assert sorted(options) == expected


def test_a_refusal_of_the_clients_own_ends_the_dialogue_with_quit(com, seven_bit_postfix):
    """An address that the server cannot take without SMTPUTF8 is refused after the greeting, and the dialogue ends
    as it should, with QUIT; Postfix would log a lost connection otherwise."""
    seven_bit_postfix.begin()
    mail = com.create("Mail", ServerAddr=seven_bit_postfix.host, ServerPort=seven_bit_postfix.port,
                      FromAddr="ann@example.com", Subject="Hello", BodyText="Hi")
    mail.AddRecipient("José", "josé@example.net", 0)
    assert mail.SendMail() == 1
    assert mail.GetLastError() == 7
    assert "SMTPUTF8" in mail.GetLastErrDescription()
    seven_bit_postfix.wait_for_disconnects()
    assert seven_bit_postfix.complaints() == []


def test_a_message_without_recipients_troubles_no_server(com):
    """With no one to deliver to, DATA could only be refused: sending and testing fail as the recipients' step
    before any connection."""
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen()
        mail = com.create("Mail", ServerAddr="127.0.0.1", ServerPort=listener.getsockname()[1],
                          FromAddr="ann@example.com", Subject="Hello", BodyText="Hi", Timeout=3)
        for attempt in (mail.SendMail, mail.TestEmailAddr):
            assert attempt() == 1
            assert mail.GetLastError() == 7
            assert mail.GetLastErrDescription() == (
                "Error with sending recipients; No recipient found in current message."
            )
        listener.setblocking(False)
        with pytest.raises(BlockingIOError):
            listener.accept()


class RefusingServer(SmtpServer):
    """Refuses every recipient in a text that is not ASCII, as a server that speaks SMTPUTF8 may."""

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        return "550 5.1.1 Empfänger unbekannt"


def test_a_server_text_that_is_not_ascii_reads_as_it_was_sent(com):
    """A description gathers the system's, the caller's and the server's texts; the server's UTF-8 reads as sent, in
    the error text, in OnError and in OnSent."""
    with RefusingServer(enable_SMTPUTF8=True) as server:
        mail = com.create("Mail", ServerAddr=server.host, ServerPort=server.port, FromAddr="ann@example.com",
                          Subject="Hello", BodyText="Hi")
        mail.AddRecipient("", "bob@example.net", 0)
        events = com.listen(mail)
        assert mail.SendMail() == 1
        assert mail.GetLastError() == 7
        assert "550 5.1.1 Empfänger unbekannt" in mail.GetLastErrDescription()
        assert "550 5.1.1 Empfänger unbekannt" in events.wait_for("OnError")[0][1]

        sender = com.create("FastSender")
        sent = com.listen(sender)
        assert sender.Send(mail, 1, None) == 0
        code, description = sent.wait_for("OnSent")[0][:2]
        sender.StopAllThreads()
        assert code == 7
        assert "550 5.1.1 Empfänger unbekannt" in description
