"""The loopback listener as a browser and a client meet it: requests from real sockets, responses read back."""

import http.client
import socket
import threading
from concurrent.futures import ThreadPoolExecutor

import pytest

from support.waiting import PATIENCE, wait_until

NOT_CONNECTED = 10057
INVALID_DATA = 13


def error_code(listener):
    """The code at the end of GetLastError's text: "...NativeErrorCode: 10057\r\n"."""
    text = listener.GetLastError()
    assert text.endswith("\r\n")
    return int(text.rstrip().rsplit("NativeErrorCode: ", 1)[1])


class Browser:
    """One connection to the listener, on which the test sends what it likes."""

    def __init__(self, port):
        self.socket = socket.create_connection(("127.0.0.1", port), timeout=PATIENCE)

    def send(self, data):
        self.socket.sendall(data)
        return self

    def response(self):
        """Status line, headers and body of one response, read by its Content-Length."""
        reader = self.socket.makefile("rb")
        status = reader.readline().decode()
        headers = {}
        while (line := reader.readline().decode()) not in ("\r\n", ""):
            name, value = line.split(":", 1)
            headers[name.lower()] = value.strip()
        return status, headers, reader.read(int(headers["content-length"]))

    def close(self):
        self.socket.close()


@pytest.fixture
def listener(com):
    listener = com.create("HttpListener")
    assert listener.Create("", 0) is True
    yield listener
    listener.Close()


def test_a_redirect_is_received_and_answered_and_the_next_browser_is_accepted(listener):
    port = listener.ListenPort
    assert port > 0
    with ThreadPoolExecutor() as pool:
        for attempt in ["first", "second"]:

            def sign_in():
                connection = http.client.HTTPConnection("127.0.0.1", port, timeout=PATIENCE)
                connection.request("GET", f"/callback?code={attempt}&state=xyz")
                reply = connection.getresponse()
                return reply.status, reply.reason, reply.getheader("Content-Type"), reply.read().decode()

            answer = pool.submit(sign_in)
            assert listener.GetRequestUrl(PATIENCE * 1000) is True
            assert listener.RequestUrl == f"http://127.0.0.1:{port}/callback?code={attempt}&state=xyz"
            assert listener.SendResponse("200", "text/html; charset=utf-8", "<p>Signed in. Caf\u00e9</p>") is True
            assert answer.result() == (200, "OK", "text/html; charset=utf-8", "<p>Signed in. Caf\u00e9</p>")
            listener.ClearUrl()
            assert listener.RequestUrl == ""


@pytest.mark.parametrize(
    "head, url",
    [
        (b"GET /cb?code=1 HTTP/1.1\r\nHost: localhost:8080\r\n\r\n", "http://localhost:8080/cb?code=1"),
        (b"GET /cb?code=1 HTTP/1.1\r\nHOST: h\r\n\r\n", "http://h/cb?code=1"),
        (b"GET /cb?code=1 HTTP/1.0\r\n\r\n", "/cb?code=1"),
        (b"GET http://elsewhere/x HTTP/1.1\r\nHost: h\r\n\r\n", "http://elsewhere/x"),
        (b"GET\t/tab\tHTTP/1.1\r\nHost: h\r\n\r\n", "http://h/tab"),
        # A body, or anything after the head, does not keep the head from being recognised.
        (b"POST /cb HTTP/1.1\r\nHost: h\r\nContent-Length: 6\r\n\r\ncode=1", "http://h/cb"),
    ],
)
def test_the_request_target_becomes_the_url(listener, head, url):
    browser = Browser(listener.ListenPort).send(head)
    assert listener.GetRequestUrl(PATIENCE * 1000) is True
    assert listener.RequestUrl == url
    browser.close()


@pytest.mark.parametrize(
    "head",
    [
        b"GET /only-two-parts\r\nHost: h\r\n\r\n",
        b"\r\n\r\n",
        b"GET /" + b"a" * 70_000 + b" HTTP/1.1\r\n",  # longer than any redirect, and never ended
    ],
)
def test_a_malformed_or_endless_head_fails_with_invalid_data(listener, head):
    browser = Browser(listener.ListenPort).send(head)
    assert listener.GetRequestUrl(PATIENCE * 1000) is False
    assert error_code(listener) == INVALID_DATA
    assert listener.RequestUrl == ""
    browser.close()


def test_a_head_in_pieces_is_assembled_and_each_wait_has_its_own_time_out(listener):
    before = listener.GetLastError()
    browser = Browser(listener.ListenPort).send(b"GET /cb?code=7 HTTP/1.1\r\nHo")
    # Half a head is no request: the wait expires, which is no failure.
    assert listener.GetRequestUrl(200) is True
    assert listener.RequestUrl == ""
    assert listener.GetLastError() == before
    browser.send(b"st: h\r\n\r\n")
    assert listener.GetRequestUrl(PATIENCE * 1000) is True
    assert listener.RequestUrl == "http://h/cb?code=7"
    browser.close()


def test_a_wait_that_expires_or_a_browser_that_leaves_is_no_failure(listener):
    before = listener.GetLastError()
    assert listener.GetRequestUrl(0) is True
    assert listener.GetRequestUrl(100) is True
    Browser(listener.ListenPort).close()
    assert listener.GetRequestUrl(PATIENCE * 1000) is True
    assert listener.RequestUrl == ""
    assert listener.GetLastError() == before


def test_without_a_server_the_members_fail_with_not_connected(com):
    listener = com.create("HttpListener")
    assert listener.RequestUrl == ""
    assert listener.ListenPort == 0
    assert listener.GetRequestUrl(0) is False
    assert error_code(listener) == NOT_CONNECTED
    assert listener.SendResponse("200", "text/plain", "x") is False
    assert listener.BeginGetRequestUrl() is False

    assert listener.Create("127.0.0.1", 0) is True
    assert error_code(listener) == 0
    listener.Close()
    assert listener.ListenPort > 0
    assert listener.GetRequestUrl(0) is False
    assert error_code(listener) == NOT_CONNECTED


@pytest.mark.parametrize("address, port", [("localhost", 0), ("127.1", 0), ("1.2.3.4.5", 0), ("::1", 0),
                                           ("127.0.0.1", 65536), ("127.0.0.1", -1)])
def test_only_a_dotted_ipv4_address_and_a_port_number_are_taken(com, address, port):
    listener = com.create("HttpListener")
    assert listener.Create(address, port) is False
    assert listener.ListenPort == 0
    assert error_code(listener) != 0


def test_a_response_goes_out_whole_with_the_reason_ok_whatever_its_code(listener):
    browser = Browser(listener.ListenPort).send(b"GET /cb HTTP/1.1\r\nHost: h\r\n\r\n")
    assert listener.GetRequestUrl(PATIENCE * 1000) is True
    content = "".join(f"line {number:07d}\n" for number in range(300_000))  # 4 MB, more than any socket buffer
    with ThreadPoolExecutor() as pool:
        received = pool.submit(browser.response)
        assert listener.SendResponse("404", "text/plain", content) is True
        status, headers, body = received.result()
    assert status == "HTTP/1.1 404 OK\r\n"
    assert headers == {"content-type": "text/plain", "connection": "close", "content-length": str(len(content))}
    assert body == content.encode()
    browser.close()


@pytest.mark.parametrize("code, content_type", [("200\r\nSet-Cookie: a=b", "text/plain"),
                                                ("200", "text/plain\nSet-Cookie: a=b")])
def test_a_line_break_in_the_code_or_the_type_cannot_add_a_header(listener, code, content_type):
    browser = Browser(listener.ListenPort).send(b"GET /cb HTTP/1.1\r\nHost: h\r\n\r\n")
    assert listener.GetRequestUrl(PATIENCE * 1000) is True
    assert listener.SendResponse(code, content_type, "x") is False
    assert error_code(listener) == 87
    # Nothing went out, so the connection still carries the proper answer.
    assert listener.SendResponse("200", "text/plain", "fine") is True
    assert browser.response() == ("HTTP/1.1 200 OK\r\n", {"content-type": "text/plain", "connection": "close",
                                                         "content-length": "4"}, b"fine")
    browser.close()


BUSY = 170


def test_a_background_wait_fires_on_request_and_keeps_the_server_meanwhile(com, listener):
    # The event is where a client answers the browser.
    answers = []
    events = com.listen(
        listener, OnRequest=lambda sender, url: answers.append(sender.SendResponse("200", "text/plain", "done"))
    )
    port = listener.ListenPort
    assert listener.BeginGetRequestUrl() is True
    # While it waits nothing may replace, close or read its server under it.
    assert listener.BeginGetRequestUrl() is False
    assert listener.Create("127.0.0.1", 0) is False
    assert listener.GetRequestUrl(0) is False
    assert listener.ListenPort == port
    assert error_code(listener) == 0

    browser = Browser(port).send(b"GET /cb?code=5 HTTP/1.1\r\nHost: h\r\n\r\n")
    [(sender, url)] = events.wait_for("OnRequest")
    assert url == "http://h/cb?code=5"
    assert sender.ListenPort == port
    assert listener.RequestUrl == url
    wait_until(lambda: answers)
    assert answers == [True]
    assert browser.response()[2] == b"done"
    assert events.names() == ["OnRequest"]


def test_close_ends_a_background_wait_with_one_error(com, listener):
    events = com.listen(listener)
    assert listener.BeginGetRequestUrl() is True
    listener.Close()
    [(sender, description)] = events.wait_for("OnError")
    assert description.endswith(f"NativeErrorCode: {NOT_CONNECTED}\r\n")
    # Once the wait has ended the listener can listen again.
    wait_until(lambda: listener.Create("127.0.0.1", 0))
    Browser(listener.ListenPort).send(b"GET /again HTTP/1.1\r\n\r\n")
    assert listener.GetRequestUrl(PATIENCE * 1000) is True
    assert listener.RequestUrl == "/again"
    assert events.names() == ["OnError"]


def test_a_listener_that_the_client_let_go_still_finishes_its_wait(com):
    listener = com.create("HttpListener")
    assert listener.Create("", 0) is True
    events = com.listen(listener)
    port = listener.ListenPort
    assert listener.BeginGetRequestUrl() is True
    com.release(listener)
    Browser(port).send(b"GET /late HTTP/1.1\r\n\r\n")
    assert events.wait_for("OnRequest")[0][1] == "/late"


def test_a_silent_connection_holds_up_no_redirect_and_may_carry_one_later(listener):
    port = listener.ListenPort
    speculative = Browser(port)
    Browser(port).send(b"GET /cb?code=1 HTTP/1.1\r\nHost: h\r\n\r\n")
    assert listener.GetRequestUrl(PATIENCE * 1000) is True
    assert listener.RequestUrl == "http://h/cb?code=1"
    listener.ClearUrl()
    speculative.send(b"GET /cb?code=2 HTTP/1.1\r\nHost: h\r\n\r\n")
    assert listener.GetRequestUrl(PATIENCE * 1000) is True
    assert listener.RequestUrl == "http://h/cb?code=2"


def test_the_time_out_bounds_the_whole_head_not_each_piece(listener):
    head = b"GET /cb?code=3 HTTP/1.1\r\nHost: h\r\n\r\n"
    browser = Browser(listener.ListenPort)
    stop = threading.Event()

    def drip():
        for byte in head:
            if stop.wait(0.05):
                return
            browser.send(bytes([byte]))

    with ThreadPoolExecutor() as pool:
        pool.submit(drip)
        # The head takes about two seconds to arrive, so a wait of a fifth of that ends without it.
        assert listener.GetRequestUrl(400) is True
        assert listener.RequestUrl == ""
        stop.set()


def test_no_other_socket_can_take_the_listening_port(com, listener):
    """Wine refuses a second bind with either option; Windows would let an SO_REUSEADDR socket share the port."""
    port = listener.ListenPort
    other = com.create("HttpListener")
    assert other.Create("127.0.0.1", port) is False
    assert error_code(other) in (10013, 10048)  # WSAEACCES, WSAEADDRINUSE
    assert other.Create("", 0) is True
    other.Close()
