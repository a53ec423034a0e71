"""The registered DLL's objects as Python objects, late-bound through com_host.exe under Wine.

    mail = com.create("Mail")
    mail.Subject = "Hello"
    events = com.listen(mail)
    assert mail.SendMail() == 0
    assert events.names() == ["OnConnected", ...]

Each line sent is a command, answered by "ok" or "error". Values travel as one token each, a letter and a body:
None (a NULL BSTR) n, int i, bool b, float (a DATE) d, str and Path s, bytes y, object o, list a and then its items.
An event opens a connection of its own, on which the handler may make calls before it says "return".
"""

import os
import socket
import subprocess
import threading
from base64 import b64decode, b64encode
from pathlib import Path

from support.waiting import PATIENCE, wait_until
from support.wine import BUILD, windows_path


class ComError(Exception):
    def __init__(self, code, description):
        self.code = code & 0xFFFFFFFF
        self.description = description
        super().__init__(f"0x{self.code:08x} {description}")


class ComObject:
    def __init__(self, host, number):
        vars(self).update(_host=host, _number=number, _properties=None)

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        if self._properties is None:
            vars(self)["_properties"] = {known.lower() for known in self._host.run(f"properties {self._number}")}

        def call(*arguments):
            return self._host.run(f"call {self._number} {name}", *arguments)[0]

        return call() if name.lower() in self._properties else call

    def __setattr__(self, name, value):
        self._host.run(f"put {self._number} {name}", value)


# The NULL object, as an argument. As a result it is None.
NOTHING = ComObject(None, 0)


def configure(target, **properties):
    """Sets the properties in the order given, and returns the object."""
    for name, value in properties.items():
        setattr(target, name, value)
    return target


class Events(list):
    """The events received so far, each as (name, *arguments)."""

    def __init__(self, handlers):
        self.handlers = handlers

    def names(self):
        return [event[0] for event in self]

    def of(self, name):
        return [event[1:] for event in self if event[0] == name]

    def wait_for(self, name, count=1, patience=PATIENCE):
        wait_until(lambda: len(self.of(name)) >= count, patience)
        return self.of(name)


class ComHost:
    """One client process, with its thread in a single-threaded ("sta") or the multi-threaded ("mta") apartment, and
    on the named desktop when one is given."""

    def __init__(self, apartment="sta", desktop=None, **environment):
        self._listeners = []
        self._failures = []
        self._thread = threading.local()
        self._server = socket.create_server(("127.0.0.1", 0))
        command = ["wine", BUILD / "com_host.exe", str(self._server.getsockname()[1]), apartment]
        if desktop:
            command[1:2] = [BUILD / "on_desktop.exe", desktop, windows_path(BUILD / "com_host.exe")]
        self._process = subprocess.Popen(command, stdin=subprocess.DEVNULL, env=os.environ | environment)
        self._main = self._accept_first()
        threading.Thread(target=self._accept_events, daemon=True).start()

    def __enter__(self):
        return self

    def __exit__(self, failure, *_):
        """Releases every object. A host that crashes or hangs on its way out fails the test."""
        try:
            if not failure:
                self._send(self._main, "return")
                assert self._process.wait(PATIENCE) == 0, "the host crashed"
        finally:
            self._process.kill()
            self._process.wait()
            self._server.shutdown(socket.SHUT_RDWR)
            self._server.close()
        if self._failures:
            raise self._failures[0]

    def create(self, name, **properties):
        # Wine does not follow CurVer, so the versioned ProgID is the one that works for every class.
        return configure(self.run(f"create {name if '.' in name else f'PelorinObj.{name}.1'}")[0], **properties)

    def release(self, target):
        self.run(f"release {target._number}")

    def listen(self, source, **handlers):
        """Records the source's events. A handler runs while its event is being fired, and may return a tuple of
        all its arguments to change those passed by reference."""
        self._listeners.append(Events(handlers))
        self.run(f"listen {source._number} {len(self._listeners) - 1}")
        return self._listeners[-1]

    def run(self, command, *arguments):
        channel = getattr(self._thread, "channel", self._main)
        self._send(channel, command, *arguments)
        outcome, values = self._receive(channel)
        if outcome == "error":
            raise ComError(*values)
        return values

    def _accept_first(self):
        """The host's first connection; a host that ends or hangs before it calls fails the test, saying which."""
        self._server.settimeout(0.5)
        try:
            for _ in range(PATIENCE * 2):
                try:
                    return self._accept()
                except TimeoutError:
                    if self._process.poll() is not None:
                        raise AssertionError(f"the host ended with {self._process.returncode} before it called")
            raise AssertionError(f"the host did not call within {PATIENCE} s")
        finally:
            self._server.settimeout(None)

    def _accept(self):
        with self._server.accept()[0] as connection:
            connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            return connection.makefile("rwb")

    def _accept_events(self):
        try:
            while True:
                threading.Thread(target=self._deliver_event, args=[self._accept()], daemon=True).start()
        except OSError:
            pass  # The test is over.

    def _deliver_event(self, channel):
        self._thread.channel = channel
        changed = None
        try:
            _, (listener, name, *arguments) = self._receive(channel)
            events = self._listeners[listener]
            events.append((name, *arguments))
            if name in events.handlers:
                changed = events.handlers[name](*arguments)
        except ConnectionError:
            pass  # The host has ended while a worker was firing.
        except BaseException as failure:
            self._failures.append(failure)
        try:
            with channel:
                self._send(channel, "return", *(changed if isinstance(changed, tuple) else ()))
        except OSError:
            pass  # Likewise.

    def _send(self, channel, command, *values):
        channel.write(" ".join([command, *map(self._encode, values)]).encode() + b"\n")
        channel.flush()

    def _receive(self, channel):
        line = channel.readline()
        if not line:
            raise ConnectionError("the host has crashed")
        word, *rest = line.decode().split()
        tokens = iter(rest)
        return word, [self._decode(token, tokens) for token in tokens]

    def _encode(self, value):
        match value:
            case None:
                return "n"
            case bool():
                return f"b{int(value)}"
            case int():
                return f"i{int(value)}"
            case float():
                return f"d{value}"
            case Path():
                return self._encode(windows_path(value))
            case str():
                return "s" + b64encode(value.encode("utf-16-le", "surrogatepass")).decode()
            case bytes():
                return "y" + b64encode(value).decode()
            case list():
                return " ".join([f"a{len(value)}", *map(self._encode, value)])
        return f"o{value._number}"

    def _decode(self, token, following):
        kind, body = token[0], token[1:]
        return {
            "n": lambda: None,
            "b": lambda: {"-1": True, "0": False}[body],
            "i": lambda: int(body),
            "d": lambda: float(body),
            "s": lambda: b64decode(body).decode("utf-16-le", "surrogatepass"),
            "y": lambda: b64decode(body),
            "o": lambda: ComObject(self, int(body)) if body != "0" else None,
            "a": lambda: [self._decode(next(following), following) for _ in range(int(body))],
        }[kind]()
