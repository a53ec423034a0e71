"""A small OAuth 2.0 authorization server (RFC 6749 with PKCE, RFC 7636) on a free loopback port.

GET /authorize redirects the browser to the client's redirect URI with a new code; POST /token exchanges that code for
tokens once, and only with the verifier whose S256 challenge came with the authorization request.
"""

import hashlib
import json
import secrets
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlencode, urlsplit

from oauth.tokens import base64url, make_jwt

USER = "ann@example.com"


class AuthorizationServer:
    def __init__(self):
        self.grants = {}  # code: (challenge, redirect URI)
        server = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *_):
                pass

            def do_GET(self):
                url = urlsplit(self.path)
                query = {name: values[0] for name, values in parse_qs(url.query).items()}
                if url.path != "/authorize" or query.get("code_challenge_method") != "S256":
                    return self.answer(400, {"error": "invalid_request"})
                code = secrets.token_urlsafe(16)
                server.grants[code] = (query["code_challenge"], query["redirect_uri"])
                self.send_response(302)
                location = f"{query['redirect_uri']}?{urlencode({'code': code, 'state': query['state']})}"
                self.send_header("Location", location)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"])).decode()
                form = {name: values[0] for name, values in parse_qs(body).items()}
                challenge, redirect = server.grants.get(form.get("code"), (None, None))
                verifier = form.get("code_verifier", "")
                proven = challenge == base64url(hashlib.sha256(verifier.encode()).digest())
                if not proven or redirect != form.get("redirect_uri"):
                    return self.answer(400, {"error": "invalid_grant"})
                del server.grants[form["code"]]
                self.answer(200, {
                    "token_type": "Bearer",
                    "scope": "https://outlook.office.com/SMTP.Send offline_access",
                    "expires_in": 3599,
                    "access_token": make_jwt({"upn": USER, "scp": "SMTP.Send"}),
                    "refresh_token": "refresh-" + secrets.token_urlsafe(8),
                    "id_token": make_jwt({"email": USER}),
                })

            def answer(self, status, document):
                body = json.dumps(document).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self._server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self._server.server_address[1]}"
        threading.Thread(target=self._server.serve_forever, daemon=True).start()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self._server.shutdown()
        self._server.server_close()
