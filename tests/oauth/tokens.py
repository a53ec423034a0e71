"""JSON Web Tokens as an authorization server issues them, for the tests that read their claims."""

import base64
import json


def base64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def make_jwt(claims):
    """An unsigned-looking JWT: the component reads the claims and never checks the signature."""
    header = base64url(json.dumps({"alg": "RS256", "typ": "JWT"}).encode())
    return f"{header}.{base64url(json.dumps(claims).encode())}.c2lnbmF0dXJl"
