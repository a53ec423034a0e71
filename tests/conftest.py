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


@pytest.fixture(scope="session")
def _postfix_instance():
    from support.postfix import Postfix

    with Postfix() as instance:
        yield instance


@pytest.fixture
def postfix(_postfix_instance):
    """A private Postfix with strict settings on loopback, one for each pytest worker. A test sees only the mail and
    the log lines that came after it began, and fails if the log holds a complaint that the test did not take with
    complaints()."""
    _postfix_instance.begin()
    yield _postfix_instance
    assert _postfix_instance.complaints() == []
