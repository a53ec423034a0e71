"""Real messages loaded into the Mail object, saved and sent again, judged by Python's email package (policy=default).

The corpus is CPython's own e-mail test data (tests/message/corpus/cpython, under the Python Software Foundation's
licence) and one message for each fault that loading once had (tests/message/corpus/faults). Whatever Python finds in
a message must come back: the subject, every address and display name, every text and every other part with its
file name and bytes. The exceptions are what the Mail object cannot hold by design, each named where it is allowed."""

import re
from email import message_from_bytes
from email.policy import default
from pathlib import Path

import pytest

from support.wine import windows_path

CORPUS = Path(__file__).resolve().parents[2] / "message" / "corpus"
MESSAGES = sorted(CORPUS.glob("*/*.txt")) + sorted(CORPUS.glob("*/*.eml"))
ADDED = b"%PDF-1.4\n" + bytes(range(256)) * 8


def read(content):
    return message_from_bytes(content, policy=default)


def text_of(part):
    """A text leaf's characters, its line ends as LF and without the line ends at its end, which the builder adds."""
    payload = part.get_payload(decode=True) or b""
    try:
        text = payload.decode(part.get_content_charset() or "us-ascii", errors="replace")
    except LookupError:
        text = payload.decode("latin-1")
    return text.replace("\r\n", "\n").replace("\r", "\n").rstrip("\n")


def same_text(original, copy):
    if original == copy:
        return True
    # The Mail object reads bytes that do not fit the charset as the load reads them (UTF-8, or what the charset's
    # code page makes of them), where Python puts U+FFFD; the rest of the text must be the same. A NUL ends every text
    # of the model, so it comes back as U+FFFD with what follows it.
    skeleton = lambda text: re.sub(r"[^\x01-\x7f]", "", text)
    return ("\ufffd" in original or "\x00" in original) and skeleton(original) == skeleton(copy)


def html_as_loaded(text):
    """The load names UTF-8 in the first meta charset of an HTML body, since its text is held in UTF-8 from then on."""
    return re.sub(r"(?i)(<meta[^>]*charset=\"?)[-\w]+", lambda m: m.group(1) + "utf-8", text, count=1)


def leaves(message):
    """Every part that is not a multipart, message/rfc822 parts opened as Python opens them: (type, name, content)."""
    found = []
    for part in message.walk():
        if part.is_multipart():
            continue
        maintype = part.get_content_maintype()
        # A multipart entity that Python could not split is its text: the load reads it as a text part.
        content = text_of(part) if maintype in ("text", "multipart") else part.get_payload(decode=True) or b""
        # Outside base64 a line ends in CR LF however the file wrote it (RFC 2045, section 2.10).
        if isinstance(content, bytes) and part.get("Content-Transfer-Encoding", "").strip().lower() != "base64":
            content = content.replace(b"\r\n", b"\n")
        if part.get_content_type() == "text/html":
            content = html_as_loaded(content)
        found.append((part.get_content_type(), part.get_filename(), content))
    return found


def missing_leaves(original, copy):
    """The leaves of the original that the copy lacks. An empty leaf of the original says nothing that could be lost,
    and a leaf without a Content-Type is text/plain."""
    left = list(copy)
    missing = []
    same = lambda leaf, content: (leaf[2] == content if isinstance(content, bytes)
                                  else isinstance(leaf[2], str) and same_text(content, leaf[2]))
    for kind, name, content in original:
        if not content:
            continue
        match = next((leaf for leaf in left if leaf[1] == name and same(leaf, content)), None)
        # A text that becomes the body loses its part's file name: the bodies of the model have none.
        if match is None and isinstance(content, str):
            match = next((leaf for leaf in left if leaf[1] is None and same(leaf, content)), None)
        if match is None:
            missing.append((kind, name, content[:80]))
        else:
            left.remove(match)
    return missing


def addresses(message, name):
    """Every mailbox of every field of that name, and whether Python found a defect in any of them."""
    found, defects = [], False
    for field in message.get_all(name) or []:
        found += [(" ".join(address.display_name.split()), address.addr_spec) for address in field.addresses]
        defects |= bool(field.defects)
    return found, defects


def in_order(expected, found):
    """Whether `found` holds every item of `expected`, in its order."""
    rest = iter(found)
    return all(any(item == other for other in rest) for item in expected)


def check_copy(original_bytes, copy):
    # A byte order mark in front of the first field is an editor's, and the load reads the fields behind it; Python
    # takes it for the start of the body.
    original_bytes = original_bytes.removeprefix(b"\xef\xbb\xbf")
    original = read(original_bytes)
    if original["Subject"] is not None:
        # An encoded word whose charset cannot be converted stays as it stood, where Python may read it.
        subject = str(original["Subject"])
        assert copy["Subject"] == subject or "=?" in copy["Subject"], (copy["Subject"], subject)
    raw = original_bytes.decode("latin-1")
    for name in ("To", "Cc", "Reply-To"):
        (expected, defects), (found, _) = addresses(original, name), addresses(copy, name)
        specs = [spec for _, spec in found]
        # Where Python finds the field damaged, the copy keeps at least what Python read from it.
        if defects or original.defects:
            assert in_order([spec for _, spec in expected], specs), (name, specs)
            continue
        assert specs == [spec for _, spec in expected], name
        for (display, spec), (copied, _) in zip(expected, found):
            # RFC 2047 drops the blanks between two encoded words (section 6.2), which Python keeps in a phrase; a
            # mailbox without a phrase takes its comment as the name, which Python drops.
            assert copied.replace(" ", "") == display.replace(" ", "") or (not display and copied in raw), (name, spec)
    # The model holds one sender, and one with an address.
    senders = addresses(original, "From")[0]
    if senders and "@" in senders[0][1]:
        sender = addresses(copy, "From")[0][0]
        assert sender[1] == senders[0][1], sender
        assert sender[0].replace(" ", "") == senders[0][0].replace(" ", "") or (not senders[0][0] and sender[0] in raw)
    missing = missing_leaves(leaves(original), leaves(copy))
    assert not missing, missing
    # The copy is no worse than the original: every defect that Python finds in it, the original had.
    new = defects_of(copy)
    for found in defects_of(original):
        if found in new:
            new.remove(found)
    assert not new, new


def defects_of(message):
    found = []
    for part in message.walk():
        if not part.is_multipart():
            part.get_payload(decode=True)  # Decoding is what reports a damaged transfer encoding.
        found += [type(defect).__name__ for defect in part.defects]
    return found


@pytest.fixture
def mail(com):
    return com.create("Mail")


@pytest.mark.parametrize("path", MESSAGES, ids=lambda path: f"{path.parent.name}/{path.name}")
def test_a_message_loaded_and_saved_keeps_what_python_finds_in_it(mail, tmp_path, path):
    assert mail.LoadMessage(windows_path(path)) == 0, mail.GetLastErrDescription()
    saved = tmp_path / "copy.eml"
    assert mail.SaveMail(windows_path(saved)) == 0, mail.GetLastErrDescription()
    check_copy(path.read_bytes(), read(saved.read_bytes()))


@pytest.mark.parametrize("path", MESSAGES, ids=lambda path: f"{path.parent.name}/{path.name}")
def test_a_message_loaded_and_sent_with_one_more_attachment_keeps_it_all(com, smtp, tmp_path, path):
    added = tmp_path / "added.pdf"
    added.write_bytes(ADDED)
    mail = com.create("Mail", ServerAddr=smtp.host, ServerPort=smtp.port)
    assert mail.LoadMessage(windows_path(path)) == 0, mail.GetLastErrDescription()
    # A message with no sender or no recipient of its own cannot go out as it stands.
    if not mail.FromAddr:
        mail.FromAddr = "sender@example.com"
    mail.AddRecipient("", "carol@example.com", 2)
    assert mail.AddAttachment(windows_path(added)) == 0, mail.GetLastErrDescription()
    assert mail.SendMail() == 0, mail.GetLastErrDescription()
    message = read(smtp.only().content)
    check_copy(path.read_bytes(), message)
    assert [part.get_payload(decode=True) for part in message.walk() if part.get_filename() == "added.pdf"] == [ADDED]


def loaded(mail, name):
    assert mail.LoadMessage(windows_path(CORPUS / "faults" / name)) == 0, mail.GetLastErrDescription()
    return mail


# What each fault's own message must give, beside the round trip above.
FAULTS = {
    "iso-2022-jp.eml": lambda mail: (
        mail.Subject == "日本語の件名" and mail.From == "山田太郎" and mail.FromAddr == "taro@example.jp"
        and mail.Recipients == ["hanako@example.jp", "t2@example.jp"]
        and mail.BodyText.replace("\r\n", "\n") == "こんにちは、世界。\nASCII line\n二行目です。\n"),
    "unconvertible-charset.eml": lambda mail: (
        mail.Subject == "=?x-no-such-charset?Q?kept_as_it_stands?= and café"
        and mail.BodyText.startswith("The readable text.") and mail.AttachmentCount == 1),
    "no-boundary.eml": lambda mail: "--\r\nAnn, with a signature" in mail.BodyText,
    "rfc2231.eml": lambda mail: mail.BodyText.startswith("The text.\r\n--\r\nsignature") and mail.AttachmentCount == 1,
    "groups-and-comments.eml": lambda mail: len(mail.Recipients) == 5 and mail.From == "Ann Example",
    "empty-multipart.eml": lambda mail: mail.BodyText.startswith("The sibling text.") and mail.AttachmentCount == 2,
    "bare-line-feeds.eml": lambda mail: mail.Subject == "Grüße" and mail.From == "Jürgen Müller",
    "byte-order-mark.eml": lambda mail: mail.FromAddr == "ann@example.com" and mail.Subject == "saved by an editor",
    "header-into-body.eml": lambda mail: mail.BodyText.startswith("This line begins the body"),
    "nul-in-body.eml": lambda mail: mail.BodyText.replace("\r\n", "\n") == "before\ufffdafter\nnext line\n",
    "no-final-line-break.eml": lambda mail: mail.AttachmentCount == 1,
}


@pytest.mark.parametrize("name", sorted(FAULTS))
def test_each_fault_of_loading_is_mended(mail, name):
    assert FAULTS[name](loaded(mail, name)), (mail.Subject, mail.From, mail.Recipients, mail.BodyText)


def test_a_charset_that_cannot_be_converted_is_never_taken_on(mail):
    """ISO-2022-KR stands in the charset table, and Wine cannot convert it; where the system can, it is read."""
    korean = b"Subject: =?iso-2022-kr?B?YQ==?= x\r\nContent-Type: text/plain; charset=iso-2022-kr\r\n\r\nabc\r\n"
    assert mail.LoadMessageChunk(korean) == 0
    assert mail.Subject in ("=?iso-2022-kr?B?YQ==?= x", "a x")
    assert mail.BodyText == "abc\r\n" or mail.AttachmentCount == 1
    # A text without a charset after it is read as before, not in the code page that failed.
    assert mail.LoadMessageChunk("Subject: s\r\n\r\nGrüße\r\n".encode()) == 0
    assert mail.BodyText == "Grüße\r\n"


def test_an_obsolete_date_keeps_its_century_and_its_zone(mail, tmp_path):
    loaded(mail, "iso-2022-jp.eml")
    saved = tmp_path / "copy.eml"
    assert mail.SaveMail(windows_path(saved)) == 0
    assert read(saved.read_bytes())["Date"].datetime == read(b"Date: Fri, 25 Sep 1992 14:13:02 -0700\r\n\r\n")[
        "Date"].datetime
