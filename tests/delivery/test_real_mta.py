"""Sending to a real MTA with strict settings: Postfix takes the dialogue and the message without a complaint, and
delivers what was sent."""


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
