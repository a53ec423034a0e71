"""A web service for the tests: it records every request whole and answers each with what the test's function says.

    with WebService(lambda request: (200, {}, b"{}")) as service:
        ...
        assert service.requests[0].method == "POST"

Given an `ssl.SSLContext` (support.certificates.server_context) it speaks HTTPS, as "localhost". A request
whose answer is `None` gets no answer at all: the server holds the connection open until it is closed.
"""

import http.server
import socketserver
import threading
from dataclasses import dataclass, field


@dataclass
class Request:
    method: str
    path: str
    headers: dict
    body: bytes
    header_lines: list = field(default_factory=list)

    def header(self, name):
        return self.headers.get(name.lower())


class WebService:
    def __init__(self, answer, tls=None, address="127.0.0.1"):
        self.answer = answer
        self.requests = []
        self.hold = threading.Event()
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *_):
                pass

            def handle_one_request(self):
                self.raw_requestline = self.rfile.readline(65537)
                if not self.raw_requestline or not self.parse_request():
                    self.close_connection = True
                    return
                length = int(self.headers.get("Content-Length", 0))
                body = self.rfile.read(length) if length else b""
                request = Request(
                    self.command,
                    self.path,
                    {name.lower(): value for name, value in self.headers.items()},
                    body,
                    list(self.headers.items()),
                )
                service.requests.append(request)
                reply = service.answer(request)
                if reply is None:
                    service.hold.wait(30)
                    self.close_connection = True
                    return
                status, headers, content = reply
                self.send_response(status)
                for name, value in headers.items() if isinstance(headers, dict) else headers:
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(content)))
                self.end_headers()
                self.wfile.write(content)
                self.wfile.flush()

        class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True
            allow_reuse_address = True

        self._server = Server((address, 0), Handler)
        self.port = self._server.server_address[1]
        self.scheme = "http"
        if tls is not None:
            self._server.socket = tls.wrap_socket(self._server.socket, server_side=True)
            self.scheme = "https"
        self.host = "localhost" if tls is not None else address
        self.address = f"{self.host}:{self.port}"
        self.url = f"{self.scheme}://{self.address}"
        threading.Thread(target=self._server.serve_forever, daemon=True).start()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.hold.set()
        self._server.shutdown()
        self._server.server_close()
