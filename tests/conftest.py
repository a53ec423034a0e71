"""Fixtures that tests of every area use."""

import pytest

pytest.register_assert_rewrite("support")

from support.com_host import ComHost
from support.smtp_server import SmtpServer


@pytest.fixture
def com():
    with ComHost() as host:
        yield host


@pytest.fixture
def smtp():
    with SmtpServer() as server:
        yield server


@pytest.fixture
def mail(com, smtp):
    """A Mail object that is ready to send a small message to `smtp`."""
    mail = com.create(
        "Mail", ServerAddr=smtp.host, ServerPort=smtp.port, FromAddr="ann@example.com", Subject="Hello", BodyText="Hi"
    )
    mail.AddRecipient("", "bob@example.net", 0)
    return mail
