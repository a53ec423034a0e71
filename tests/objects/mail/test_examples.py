"""The message example, run by cscript as a user would run it."""

from email.message import EmailMessage
from email.policy import SMTP

from support.smtp_server import parse_message
from support.wine import ROOT, cscript, windows_path


def test_the_resend_example_loads_changes_and_saves_a_message(tmp_path):
    original = EmailMessage()
    original["From"] = "Ann Example <ann@example.com>"
    original["To"] = "bob@example.net"
    original["Subject"] = "Menu of the day"
    original.set_content("Soup and bread.\n")
    original.add_attachment(b"\x00\x01menu", maintype="application", subtype="octet-stream", filename="menu.bin")
    (tmp_path / "menu.eml").write_bytes(original.as_bytes(policy=SMTP))

    output = cscript(ROOT / "examples" / "resend.js", windows_path(tmp_path / "menu.eml"), "carol@example.org",
                     windows_path(tmp_path / "copy.eml"))
    assert output.splitlines() == ['Loaded "Menu of the day" from ann@example.com with 1 parts.', "Saved."], output

    copy = parse_message((tmp_path / "copy.eml").read_bytes())
    assert copy["Subject"] == "Fwd: Menu of the day"
    assert [address.addr_spec for address in copy["To"].addresses] == ["carol@example.org"]
    assert copy.get_body(("plain",)).get_content().strip() == "Soup and bread."
    assert [part.get_content() for part in copy.iter_attachments()] == [b"\x00\x01menu"]
