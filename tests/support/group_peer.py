"""An SMTP server on loopback that offers PIPELINING and keeps every write of its clients, to show what went out
together."""

from support.loopback import LoopbackServer

# The pipelined envelope of a message from ann@example.com to bob@example.net.
ENVELOPE = b"MAIL FROM:<ann@example.com>\r\nRCPT TO:<bob@example.net>\r\nDATA\r\n"


class GroupPeer(LoopbackServer):
    """A server that offers PIPELINING and keeps every write that a client made, to show what went out together. On
    its first connection it answers the end of the first message with `first_end`, and hangs up after it when
    `hang_up` is set; it answers RSET with `reset_reply`."""

    def __init__(self, first_end=b"250 queued\r\n", reset_reply=b"250 ok\r\n", hang_up=False):
        self.first_end, self.reset_reply, self.hang_up = first_end, reset_reply, hang_up
        self.writes = []  # (connection number, bytes of one recv)
        self.delivered = []  # (connection number, message text)
        super().__init__()

    def _serve(self, connection, number):
        held = b""
        messages = 0

        def more():
            nonlocal held
            data = connection.recv(65536)
            if not data:
                raise ConnectionResetError
            self.writes.append((number, data))
            held += data

        with connection:
            try:
                connection.sendall(b"220 mx.test ESMTP\r\n")
                while True:
                    while b"\r\n" not in held:
                        more()
                    line, _, held = held.partition(b"\r\n")
                    verb = line[:4].upper()
                    reply = b"250 ok\r\n"
                    if verb == b"EHLO":
                        reply = b"250-mx.test\r\n250 PIPELINING\r\n"
                    elif verb == b"RSET":
                        reply = self.reset_reply
                    elif verb == b"DATA":
                        connection.sendall(b"354 go on\r\n")
                        while b"\r\n.\r\n" not in held:
                            more()
                        message, _, held = held.partition(b"\r\n.\r\n")
                        messages += 1
                        first = number == 1 and messages == 1
                        if not first or self.first_end.startswith(b"2"):
                            self.delivered.append((number, message))
                        connection.sendall(self.first_end if first else b"250 queued\r\n")
                        if first and self.hang_up:
                            return
                        continue
                    elif verb == b"QUIT":
                        connection.sendall(b"221 bye\r\n")
                        return
                    connection.sendall(reply)
            except OSError:
                pass
