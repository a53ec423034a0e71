"""Exchange WebDAV against a local server that plays the mailbox: it asks for the forms login once, gives the
drafts folder to a SEARCH that brings the login's cookies, takes the PUT and sends what the MOVE names."""

import email
import email.policy
import re
import urllib.parse
import xml.etree.ElementTree as ElementTree

from support.web_service import WebService

PASSWORD = "p&ss word"


class Mailbox:
    def __init__(self, login_cookies=2):
        self.login_cookies = login_cookies
        self.searches, self.logins, self.stored, self.moves = 0, [], {}, []
        self.web = WebService(self.answer)
        self.drafts = f"{self.web.url}/exchange/ann/Entw%C3%BCrfe"

    def answer(self, request):
        if request.method == "SEARCH":
            assert request.path == "/exchange/ann"
            assert (request.header("Content-Type"), request.header("Range")) == ("text/xml", "rows=1-1")
            sql = ElementTree.fromstring(request.body).find("{DAV:}sql").text
            assert f"shallow traversal of \"{self.web.url}/exchange/ann\"" in sql
            self.searches += 1
            if request.header("Cookie") != "sessionid=1; cadata=2":
                return 440, {}, b"Login Timeout"
            return 207, {"Content-Type": "text/xml"}, (
                '<?xml version="1.0"?><a:multistatus xmlns:a="DAV:" xmlns:d="urn:schemas:httpmail:"><a:response>'
                f"<a:propstat><a:prop><d:drafts>{self.drafts}</d:drafts></a:prop></a:propstat></a:response>"
                "</a:multistatus>").encode()
        if request.path == "/exchweb/bin/auth/owaauth.dll":
            self.logins.append(urllib.parse.parse_qs(request.body.decode()))
            assert b"p%26ss%20word" in request.body
            cookies = [("Set-Cookie", "sessionid=1; path=/"), ("set-cookie", "cadata=2; HttpOnly")]
            return 302, cookies[: self.login_cookies], b""
        if request.method == "PUT":
            assert request.header("Content-Type") == "message/rfc822"
            self.stored[request.path] = request.body
            return 201, {}, b""
        if request.method == "MOVE":
            self.moves.append((request.path, request.header("Destination")))
            return 201, {}, b""
        return 404, {}, b""


def compose(com, mailbox):
    mail = com.create("Mail", ServerAddr=mailbox.web.address, Protocol=2, UserName="DOM\\ann", Password=PASSWORD,
                      FromAddr="ann@example.com", Subject="Via WebDAV", BodyText="Hi")
    mail.AddRecipient("", "bob@example.net", 0)
    return mail


def test_a_login_then_put_and_move_to_the_submission_uri(com):
    mailbox = Mailbox()
    with mailbox.web:
        mail = compose(com, mailbox)
        assert mail.SendMail() == 0, mail.GetLastErrDescription()
    assert mailbox.searches == 2
    (login,) = mailbox.logins
    assert login == {"destination": [f"{mailbox.web.url}/exchange/ann"], "username": ["DOM\\ann"],
                     "password": [PASSWORD]}
    ((path, body),) = mailbox.stored.items()
    assert re.fullmatch(r"/exchange/ann/Entw%C3%BCrfe/[0-9A-Fa-f-]{36}\.eml", path), path
    assert email.message_from_bytes(body, policy=email.policy.default)["subject"] == "Via WebDAV"
    assert mailbox.moves == [(path, f"{mailbox.web.url}{path}/##DavMailSubmissionURI##/")]


def test_a_failed_login_falls_back_to_the_drafts_path_of_the_mailbox(com):
    mailbox = Mailbox(login_cookies=1)
    with mailbox.web:
        mail = compose(com, mailbox)
        assert mail.SendMail() == 0, mail.GetLastErrDescription()
    assert mailbox.searches == 1 and len(mailbox.logins) == 1
    ((path, _),) = mailbox.stored.items()
    assert path.startswith("/exchange/ann/Drafts/")
