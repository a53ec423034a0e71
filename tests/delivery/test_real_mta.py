"""Sending to a real MTA with strict settings: Postfix takes the dialogue and the message without a complaint, and
delivers what was sent."""

import pytest

from support.postfix import Postfix
from support.smtp_server import SmtpServer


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
        ("recipient", "bob@example.net> NOTIFY=NEVER", 7),
        ("recipient", "<bob@example.net> ORCPT=rfc822;x@y", 7),
        ("recipient", "bob@exam ple.net", 7),
    ],
)
def test_an_address_cannot_add_parameters(com, postfix, field, value, code):
    mail = compose(com, postfix, PIPELINING=1)
    mail.AddRecipient("", value if field == "recipient" else "bob@example.net", 0)
    if field == "ReturnPath":
        mail.ReturnPath = value
    assert mail.SendMail() == 1
    assert mail.GetLastError() == code
    assert "angle bracket" in mail.GetLastErrDescription()
    assert postfix.complaints() == []



def test_a_local_part_that_is_not_ascii_goes_as_utf8(com, postfix):
    mail = compose(com, postfix)
    mail.AddRecipient("José", "josé@example.net", 0)
    assert mail.SendMail() == 0, mail.GetLastErrDescription()
    assert postfix.delivered()["Delivered-To"] == "josé@example.net"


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
def test_eight_bit_content_is_declared_or_encoded(com, offered, tmp_path):
    body = "Grüße aus Köln\r\n"
    server = RecordingServer() if offered else Postfix(smtpd_discard_ehlo_keywords="8bitmime")
    with server:
        mail = com.create("Mail", ServerAddr=server.host, ServerPort=server.port, FromAddr="ann@example.com",
                          Charset="utf-8", Subject="Hello", BodyText=body, TransferEncoding=2)
        mail.AddRecipient("", "bob@example.net", 0)
        assert mail.SendMail() == 0, mail.GetLastErrDescription()
        if offered:
            assert server.mail_options == ["BODY=8BITMIME"]
            message = server.only().message
        else:
            message = server.delivered()
            assert server.complaints() == []
            assert message["Content-Transfer-Encoding"] == "quoted-printable"
        assert message.get_content().replace("\r\n", "\n").strip() == body.strip()
