"""A real SMTP server (aiosmtpd) on a free loopback port, and Python's email package as the judge of what arrives."""

import asyncio
import email
import email.policy
import threading
from dataclasses import dataclass

from aiosmtpd.smtp import SMTP

from support.waiting import wait_until


def parse_message(content):
    """Parses a message that must be free of defects."""
    message = email.message_from_bytes(content, policy=email.policy.default)
    for part in message.walk():
        if not part.is_multipart():
            part.get_payload(decode=True)  # Decoding is what reports a damaged transfer encoding.
        assert not part.defects, f"{part.get_content_type()}: {part.defects}"
    return message


@dataclass
class Delivery:
    sender: str
    recipients: list
    content: bytes
    session: object  # aiosmtpd's: peer, host_name, ssl, authenticated, auth_data

    @property
    def message(self):
        return parse_message(self.content)


class SmtpServer:
    """Options go to aiosmtpd's SMTP class; `direct_tls` is an SSLContext for TLS from the first byte.
    The server is its own handler, so a subclass can add handle_RCPT, auth_XOAUTH2 and the like."""

    def __init__(self, host="127.0.0.1", port=0, direct_tls=None, **options):
        self.host = host
        self.deliveries = []
        options = {"hostname": "mail.test", "data_size_limit": None} | options
        self._loop = asyncio.new_event_loop()
        self._server = self._loop.run_until_complete(
            self._loop.create_server(lambda: SMTP(self, loop=self._loop, **options), host, port, ssl=direct_tls)
        )
        self.port = self._server.sockets[0].getsockname()[1]
        self._thread = threading.Thread(target=self._loop.run_forever, daemon=True)
        self._thread.start()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        asyncio.run_coroutine_threadsafe(self._hang_up(), self._loop).result()
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join()
        self._loop.close()

    def only(self):
        """The one delivery that there must be."""
        wait_until(lambda: self.deliveries)
        (delivery,) = self.deliveries
        return delivery

    async def handle_DATA(self, _server, session, envelope):
        self.deliveries.append(Delivery(envelope.mail_from, envelope.rcpt_tos, envelope.original_content, session))
        return "250 OK"

    async def _hang_up(self):
        self._server.close()
        conversations = asyncio.all_tasks() - {asyncio.current_task()}
        for conversation in conversations:
            conversation.cancel()
        await asyncio.gather(*conversations, return_exceptions=True)
