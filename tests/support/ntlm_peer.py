"""A peer of the tests' own for NTLM (MS-NLMP): an SMTP server that offers AUTH NTLM, or an HTTP proxy that asks for
NTLM and then plays a mail server at the tunnel's end. Either checks the client's answer against the password, so a
token that merely looks right is refused."""

import base64
import hashlib
import hmac
import os
import struct

from Cryptodome.Hash import MD4

from support.loopback import LoopbackServer

NEGOTIATE_UNICODE = 0x00000001
REQUEST_TARGET = 0x00000004
NEGOTIATE_NTLM = 0x00000200
ALWAYS_SIGN = 0x00008000
TARGET_TYPE_DOMAIN = 0x00010000
EXTENDED_SESSION_SECURITY = 0x00080000
TARGET_INFO = 0x00800000
NEGOTIATE_128 = 0x20000000
NEGOTIATE_56 = 0x80000000


def _nt_hash(password):
    return MD4.new(password.encode("utf-16-le")).digest()


def _hmac_md5(key, data):
    return hmac.new(key, data, hashlib.md5).digest()


def challenge_message(server_challenge, domain="TEST"):
    """A CHALLENGE_MESSAGE with the domain as target and a short AV list."""
    target = domain.encode("utf-16-le")
    info = b""
    for av_id, value in ((2, domain), (1, "PEER")):
        data = value.encode("utf-16-le")
        info += struct.pack("<HH", av_id, len(data)) + data
    info += struct.pack("<HH", 0, 0)
    flags = (NEGOTIATE_UNICODE | REQUEST_TARGET | NEGOTIATE_NTLM | ALWAYS_SIGN | TARGET_TYPE_DOMAIN
             | EXTENDED_SESSION_SECURITY | TARGET_INFO | NEGOTIATE_128 | NEGOTIATE_56)
    offset = 48
    header = b"NTLMSSP\0" + struct.pack("<I", 2)
    header += struct.pack("<HHI", len(target), len(target), offset)
    header += struct.pack("<I", flags) + server_challenge + b"\0" * 8
    header += struct.pack("<HHI", len(info), len(info), offset + len(target))
    return header + target + info


def _field(message, at):
    length, _, offset = struct.unpack_from("<HHI", message, at)
    return message[offset:offset + length]


def verify_authenticate(message, server_challenge, user, domain, password):
    """True when the AUTHENTICATE_MESSAGE answers the challenge with this user's password (NTLMv2 or NTLMv1 with
    extended session security)."""
    if not message.startswith(b"NTLMSSP\0") or struct.unpack_from("<I", message, 8)[0] != 3:
        return False
    lm, nt = _field(message, 12), _field(message, 20)
    got_domain = _field(message, 28).decode("utf-16-le")
    got_user = _field(message, 36).decode("utf-16-le")
    if got_user.lower() != user.lower() or got_domain.lower() != domain.lower():
        return False
    if len(nt) > 24:
        key = _hmac_md5(_nt_hash(password), (got_user.upper() + got_domain).encode("utf-16-le"))
        return hmac.compare_digest(_hmac_md5(key, server_challenge + nt[16:]), nt[:16])
    if len(nt) == 24 and len(lm) == 24:
        from Cryptodome.Cipher import DES

        def des_key(seven):
            bits = int.from_bytes(seven, "big")
            return bytes(((bits >> (49 - 7 * i)) & 0x7F) << 1 for i in range(8))

        data = hashlib.md5(server_challenge + lm[:8]).digest()[:8]
        key = _nt_hash(password) + b"\0" * 5
        expected = b"".join(DES.new(des_key(key[i:i + 7]), DES.MODE_ECB).encrypt(data) for i in (0, 7, 14))
        return hmac.compare_digest(expected, nt)
    return False


class NtlmPeer(LoopbackServer):
    """`mode` is "smtp", "proxy", or "proxy-close" (whose first refusal ends its connection). `results` holds, for
    each finished exchange, whether the answer was right."""

    def __init__(self, user, domain, password, mode="smtp"):
        self.user, self.domain, self.password, self.mode = user, domain, password, mode
        self.results = []
        super().__init__()

    def _serve(self, connection, _number):
        with connection, connection.makefile("rb") as reader:
            try:
                if self.mode.startswith("proxy") and not self._proxy(connection, reader):
                    return
                self._smtp(connection, reader)
            except (OSError, ValueError):
                pass

    def _check(self, authenticate, server_challenge):
        ok = verify_authenticate(authenticate, server_challenge, self.user, self.domain, self.password)
        self.results.append(ok)
        return ok

    def _smtp(self, connection, reader):
        connection.sendall(b"220 ntlm.test ready\r\n")
        while line := reader.readline():
            command = line.strip().upper()
            if command.startswith(b"EHLO"):
                connection.sendall(b"250-ntlm.test\r\n250 AUTH NTLM\r\n")
            elif command.startswith(b"HELO"):
                connection.sendall(b"250 ntlm.test\r\n")
            elif command == b"AUTH NTLM":
                connection.sendall(b"334 \r\n")
                negotiate = base64.b64decode(reader.readline().strip())
                if not negotiate.startswith(b"NTLMSSP\0"):
                    connection.sendall(b"501 not a negotiate message\r\n")
                    continue
                server_challenge = os.urandom(8)
                connection.sendall(b"334 " + base64.b64encode(challenge_message(server_challenge)) + b"\r\n")
                authenticate = base64.b64decode(reader.readline().strip())
                ok = self._check(authenticate, server_challenge)
                connection.sendall(b"235 welcome\r\n" if ok else b"535 wrong answer\r\n")
            elif command == b"QUIT":
                connection.sendall(b"221 bye\r\n")
                return
            else:
                connection.sendall(b"502 not here\r\n")

    def _read_head(self, reader):
        head = b""
        while (line := reader.readline()) not in (b"\r\n", b""):
            head += line
        return head.decode("latin-1")

    def _authorization(self, head):
        for line in head.split("\r\n"):
            name, _, value = line.partition(":")
            if name.lower() == "proxy-authorization" and value.strip().upper().startswith("NTLM "):
                return base64.b64decode(value.strip()[5:])
        return None

    def _proxy(self, connection, reader):
        head = self._read_head(reader)
        if self._authorization(head) is None:
            if self.mode == "proxy-close":
                connection.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM\r\n"
                                   b"Proxy-Connection: close\r\nContent-Length: 0\r\n\r\n")
                return False
            connection.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM\r\n"
                               b"Content-Length: 6\r\n\r\ndenied")
            head = self._read_head(reader)
        # The negotiate message, then the challenge on the same connection.
        if not (self._authorization(head) or b"").startswith(b"NTLMSSP\0"):
            return False
        server_challenge = os.urandom(8)
        token = base64.b64encode(challenge_message(server_challenge)).decode()
        connection.sendall(f"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM {token}\r\n"
                           f"Content-Length: 0\r\n\r\n".encode())
        authenticate = self._authorization(self._read_head(reader)) or b""
        if not self._check(authenticate, server_challenge):
            connection.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n")
            return False
        connection.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        return True
