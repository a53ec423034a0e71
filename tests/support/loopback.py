"""A TCP server on a free loopback port, the frame of the tests' own peers."""

import socket
import threading


class LoopbackServer:
    """Serves each connection on a thread of its own until it is closed: a subclass gives `_serve(connection,
    number)`, the number counting from 1. `connections` is how many were accepted. A subclass sets its own fields
    before it calls this constructor, since a client may connect at once."""

    def __init__(self):
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.host, self.port = "127.0.0.1", self._listener.getsockname()[1]
        self.connections = 0
        threading.Thread(target=self._accept, daemon=True).start()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()

    def close(self):
        self._listener.close()

    def _accept(self):
        while True:
            try:
                connection, _ = self._listener.accept()
            except OSError:
                return
            self.connections += 1
            threading.Thread(target=self._serve, args=[connection, self.connections], daemon=True).start()

    def _serve(self, connection, number):
        raise NotImplementedError
