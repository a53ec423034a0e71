"""Sending to a real MTA with strict settings: Postfix takes the dialogue and the message without a complaint, and
delivers what was sent."""

from email import message_from_bytes, policy

import pytest

from support.postfix import Postfix
from support.smtp_server import SmtpServer
from support.waiting import wait_until


def test_a_message_reaches_the_mailbox_through_postfix(com, postfix):
    mail = com.create(
        "Mail",
        ServerAddr=postfix.host,
        ServerPort=postfix.port,
        FromAddr="ann@example.com",
        Subject="Grüße aus Köln",
        BodyText="Hello, Bob.\r\n.\r\nA line with a dot alone came before this one.\r\n",
    )
    mail.AddRecipient("Bob", "bob@example.net", 0)
    assert mail.SendMail() == 0, mail.GetLastErrDescription()

    message = postfix.delivered()
    assert message["Return-Path"] == "<ann@example.com>"
    assert message["Delivered-To"] == "bob@example.net"
    assert message["Subject"] == "Grüße aus Köln"
    assert message.get_content().rstrip("\n") == "Hello, Bob.\n.\nA line with a dot alone came before this one."
    assert postfix.complaints() == []


def compose(com, postfix, **settings):
    mail = com.create("Mail", ServerAddr=postfix.host, ServerPort=postfix.port, FromAddr="ann@example.com",
                      Subject="Hello", BodyText="Hi", **settings)
    return mail


@pytest.mark.parametrize("recipient", ["bob+tag@example.net", "bob=x@example.net"])
def test_delivery_notifications_name_any_recipient(com, postfix, recipient):
    mail = compose(com, postfix, DeliveryNotification=2 | 4, PIPELINING=1)
    mail.AddRecipient("", recipient, 0)
    assert mail.SendMail() == 0, mail.GetLastErrDescription()
    assert postfix.delivered()["Delivered-To"] == recipient


@pytest.mark.parametrize(
    "field, value, code",
    [
        ("ReturnPath", "ann@example.com> RET=HDRS ENVID=evil", 5),
        ("ReturnPath", "ann@example.com\tRET=HDRS", 5),
        # One address to a header, but no path: quotes that do not hold the whole local part, a blank in a literal.
        ("recipient", 'bob"> NOTIFY=NEVER"@example.net', 7),
        ("recipient", "bob@[127.0.0.1 NOTIFY=NEVER]", 7),
    ],
)
def test_an_address_cannot_add_parameters(com, postfix, field, value, code):
    mail = compose(com, postfix, PIPELINING=1)
    assert mail.AddRecipient("Bob", value if field == "recipient" else "bob@example.net", 0) == 0
    if field == "ReturnPath":
        mail.ReturnPath = value
    assert mail.SendMail() == 1
    assert mail.GetLastError() == code
    assert "angle bracket" in mail.GetLastErrDescription()
    assert postfix.complaints() == []


@pytest.mark.parametrize("value", ["bob@example.net> NOTIFY=NEVER", "<bob@example.net> ORCPT=rfc822;x@y",
                                   "bob@exam ple.net"])
def test_a_recipient_that_would_add_parameters_is_refused_on_every_road(com, postfix, tmp_path, value):
    # Where it is added to a message,
    mail = compose(com, postfix)
    assert mail.AddRecipient("", value, 0) == 1
    assert "[strAddress]" in mail.GetLastErrDescription()
    # and in the envelope of a message file's job, which takes its recipients as they are given.
    eml = tmp_path / "message.eml"
    eml.write_bytes(b"From: ann@example.com\r\nSubject: x\r\n\r\nx\r\n")
    sender = com.create("FastSender")
    events = com.listen(
        sender, OnBeforeConnect=lambda _s, user, password, _p, ssl: (postfix.host, user, password, postfix.port, ssl)
    )
    sender.SendEmlFile(eml, "ann@example.com", value, 1, None, None)
    sent = events.wait_for("OnSent")[0]
    assert sent[0] == 7 and "angle bracket" in sent[1], sent
    assert "OnConnected" not in events.names()
    sender.StopAllThreads()
    assert postfix.complaints() == []


def test_kept_connections_pipeline_their_reset_with_the_next_envelope(com, postfix):
    # Each RSET after the first message goes out in one group with the next envelope; Postfix takes every group.
    sender = com.create("FastSender", MaxThreads=1, KeepConnection=1)
    events = com.listen(sender)
    for key in range(3):
        mail = compose(com, postfix, PIPELINING=1)
        mail.Subject = f"Kept {key}"
        mail.AddRecipient("", "bob@example.net", 0)
        assert sender.Send(mail, key, None) == 0
    assert [sent[0] for sent in events.wait_for("OnSent", 3)] == [0, 0, 0], events.of("OnSent")
    assert sorted(message["Subject"] for message in postfix.delivered(3)) == ["Kept 0", "Kept 1", "Kept 2"]
    sender.StopAllThreads()
    assert postfix.complaints() == []


def test_a_local_part_that_is_not_ascii_goes_as_utf8(com, postfix):
    mail = compose(com, postfix)
    mail.AddRecipient("José", "josé@example.net", 0)
    assert mail.SendMail() == 0, mail.GetLastErrDescription()
    assert postfix.delivered()["Delivered-To"] == "josé@example.net"


@pytest.mark.parametrize("recipient", ["josé@example.net", "小林@example.net"])
def test_a_bulk_job_keeps_a_local_part_that_is_not_ascii(com, postfix, recipient):
    """A job's envelope is the Mail's, letter for letter, whatever the ANSI code page holds."""
    mail = compose(com, postfix)
    mail.AddRecipient("", recipient, 0)
    sender = com.create("FastSender")
    events = com.listen(sender)
    assert sender.Send(mail, 1, None) == 0
    code, description, _key, _parameter, from_address, recipients = events.wait_for("OnSent")[0]
    # The worker says QUIT after the event; a stop before then would cut the connection.
    wait_until(lambda: sender.GetIdleThreads() == 1)
    sender.StopAllThreads()
    assert code == 0, description
    assert (from_address, recipients) == ("ann@example.com", recipient + ";")
    assert postfix.delivered()["Delivered-To"] == recipient


def test_a_server_without_smtputf8_gets_no_such_recipient(com, smtp):
    mail = com.create("Mail", ServerAddr=smtp.host, ServerPort=smtp.port, FromAddr="ann@example.com", Subject="Hello",
                      BodyText="Hi")
    mail.AddRecipient("", "bob@example.net", 0)
    mail.AddRecipient("José", "josé@example.net", 0)
    assert mail.SendMail() == 1
    assert mail.GetLastError() == 7
    assert "SMTPUTF8" in mail.GetLastErrDescription() and "josé@example.net" in mail.GetLastErrDescription()
    assert smtp.deliveries == []


class RecordingServer(SmtpServer):
    async def handle_DATA(self, server, session, envelope):
        self.mail_options = envelope.mail_options
        return await super().handle_DATA(server, session, envelope)


@pytest.mark.parametrize("offered", [True, False])
def test_eight_bit_content_is_declared_or_encoded(com, offered):
    """Text asked to go with no transfer encoding keeps its bytes, labelled 8bit, with BODY=8BITMIME where the server
    offers it, and goes quoted-printable where it does not; the message's own copy, whose road is not known, is
    quoted-printable either way."""
    body = "Grüße aus Köln\r\n"
    server = RecordingServer() if offered else Postfix(smtpd_discard_ehlo_keywords="8bitmime")
    with server:
        mail = com.create("Mail", ServerAddr=server.host, ServerPort=server.port, FromAddr="ann@example.com",
                          Charset="utf-8", Subject="Hello", BodyText=body, TransferEncoding=2)
        mail.AddRecipient("", "bob@example.net", 0)
        assert mail.SendMail() == 0, mail.GetLastErrDescription()
        if offered:
            assert server.mail_options == ["BODY=8BITMIME"]
            delivery = server.only()
            message = delivery.message
            assert message["Content-Transfer-Encoding"] == "8bit"
            assert body.encode() in delivery.content
        else:
            message = server.delivered()
            assert server.complaints() == []
            assert message["Content-Transfer-Encoding"] == "quoted-printable"
        assert message.get_content().replace("\r\n", "\n").strip() == body.strip()
        copy = message_from_bytes(bytes(mail.GetEmailChunk()), policy=policy.default)
        assert copy["Content-Transfer-Encoding"] == "quoted-printable"
        assert copy.get_content().replace("\r\n", "\n").strip() == body.strip()


@pytest.mark.parametrize("field", ["ReturnPath", "FromAddr"])
@pytest.mark.parametrize("text", ['"ann smith"@example.com', '<"ann smith"@example.com>', 'Ann <"ann smith"@example.com>'])
def test_a_quoted_local_part_keeps_its_quotes(com, postfix, field, text):
    """The quotes of a quoted local part are the address's own (RFC 5321, section 4.1.2): the sender that Postfix
    takes and delivers is the one that was given."""
    mail = compose(com, postfix)
    setattr(mail, field, text)
    assert getattr(mail, field) == '"ann smith"@example.com'
    mail.AddRecipient("", "bob@example.net", 0)
    assert mail.SendMail() == 0, mail.GetLastErrDescription()
    assert postfix.delivered()["Return-Path"] == '<"ann smith"@example.com>'
