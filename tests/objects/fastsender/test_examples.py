"""The bulk example, run by cscript as a user would run it."""

from support.smtp_server import SmtpServer
from support.wine import ROOT, cscript


def test_the_bulk_example_sends_one_message_to_each_reader():
    with SmtpServer() as smtp:
        output = cscript(ROOT / "examples" / "bulk.js", smtp.host, smtp.port, 12)
        assert output.split() == ["Queued", "12.", "Done."], output
        received = {delivery.recipients[0]: delivery.message["Subject"] for delivery in smtp.deliveries}
        assert received == {f"reader{i}@example.net": f"News for reader {i}" for i in range(1, 13)}
        assert len(smtp.deliveries) == 12
