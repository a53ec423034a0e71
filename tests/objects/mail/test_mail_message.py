"""The Mail object as a script sees it: its message properties, its message methods, and the message it builds,
judged by Python's email package."""

import pytest

from support.com_host import ComError
from support.smtp_server import parse_message
from support.wine import windows_path

E_NOTIMPL = 0x80004001


@pytest.fixture
def mail(com):
    return com.create("Mail")


def test_a_new_mail_has_the_defaults(mail):
    assert mail.IsTaskCompleted is True
    assert mail.GetLastError() == 0
    assert mail.GetLastErrDescription() == ""
    for name, value in {
        "Charset": "utf-8",
        "Priority": 3,
        "TransferEncoding": 3,
        "AttachmentEncoding": 4,
        "HeaderEncoding": 1,
        "SpecialFlags": 1,
        "SMIMERFCCompatibility": True,
        "ReadReceipt": False,
        "WrapEmailAddr": 1,
        "AutoCalendar": 1,
        "TryAllSmtpServers": 1,
        "AttachmentCount": 0,
        "Version": "1.0.0",
        "Recipients": [],
    }.items():
        assert getattr(mail, name) == value, name


@pytest.mark.parametrize(
    "name, given, read",
    [
        ("TransferEncoding", 7, 4),
        ("TransferEncoding", 2, 2),
        ("AttachmentEncoding", 0, 4),
        ("HeaderEncoding", 5, 1),
        ("HeaderEncoding", -1, 1),
        ("HeaderEncoding", 2, 2),
        ("Style", 3, 0),
        ("Style", 2, 2),
        ("EncryptionAlgorithm", 7, 0),
        ("SignatureHashAlgorithm", 5, 0),
        ("Anonymous", 2, 0),
        ("BodyFormat", 5, 1),
        ("NoWrapBody", -3, 0),
        ("Asynchronous", -3, 1),
        ("ReadReceipt", True, True),
        ("Priority", 9, 3),
        ("Priority", 5, 5),
        ("SignatureEncryptionAlgorithm", 17, 17),
    ],
)
def test_properties_keep_to_their_ranges(mail, name, given, read):
    setattr(mail, name, given)
    assert getattr(mail, name) == read


def test_the_charset_and_its_code_page(mail):
    mail.Charset = "UNICODE"
    assert mail.Charset == "utf-8"
    mail.Charset = "x" * 51
    assert mail.Charset == "utf-8"
    mail.Subject = "Grüße"
    mail.Charset = "iso-8859-1"
    assert mail.Charset == "iso-8859-1"
    mail.BodyText = "Grüße"
    # The subject keeps the UTF-8 bytes it was stored with; the body is stored in the new charset.
    assert mail.Subject == "Gr\u00c3\u00bc\u00c3\u009fe"
    assert mail.BodyText == "Grüße"


@pytest.mark.parametrize(
    "given, label",
    [("shift_jis", "shift_jis"), ("Shift_JIS", "Shift_JIS"), ("euc-jp", "euc-jp"), ("ISO-2022-JP", "ISO-2022-JP"),
     ("utf8", "utf8"),
     # Built in UTF-8: US-ASCII would lose the other characters, header lines hold no UTF-16, and an unknown name
     # would label text in the ANSI code page.
     ("us-ascii", "utf-8"), ("unicodeFEFF", "utf-8"), ("UTF-16LE", "utf-8"), ("x-unknown", "utf-8")],
)
def test_the_charset_label_names_the_bytes_that_follow(mail, given, label):
    mail.Charset = given
    assert mail.Charset == label
    mail.Subject = mail.BodyText = "日本語のテキスト"
    assert mail.Subject == "日本語のテキスト"
    message = parse_message(bytes(mail.GetEmailChunk()))
    assert message.get_content_charset() == label.lower()
    assert message["Subject"] == "日本語のテキスト"
    assert message.get_content().rstrip("\r\n") == "日本語のテキスト"


def test_addresses_are_parsed_and_kept(mail):
    mail.From = '"Ann Smith" <ann@example.com>'
    assert (mail.From, mail.FromAddr) == ("Ann Smith", "ann@example.com")
    mail.From = "Annie"
    assert (mail.From, mail.FromAddr) == ("Annie", "ann@example.com")
    mail.FromAddr = "Ann B <ann.b@bücher.example>"
    assert (mail.From, mail.FromAddr) == ("Ann B", "ann.b@bücher.example")
    mail.ReplyTo = 'first@example.com; "Doe, Jane" <jane@example.com>'
    assert mail.ReplyTo == 'first@example.com, "Doe, Jane" <jane@example.com>'
    mail.Sender = "Office <office@example.com>"
    assert mail.Sender == '"Office" <office@example.com>'
    mail.ReturnPath = "<bounce@bücher.example>"
    assert mail.ReturnPath == "bounce@bücher.example"
    mail.BodyText = None
    mail.Subject = None
    assert mail.Subject == ""


def test_recipients_come_from_names_addresses_and_lists(mail):
    assert mail.AddRecipient("", '"Bob B" <bob@example.com>', 0) == 0
    assert mail.AddRecipient("Carl", "carl@example.com", 5) == 0
    assert mail.AddRecipient("Nobody", "", 0) == 1
    assert mail.AddRecipient("x" * 251, "long@example.com", 0) == 1
    assert mail.AddRecipientEx('"Doe, J" <jd@example.com>; cc@example.com', 1) == 2
    assert mail.AddRecipient("", "hidden@example.com", 2) == 0
    assert mail.Recipients == ["bob@example.com", "carl@example.com", "jd@example.com", "cc@example.com",
                               "hidden@example.com"]
    assert mail.GetAllRecipients() == "bob@example.com;carl@example.com;jd@example.com;cc@example.com;hidden@example.com;"
    mail.SpecialFlags = 0x20
    assert mail.GetAllRecipients() == "bob@example.com;carl@example.com;hidden@example.com;"
    assert mail.AddRecipientEx(None, 0) == 0
    mail.ClearRecipient()
    assert mail.Recipients == []


def test_attachments_report_bad_arguments_and_unreadable_files(mail, tmp_path):
    good = tmp_path / ("n" * 10 + ".txt")
    good.write_bytes(b"hello")
    assert mail.AddAttachment(windows_path(good)) == 0
    assert mail.AttachmentCount == 1

    assert mail.AddAttachment(None) == 1
    assert "[FileName]" in mail.GetLastErrDescription()
    assert mail.GetLastError() == 0
    assert mail.AddAttachment("C:\\" + "x" * 248) == 1
    assert "NativeErrorCode: 87 [FileName]" in mail.GetLastErrDescription()
    assert mail.AddAttachment(windows_path(tmp_path / "missing.txt")) == 1
    assert "NativeErrorCode: 2 [AddAttachment]" in mail.GetLastErrDescription()
    assert mail.AddAttachment1("data.bin", 3.5) == 1
    assert "[Stream]" in mail.GetLastErrDescription()
    assert mail.AddInline(windows_path(tmp_path / "missing.gif")) == ""
    assert "[AddAttachment]" in mail.GetLastErrDescription()
    assert mail.AddAttachments(None) == 0
    assert "[AddAttachments]" in mail.GetLastErrDescription()
    assert mail.SaveMail(None) == 1
    assert "[SaveMail.FileName]" in mail.GetLastErrDescription()
    assert mail.SaveMailEx(None) == 1
    assert "[PickupPath]" in mail.GetLastErrDescription()
    assert mail.AttachmentCount == 1


def test_a_path_of_250_bytes_is_the_longest(mail, tmp_path):
    folder = windows_path(tmp_path) + "\\"
    name = "a" * (250 - len(folder))
    (tmp_path / name).write_bytes(b"x")
    assert mail.AddAttachment(folder + name) == 0
    assert mail.AddAttachment(folder + name + "b") == 1


def test_the_built_message_carries_what_the_script_gave(mail, tmp_path):
    picture = tmp_path / "logo.png"
    picture.write_bytes(b"\x89PNG" + bytes(range(256)))
    mail.From = '"Ann Smith" <ann@example.com>'
    mail.AddRecipient("Jörg Müller", "joerg@example.de", 0)
    mail.AddRecipient("", "hidden@example.com", 2)
    mail.Subject = "Grüße — 日本語"
    mail.BodyFormat = 1
    content_id = mail.AddInline(windows_path(picture))
    mail.BodyText = f'<p>Hallo</p><img src="cid:{content_id}">'
    assert mail.AddAttachment1("data.bin", bytes(range(256)) * 10) == 0
    assert mail.AddHeader("X-Tag", "one") == 0
    assert mail.AddHeader("X-Null", None) == 1
    mail.SetMailer("M" * 300)

    # With these fixed, two builds give the same text.
    mail.MessageID = "<fixed@example.com>"
    mail.Date = 46000.5
    mail.MimeSplitor = "=_b%d"
    content = mail.GetEmailContent()
    chunk = mail.GetEmailChunk()
    assert content == chunk.decode("ascii")
    message = parse_message(chunk)
    assert message["Subject"] == "Grüße — 日本語"
    assert message["To"].addresses[0].display_name == "Jörg Müller"
    assert message["Bcc"].addresses[0].addr_spec == "hidden@example.com"
    assert message["X-Tag"] == "one"
    assert message["X-Mailer"] == "M" * 200
    assert message["X-Priority"] == "3"
    assert message.get_body(("plain",)).get_content().strip() == "Hallo"
    (image,) = [part for part in message.walk() if part["Content-ID"] == f"<{content_id}>"]
    assert image.get_content() == picture.read_bytes()
    assert {part.get_filename(): part.get_content() for part in message.iter_attachments()} == {
        "data.bin": bytes(range(256)) * 10
    }
    assert mail.MessageID == message["Message-ID"] == "<fixed@example.com>"
    assert mail.GetEmailHeaders() == chunk.split(b"\r\n\r\n")[0].decode("cp1252")

    saved = tmp_path / "saved.eml"
    assert mail.SaveMail(windows_path(saved)) == 0
    assert parse_message(saved.read_bytes())["Subject"] == "Grüße — 日本語"


def test_only_the_pickup_file_carries_the_sender_line(mail, tmp_path):
    mail.From = "ann@example.com"
    mail.AddRecipient("", "bob@example.com", 0)
    assert mail.SaveMailEx(windows_path(tmp_path)) == 0
    (saved,) = tmp_path.glob("*.eml")
    assert parse_message(saved.read_bytes())["x-sender"] == "ann@example.com"
    assert parse_message(mail.GetEmailChunk())["x-sender"] is None

    # A folder too long for a pickup file is reported as such, not by the text of an earlier failure.
    assert mail.AddAttachment(windows_path(tmp_path / "missing.txt")) == 1
    assert mail.SaveMailEx("C:\\" + "x" * 248) == 1
    assert "NativeErrorCode: 87 [PickupPath]" in mail.GetLastErrDescription()


def test_reset_keeps_the_sender_and_the_options(mail):
    mail.From = "ann@example.com"
    mail.Charset = "iso-8859-1"
    mail.Subject = "s"
    mail.BodyText = "b"
    mail.AddRecipient("", "bob@example.com", 0)
    mail.AddHeader("X-A", "1")
    mail.Reset()
    assert (mail.Subject, mail.BodyText, mail.Recipients) == ("", "", [])
    assert (mail.FromAddr, mail.Charset) == ("ann@example.com", "iso-8859-1")
    assert "X-A" not in mail.GetEmailHeaders()


def test_utility_members(mail, tmp_path):
    mail.From = "ann@example.com"
    assert mail.GetSenderAddr() == "ann@example.com"
    mail.ReturnPath = "bounce@example.com"
    assert mail.GetSenderAddr() == "bounce@example.com"

    nested = windows_path(tmp_path) + "\\one\\two\\three"
    assert mail.CreateFolder(nested) == 0
    assert (tmp_path / "one" / "two" / "three").is_dir()
    assert mail.CreateFolder(nested + "\\") == 0
    file = tmp_path / "file.txt"
    file.write_text("x")
    assert mail.CreateFolder(windows_path(file)) == 1
    assert mail.CreateFolder("relative\\path") == 1
    assert mail.DeleteFile(windows_path(file)) == 0
    assert not file.exists()
    assert mail.DeleteFile(None) == 1


def test_delivery_settings_have_their_defaults_and_ranges(mail):
    for name, value in {
        "ServerPort": 25,
        "Timeout": 60,
        "AuthType": -1,
        "ConnectType": 0,
        "SSL_starttls": -1,
        "SSL_ignorecerterror": 1,
        "SSL_enabled": 0,
        "Protocol": 0,
        "Drafts": "drafts",
        "SaveCopy": True,
        "PIPELINING": False,
        "SocksProxyPort": 1080,
        "ProxyProtocol": 1,
        "LogLevel": 1,
    }.items():
        assert getattr(mail, name) == value, name

    mail.Timeout = -30
    assert mail.Timeout == 30
    mail.Timeout = 0
    assert mail.Timeout == 30
    mail.Timeout = 2**31 - 1
    assert mail.Timeout == (2**32 - 1) // 1000
    for name, given, read in [("Protocol", 9, 0), ("IPv6Policy", 3, 0), ("IPv6Policy", 2, 2), ("AuthType", 6, -1),
                              ("ConnectType", 5, 0), ("HttpProxyAuthType", 2, 0), ("SocksProxyPort", 0, 1080)]:
        setattr(mail, name, given)
        assert getattr(mail, name) == read, name


def test_the_server_text_may_carry_a_port(mail):
    mail.ServerAddr = "  smtp.example.com 587  "
    assert (mail.ServerAddr, mail.ServerPort) == ("smtp.example.com", 587)
    mail.ServerAddr = "a.example.com;b.example.com"
    assert (mail.ServerAddr, mail.ServerPort) == ("a.example.com;b.example.com", 587)
    mail.ServerAddr = "x" * 251
    assert mail.ServerAddr == "a.example.com;b.example.com"
    mail.ServerAddr = None
    assert mail.ServerAddr == ""


@pytest.mark.parametrize("given, connect_type, read", [(0, 3, 0), (1, 2, 1), (2, 4, -1), (7, 0, -1)])
def test_ssl_starttls_sets_the_connection_type(mail, given, connect_type, read):
    mail.SSL_starttls = given
    assert (mail.ConnectType, mail.SSL_starttls) == (connect_type, read)


def test_settings_shared_by_message_and_session(mail, tmp_path):
    mail.ComputerName = "  client.example  "
    assert mail.ComputerName == "client.example"
    mail.ComputerName = "c" * 129
    assert mail.ComputerName == "client.example"
    mail.FromAddr = "ann@example.com"
    mail.Subject = "s"
    mail.AddRecipient("", "bob@example.com", 0)
    content_id = mail.AddInline1("a.gif", b"GIF")
    assert content_id.endswith("@client.example")

    log = tmp_path / "session.log"
    mail.LogFileName = windows_path(log)
    assert mail.LogFileName == windows_path(log)
    mail.WrapEmailAddr = 0
    assert "From: ann@example.com\r\n" in mail.GetEmailContent()


def test_a_log_line_reaches_the_file_and_the_sinks(com, mail, tmp_path):
    events = com.listen(mail)
    log = tmp_path / "mail.log"
    mail.LogFileName = windows_path(log)
    mail.WriteLog("a line from the script")
    assert events.wait_for("OnWriteLog")[0][0].startswith("a line from the script")
    assert "a line from the script" in log.read_text()
