"""Delivery through the mail services' web interfaces, from the Mail object: each local service checks every request
as the real one would (Python's json, ElementTree and email read what arrives) and answers as it does."""

import base64
import email
import email.policy
import json
import xml.etree.ElementTree as ElementTree

import pytest

from support.waiting import wait_until
from support.web_service import WebService
from support.wine import ROOT, cscript

TOKEN = "ya29.token-for-the-test"
SOAP = "{http://schemas.xmlsoap.org/soap/envelope/}"
TYPES = "{http://schemas.microsoft.com/exchange/services/2006/types}"
MESSAGES = "{http://schemas.microsoft.com/exchange/services/2006/messages}"
PROGRESS = ("OnConnected", "OnAuthenticated", "OnSending", "OnError", "OnClosed")


def compose(com, service, protocol, **properties):
    settings = dict(ServerAddr=service.url, Protocol=protocol, UserName="ann@example.com", Password=TOKEN, AuthType=5)
    settings.update(properties)
    mail = com.create("Mail", FromAddr="ann@example.com", Subject="Hello", BodyText="Hi there", **settings)
    mail.AddRecipient("", "bob@example.net", 0)
    return mail


def parsed(raw):
    return email.message_from_bytes(raw, policy=email.policy.default)


def ews_answer(code="NoError", text=None, envelope="s", messages="m"):
    message_text = f"<{messages}:MessageText>{text}</{messages}:MessageText>" if text else ""
    return (
        f'<?xml version="1.0" encoding="utf-8"?><{envelope}:Envelope xmlns:{envelope}="{SOAP[1:-1]}">'
        f'<{envelope}:Body><{messages}:CreateItemResponse xmlns:{messages}="{MESSAGES[1:-1]}"><{messages}:ResponseMessages>'
        f'<{messages}:CreateItemResponseMessage ResponseClass="Success">{message_text}'
        f"<{messages}:ResponseCode>{code}</{messages}:ResponseCode></{messages}:CreateItemResponseMessage>"
        f"</{messages}:ResponseMessages></{messages}:CreateItemResponse></{envelope}:Body></{envelope}:Envelope>"
    ).encode()


def test_gmail_takes_the_raw_message_with_the_bearer_token(com):
    with WebService(lambda request: (200, {"Content-Type": "application/json"}, b'{"id":"1"}')) as service:
        mail = compose(com, service, 3, ServerAddr=service.address)
        events = com.listen(mail)
        assert mail.SendMail() == 0, mail.GetLastErrDescription()
        (request,) = service.requests
        assert (request.method, request.path) == ("POST", "/upload/gmail/v1/users/me/messages/send?uploadType=media")
        assert request.header("Authorization") == f"Bearer {TOKEN}"
        assert request.header("Content-Type") == "message/rfc822"
        message = parsed(request.body)
        assert message["subject"] == "Hello" and message.get_content().strip() == "Hi there"
        names = [name for name in events.names() if name in PROGRESS]
        assert names[:3] == ["OnConnected", "OnAuthenticated", "OnSending"] and names[-1] == "OnClosed"
        assert events.of("OnSending")[0][0] == 0
        assert events.of("OnSending")[-1][0] == events.of("OnSending")[-1][1] == len(request.body)


def test_graph_send_mail_takes_the_message_in_base64(com):
    with WebService(lambda request: (202, {}, b"")) as service:
        mail = compose(com, service, 4, ServerAddr=service.address, UserName="ann/../x?y#z@example.com")
        assert mail.SendMail() == 0, mail.GetLastErrDescription()
        (request,) = service.requests
        # The user name stays one segment of the path, whatever it holds.
        assert request.path == "/v1.0/users/ann%2F..%2Fx%3Fy%23z@example.com/sendMail"
        assert request.header("Content-Type") == "text/plain"
        assert parsed(base64.b64decode(request.body))["subject"] == "Hello"


@pytest.mark.parametrize(
    "status, reason, body, description",
    [
        (401, "Unauthorized", b"", "Error with Gmail Api; 401 Unauthorized;"),
        (403, "Forbidden", b'{"error":"no"}', 'Error with Gmail Api; 403 Forbidden; {"error":"no"}'),
        (300, "Multiple Choices", b"", "Error with Gmail Api; 300 Multiple Choices;"),
    ],
)
def test_a_refusal_fails_with_the_status_and_the_answer(com, status, reason, body, description):
    with WebService(lambda request: (status, {}, body)) as service:
        mail = compose(com, service, 3)
        events = com.listen(mail)
        assert mail.SendMail() == 1
        assert (mail.GetLastError(), mail.GetLastErrDescription()) == (12, description)
        assert events.of("OnError") == [(12, description)]


def ews_service(answer):
    def judge(request):
        envelope = ElementTree.fromstring(request.body)
        judge.items.append(envelope)
        return answer

    judge.items = []
    return judge


@pytest.mark.parametrize("save_copy", [0, 1])
def test_ews_sends_the_mime_text_in_a_create_item_call(com, save_copy):
    judge = ews_service((200, {"Content-Type": "text/xml"}, ews_answer()))
    with WebService(judge) as service:
        mail = compose(com, service, 1, ServerAddr=service.address, AuthType=0, UserName="DOM\\ann", Password="secret",
                       EWSImpersonatedUser="<carol@example.com>", SaveCopy=save_copy)
        assert mail.SendMail() == 0, mail.GetLastErrDescription()
        request = service.requests[-1]
        assert (request.method, request.path) == ("POST", "/ews/exchange.asmx")
        assert request.header("X-AnchorMailbox") == "carol@example.com"
        assert request.header("Content-Type") == "text/xml"
        (envelope,) = judge.items[-1:]
        principal = envelope.find(f"{SOAP}Header/{TYPES}ExchangeImpersonation/{TYPES}ConnectingSID/{TYPES}PrincipalName")
        assert principal.text == "carol@example.com"
        create = envelope.find(f"{SOAP}Body/{MESSAGES}CreateItem")
        assert create.get("MessageDisposition") == ("SendAndSaveCopy" if save_copy else "SendOnly")
        folder = create.find(f"{MESSAGES}SavedItemFolderId/{TYPES}DistinguishedFolderId")
        assert (folder is not None) == bool(save_copy)
        if save_copy:
            assert folder.find(f"{TYPES}Mailbox/{TYPES}EmailAddress").text == "carol@example.com"
        content = create.find(f"{MESSAGES}Items/{TYPES}Message/{TYPES}MimeContent").text
        assert parsed(base64.b64decode(content))["subject"] == "Hello"


@pytest.mark.parametrize(
    "answer, result, description",
    [
        (ews_answer(), 0, ""),
        (ews_answer(code="noerror", envelope="soap", messages="x"), 0, ""),
        (ews_answer(code="ErrorAccessDenied", text="No rights"),
         1, "Error with Exchange EWS; SERVER_ERROR: ErrorAccessDenied No rights"),
        (ews_answer(code="ErrorQuotaExceeded"), 1, "Error with Exchange EWS; ErrorQuotaExceeded"),
        (b"<html><body>Sign in</body></html>",
         1, "Error with Exchange EWS; SERVER_ERROR: The server's answer holds no response code."),
        (b"not xml at all", 1, "Error with Exchange EWS; SERVER_ERROR: The server's answer holds no response code."),
    ],
    ids=["no-error", "other-prefixes", "refused", "bare-code", "login-page", "not-xml"],
)
def test_ews_succeeds_only_on_a_no_error_code(com, answer, result, description):
    with WebService(lambda request: (200, {"Content-Type": "text/xml"}, answer)) as service:
        # On the worker too, which reads the answer with a DOM document of its own apartment.
        mail = compose(com, service, 1, AuthType=5, Asynchronous=1)
        events = com.listen(mail)
        assert mail.SendMail() == 0
        events.wait_for("OnClosed")
        wait_until(lambda: mail.IsTaskCompleted)
        assert mail.GetLastErrDescription() == description
        if result:
            assert mail.GetLastError() == 10


@pytest.mark.parametrize("service, path", [
    ("gmail", "/upload/gmail/v1/users/me/messages/send?uploadType=media"),
    ("graph", "/v1.0/users/ann@example.com/sendMail"),
])
def test_the_mail_api_example_sends_with_its_token(service, path):
    with WebService(lambda request: (202, {}, b"")) as web:
        output = cscript(ROOT / "examples" / "mail_api.js", service, TOKEN, "ann@example.com", "bob@example.net",
                         web.address)
        assert output.strip() == "Sent.", output
        (request,) = web.requests
    assert (request.path, request.header("Authorization")) == (path, f"Bearer {TOKEN}")


def jwt(claims):
    encode = lambda data: base64.urlsafe_b64encode(data).rstrip(b"=").decode()
    return ".".join([encode(b'{"alg":"none"}'), encode(json.dumps(claims).encode()), "sig"])


@pytest.mark.parametrize(
    "impersonated, token, anchor, logged",
    [
        ("", jwt({"upn": "ann@example.com"}), None, "Current upn in token is: ann@example.com"),
        ("", jwt({"unique_name": "ann@example.com"}), None, "Current unique_name in token is: ann@example.com"),
        ("", jwt({"aud": "ews"}), "ann@example.com", "Current impersonated user is: ann@example.com"),
        ("NULL", jwt({"aud": "ews"}), None, None),
        ("carol@example.com", jwt({"upn": "ann@example.com"}), "carol@example.com", None),
    ],
    ids=["upn", "unique-name", "no-claim", "null", "set"],
)
def test_ews_impersonates_only_when_the_token_names_no_user(com, tmp_path, impersonated, token, anchor, logged):
    judge = ews_service((200, {"Content-Type": "text/xml"}, ews_answer()))
    with WebService(judge) as service:
        log = tmp_path / "ews.log"
        mail = compose(com, service, 1, Password=token, EWSImpersonatedUser=impersonated, LogFileName=str(log))
        assert mail.SendMail() == 0, mail.GetLastErrDescription()
        assert service.requests[0].header("X-AnchorMailbox") == anchor
        principal = judge.items[0].find(f".//{TYPES}PrincipalName")
        assert (principal.text if principal is not None else None) == anchor
    if logged:
        assert logged in log.read_text()


def test_an_answer_cannot_make_the_client_fetch_an_external_entity(com):
    def answer(request):
        if request.path == "/leak":
            return 200, {"Content-Type": "text/plain"}, b"NoError"
        doctype = f'<!DOCTYPE s:Envelope [<!ENTITY code SYSTEM "http://127.0.0.1:{service.port}/leak">]>'
        body = ews_answer(code="&code;").replace(b"?>", b"?>" + doctype.encode(), 1)
        return 200, {"Content-Type": "text/xml"}, body

    with WebService(answer) as service:
        mail = compose(com, service, 1)
        assert mail.SendMail() == 1
        assert mail.GetLastError() == 10
        assert [request.path for request in service.requests] == ["/"]


def test_a_fast_sender_job_goes_to_graph_with_its_key_on_the_events(com):
    with WebService(lambda request: (202, {}, b"")) as service:
        sender = com.create("FastSender")
        events = com.listen(sender)
        mail = compose(com, service, 4, ServerAddr=service.address)
        assert sender.Send(mail, 9, "job-9") == 0
        (sent,) = events.wait_for("OnSent")
        assert sent[0] == 0 and sent[2:4] == (9, "job-9"), sent
        (request,) = service.requests
        assert request.path == "/v1.0/users/ann@example.com/sendMail"
        assert request.header("Authorization") == f"Bearer {TOKEN}"
        assert parsed(base64.b64decode(request.body))["subject"] == "Hello"
        assert events.of("OnConnected") == [(9, "job-9")]
        assert events.of("OnSending")[-1][2:] == (9, "job-9")
        sender.StopAllThreads()
