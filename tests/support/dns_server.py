"""A DNS server on a loopback address of its own, port 53, that answers MX and TXT queries from tables (RFC 1035).

The system's DNS client asks the given server on port 53 only, so each server takes a free 127.0.0.x. An answer
never ends with an MX name: an A record of the first exchanger follows, since some clients cannot read one that does.
"""

import random
import socket
import struct
import threading

TYPE_A = 1
TYPE_MX = 15
TYPE_TXT = 16
CLASS_IN = 1
NAME_ERROR = 3


def _name(text):
    return b"".join(bytes([len(label)]) + label.encode() for label in text.split(".") if label) + b"\0"


def _question(packet):
    """The question's name in lower case, and its type, and the offset after the question."""
    labels, offset = [], 12
    while packet[offset]:
        length = packet[offset]
        labels.append(packet[offset + 1 : offset + 1 + length].decode().lower())
        offset += 1 + length
    kind = struct.unpack("!H", packet[offset + 1 : offset + 3])[0]
    return ".".join(labels), kind, offset + 5


class DnsServer:
    """`zone` maps a domain to its (preference, exchanger) pairs; a domain with none exists without MX records, one
    not in the table does not exist. `texts` maps a name to the bytes of its one TXT record, such as a DKIM key."""

    def __init__(self, zone, texts=None):
        self.zone = {domain.lower(): exchangers for domain, exchangers in zone.items()}
        self.texts = {name.lower(): text for name, text in (texts or {}).items()}
        self._socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        for _ in range(50):
            self.address = f"127.0.0.{random.randint(2, 250)}"
            try:
                self._socket.bind((self.address, 53))
                break
            except OSError:
                continue
        else:
            raise RuntimeError("no loopback address with a free port 53")
        self._socket.settimeout(0.05)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self._stop.set()
        self._thread.join()
        self._socket.close()

    def _serve(self):
        while not self._stop.is_set():
            try:
                query, client = self._socket.recvfrom(4096)
            except socket.timeout:
                continue
            if len(query) > 12:
                self._socket.sendto(self.answer(query), client)

    def answer(self, query):
        name, kind, end = _question(query)
        if name in self.texts:
            return self.text_answer(query, name, kind, end)
        exists = name in self.zone
        exchangers = self.zone.get(name, []) if kind == TYPE_MX else []
        flags = 0x8180 | (0 if exists else NAME_ERROR)
        packet = query[:2] + struct.pack("!HHHHH", flags, 1, len(exchangers), 0, 1 if exchangers else 0)
        packet += query[12:end]
        for preference, exchanger in exchangers:
            data = struct.pack("!H", preference) + _name(exchanger)
            packet += _name(name) + struct.pack("!HHIH", TYPE_MX, CLASS_IN, 60, len(data)) + data
        if exchangers:
            packet += _name(exchangers[0][1]) + struct.pack("!HHIH", TYPE_A, CLASS_IN, 60, 4) + bytes([127, 0, 0, 1])
        return packet

    def text_answer(self, query, name, kind, end):
        """A record longer than 255 bytes goes as several strings (RFC 7208, section 3.3, for the same need)."""
        text = self.texts[name] if kind == TYPE_TXT else None
        packet = query[:2] + struct.pack("!HHHHH", 0x8180, 1, 1 if text is not None else 0, 0, 0) + query[12:end]
        if text is not None:
            data = b"".join(bytes([len(text[i:i + 255])]) + text[i:i + 255] for i in range(0, len(text), 255))
            packet += _name(name) + struct.pack("!HHIH", TYPE_TXT, CLASS_IN, 60, len(data)) + data
        return packet
