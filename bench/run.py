"""Runs the benchmark: the release DLL through bench_driver.exe beside its floor (a bare Winsock client under the
same Wine), curl, Python's smtplib and Nodemailer, all against the one local sink below, and prints medians and
ratios. Started by scripts/bench, with the Wine prefix up and the DLL registered.

    run.py [--runs N] [part ...]

With --runs the whole (or the parts named) runs N times over, and each figure shows the median of the runs with
their lowest and highest value beside it. The Python peers run as processes of their own ("run.py --peer ..."), so
that they share no interpreter lock with the sink."""

import argparse
import asyncio
import base64
import concurrent.futures
import json
import os
import smtplib
import ssl
import statistics
import subprocess
import sys
import threading
import time
from email.message import EmailMessage
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD = ROOT / "build"
WORK = BUILD / "bench"
MiB = 1024 * 1024

# The copy of Nodemailer that the benchmark installs for itself (it needs node 20 or later), and the node that runs
# it: the system's.
NODEMAILER = "nodemailer@11.4.1"
NODEMAILER_HOME = BUILD / "nodemailer"
NODE = "/usr/bin/node"
CURL = "/usr/bin/curl"

COMPOSE_COUNT = 1000
PROTECTED_COUNT = 100
ATTACH_COUNT = 5
FAST_COUNT = 160
FAST_CONNECTIONS = 16
SLOW_REPLY = 0.05
TERMINATE_WAIT_MS = 1500
# /proc/net/tcp's code for an established connection.
ESTABLISHED = "01"
# Where the floor's transcript leaves out the attachment's base64 lines, which the floor makes itself.
FILE_MARKER = b"\x01file\x01"


def windows_path(path):
    return "Z:" + str(path).replace("/", "\\")


class _Replies:
    """The replies of one session. Each goes `delay` seconds after what it answers arrived, as from a server that far
    away: the replies to a pipelined group all come that long after the group, in order, not one after another."""

    def __init__(self, writer, delay):
        self.writer, self.delay, self.broken = writer, delay, False
        self.queue = asyncio.Queue()
        self.task = asyncio.ensure_future(self._send()) if delay else None

    async def send(self, text, since):
        if not self.delay:
            self.writer.write(text.encode())
            await self.writer.drain()
            return
        if self.broken:
            raise ConnectionResetError
        self.queue.put_nowait((since + self.delay, text.encode()))

    async def _send(self):
        try:
            while True:
                due, data = await self.queue.get()
                await asyncio.sleep(max(0.0, due - time.monotonic()))
                self.writer.write(data)
                await self.writer.drain()
                self.queue.task_done()
        except ConnectionError:
            self.broken = True
            self.queue.task_done()
            while not self.queue.empty():
                self.queue.get_nowait()
                self.queue.task_done()

    async def flush(self):
        """Waits until every reply so far has gone."""
        if self.task and not self.broken:
            await self.queue.join()


class Sink:
    """An SMTP server on loopback that only answers. It can answer late, stall at one stage, and record what a
    session sent, for the floor to replay.

    modes: "answer"; "silent" (never greets); "tls-stall" (goes quiet when TLS begins); "data-stall" (stops
    reading after its 354 reply)."""

    def __init__(self, mode="answer", delay=0.0, record=False, tls=None):
        self.mode, self.delay, self.record, self.tls = mode, delay, record, tls
        self.transcripts = []
        self.stalled_at = []
        self.closed_at = []
        self.accepted_at = []
        self._loop = asyncio.new_event_loop()
        self._ready = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self):
        self._thread.start()
        self._ready.wait()
        return self

    def __exit__(self, *_):
        self._loop.call_soon_threadsafe(self._stop)
        self._thread.join()

    def _stop(self):
        # Sessions that a client left open end with the sink.
        for task in asyncio.all_tasks(self._loop):
            task.cancel()
        self._loop.stop()

    def _run(self):
        asyncio.set_event_loop(self._loop)
        server = self._loop.run_until_complete(
            asyncio.start_server(self._session, "127.0.0.1", 0, limit=128 * MiB, ssl=self.tls))
        self.port = server.sockets[0].getsockname()[1]
        self._ready.set()
        self._loop.run_forever()
        server.close()
        pending = asyncio.all_tasks(self._loop)
        self._loop.run_until_complete(asyncio.gather(*pending, return_exceptions=True))


    async def _stall(self, writer):
        """Stops answering and reading, and notes when the client's end of the connection leaves the established
        state: the moment it closed its socket, whatever data still waits in the buffers."""
        writer.transport.pause_reading()
        self.stalled_at.append(time.time())
        peer_port = writer.get_extra_info("peername")[1]
        # The kernel's table is not read in one piece: while other sockets come and go a row can be missed. Only
        # three readings in a row without the connection established count, from the first of them.
        left_at, misses = None, 0
        while misses < 3:
            if _client_state(peer_port) == ESTABLISHED:
                left_at, misses = None, 0
            else:
                left_at, misses = left_at or time.time(), misses + 1
            await asyncio.sleep(0.002)
        self.closed_at.append(left_at)
        writer.close()

    @staticmethod
    async def _read_data(reader, keep):
        """Reads the message text up to its end mark, in large pieces, and returns it (without the mark) when
        `keep`. Each piece is searched once and copied at most once more, so that the sink costs little beside
        any client."""
        chunks, tail = [], b""
        while True:
            chunk = await reader.read(4 * MiB)
            if not chunk:
                raise asyncio.IncompleteReadError(b"", None)
            window = tail + chunk
            end = window.find(b"\r\n.\r\n", max(0, len(window) - len(chunk) - 4))
            if end < 0:
                if keep:
                    chunks.append(chunk)
                tail = window[-4:]
                continue
            end -= len(tail)
            # A client that goes on before the reply: what follows the mark is its next commands.
            reader._buffer[0:0] = chunk[end + 5:]
            if not keep:
                return b""
            chunks.append(chunk[:end] if end >= 0 else b"")
            text = b"".join(chunks)
            return text[:len(text) + end] if end < 0 else text

    async def _session(self, reader, writer):
        self.accepted_at.append(time.time())
        # Fewer turns of the loop for a large message: the transport reads up to this much at once.
        writer.transport.max_size = 4 * MiB
        records = []
        # A session is recorded whole or not at all; the runner turns recording off once it has the DLL's.
        record = self.record
        if record:
            self.transcripts.append(records)
        replies = _Replies(writer, self.delay)
        try:
            if self.mode == "silent":
                return await self._stall(writer)
            if self.mode == "tls-stall":
                try:
                    first = await asyncio.wait_for(reader.read(1), 0.3)
                except asyncio.TimeoutError:
                    first = b""
                if first == b"\x16":
                    return await self._stall(writer)
            await replies.send("220 sink ready\r\n", time.monotonic())
            while line := await reader.readline():
                arrived = time.monotonic()
                if record:
                    records.append(("C", line))
                verb = line[:4].upper()
                if verb in (b"EHLO", b"HELO"):
                    offer = "250-STARTTLS\r\n" if self.mode == "tls-stall" else "250-PIPELINING\r\n"
                    await replies.send(f"250-sink\r\n{offer}250 8BITMIME\r\n", arrived)
                elif verb == b"STAR":
                    await replies.send("220 go ahead\r\n", arrived)
                    await replies.flush()
                    return await self._stall(writer)
                elif verb == b"DATA":
                    await replies.send("354 go on\r\n", arrived)
                    if self.mode == "data-stall":
                        await replies.flush()
                        return await self._stall(writer)
                    text = await self._read_data(reader, record)
                    if record:
                        records.append(("D", text))
                    await replies.send("250 queued\r\n", time.monotonic())
                elif verb == b"QUIT":
                    await replies.send("221 bye\r\n", arrived)
                    await replies.flush()
                    break
                else:
                    await replies.send("250 ok\r\n", arrived)
        except (ConnectionError, asyncio.IncompleteReadError):
            pass
        finally:
            if replies.task:
                replies.task.cancel()
            writer.close()

    def transcript(self, first=0):
        """The recorded sessions from the `first` on, in the order they began: ("S", b"") where one began, then its
        ("C", command line) and ("D", message text as sent) records."""
        return [record for session in self.transcripts[first:] for record in [("S", b"")] + session]


def _client_state(port):
    """The state of the loopback socket whose local port is `port`, from the kernel's table; None when it is gone."""
    wanted = f":{port:04X}"
    with open("/proc/net/tcp") as table:
        for row in table.readlines()[1:]:
            fields = row.split()
            if fields[1].endswith(wanted) and fields[2].startswith("0100007F"):
                return fields[3]
    return None


def parse_output(text):
    samples, values = {}, {}
    for line in text.splitlines():
        kind, name, number = line.split()
        if kind == "sample":
            samples.setdefault(name, []).append(float(number))
        else:
            values[name] = float(number)
    return samples, values


def run_program(command, env=None, timeout=600):
    run = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=timeout, env=env)
    if run.returncode != 0:
        sys.exit(f"{' '.join(map(str, command))} ended with {run.returncode}: {run.stderr.strip()}")
    return parse_output(run.stdout)


def run_windows(program, *arguments):
    return run_program(["wine", str(BUILD / program), *map(str, arguments)])


def run_python_peer(kind, **arguments):
    return run_program([sys.executable, __file__, "--peer", kind, json.dumps(arguments)])


def run_nodemailer(*arguments):
    env = dict(os.environ, NODE_PATH=str(NODEMAILER_HOME / "node_modules"))
    return run_program([NODE, str(ROOT / "bench" / "nodemailer_peer.js"), *map(str, arguments)], env=env)


def install_nodemailer():
    """Installs the pinned Nodemailer under build/ once; later runs find it there."""
    installed = NODEMAILER_HOME / "node_modules" / "nodemailer" / "package.json"
    if installed.exists() and json.loads(installed.read_text())["version"] == NODEMAILER.split("@")[1]:
        return
    subprocess.run(["npm", "install", "--prefix", str(NODEMAILER_HOME), "--no-audit", "--no-fund", "--no-save",
                    NODEMAILER], check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)


def median_after_first(samples):
    """The first message of a kept connection also connects and greets; the others are the steady state."""
    return statistics.median(samples[1:])


def composed_body():
    """The driver's body text: numbered lines of 76 characters, as many as fill about 10 KiB."""
    lines, size, number = [], 0, 0
    while size < 10 * 1024:
        line = f"Line {number} ".ljust(76, "x") + "\r\n"
        lines.append(line)
        size += len(line)
        number += 1
    return "".join(lines)


# The transcript of a session as the floor and the native replay read it.

def write_transcript(records, path):
    with open(path, "wb") as file:
        for kind, data in records:
            file.write(f"{kind} {len(data)}\n".encode() + data)


def read_transcript(path):
    records, data = [], Path(path).read_bytes()
    while data:
        head, _, data = data.partition(b"\n")
        kind, length = head.split()
        records.append((kind.decode(), data[:int(length)]))
        data = data[int(length):]
    return records


def base64_lines(data):
    return base64.encodebytes(data).replace(b"\n", b"\r\n")


def without_file(records, attachment):
    """The records with the attachment's base64 lines replaced by the marker, for the floor to encode them itself."""
    encoded = base64_lines(attachment.read_bytes())
    changed = []
    for kind, data in records:
        if kind == "D":
            if encoded not in data:
                sys.exit("the DLL's message text does not hold the attachment as plain base64 lines of 76")
            data = data.replace(encoded, FILE_MARKER, 1)
        changed.append((kind, data))
    return changed


def first_message(records):
    """The first message text of a transcript as a sender hands it over: without the dot-stuffing of DATA."""
    data = next(data for kind, data in records if kind == "D")
    text = data.replace(b"\r\n..", b"\r\n.")
    return text[1:] if text.startswith(b"..") else text


# The peers that run in processes of their own.

def peer_smtplib(port, count, attachment=None, tls=False, dkim_key=None):
    """Python composing the same message and sending it on one connection. With `tls` over TLS from the first
    byte; with `dkim_key` (a file) signed by the dkim package."""
    key = Path(dkim_key).read_bytes() if dkim_key else None
    body = composed_body().replace("\r\n", "\n")
    connect = (lambda: smtplib.SMTP_SSL("127.0.0.1", port, context=_trusting_context())) if tls else (
        lambda: smtplib.SMTP("127.0.0.1", port))
    with connect() as client:
        client.ehlo("peer")
        for _ in range(count):
            start = time.perf_counter()
            message = _python_message(body, attachment)
            if key:
                import dkim

                text = message.as_bytes()
                signature = dkim.sign(text, b"bench", b"example.com", key,
                                      include_headers=[b"from", b"to", b"subject"])
                client.sendmail(message["From"], ["bob@example.net"], signature + text)
            else:
                client.send_message(message)
            print(f"sample smtplib {(time.perf_counter() - start) * 1000:.3f}", flush=True)


def _python_message(body, attachment=None):
    message = EmailMessage()
    message["From"] = "ann@example.com"
    message["To"] = "Bob <bob@example.net>"
    message["Subject"] = "Benchmark"
    if attachment:
        message.set_content("The file is attached.")
        message.add_attachment(Path(attachment).read_bytes(), maintype="application", subtype="octet-stream",
                               filename=Path(attachment).name)
    else:
        message.set_content(body)
    return message


def peer_thread_pool(port, count, connections):
    """`count` short messages through `connections` threads, each with a kept smtplib connection of its own."""
    local = threading.local()
    clients = []

    def send(_):
        if not hasattr(local, "client"):
            local.client = smtplib.SMTP("127.0.0.1", port)
            clients.append(local.client)
        local.client.send_message(_python_message("Hello\n"))

    start = time.perf_counter()
    with concurrent.futures.ThreadPoolExecutor(connections) as pool:
        list(pool.map(send, range(count)))
    print(f"sample thread_pool {(time.perf_counter() - start) * 1000:.3f}", flush=True)
    for client in clients:
        client.quit()


def peer_replay(port, transcript):
    """The sink's ceiling: the floor's way of sending, natively, with no Wine in between and the text ready-made."""
    import socket

    def flush():
        nonlocal group, owed
        if group:
            connection.sendall(group)
            replies(owed)
        group, owed = b"", 0

    def replies(count):
        """Reads `count` replies; returns the first, all its lines."""
        nonlocal pending
        first, text = None, b""
        while count:
            end = pending.find(b"\n")
            if end < 0:
                piece = connection.recv(65536)
                if not piece:
                    sys.exit("the sink closed the connection")
                pending += piece
                continue
            line, pending = pending[:end + 1], pending[end + 1:]
            text += line
            if line[3:4] == b" ":
                first, text, count = first if first is not None else text, b"", count - 1
        return first

    connection, pending, group, owed, pipelining = None, b"", b"", 0, False
    start = time.perf_counter()
    for kind, data in read_transcript(transcript):
        if kind == "S":
            if connection:
                flush()
                connection.close()
            connection = socket.create_connection(("127.0.0.1", port))
            connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            pending, pipelining = b"", False
            replies(1)
            continue
        if kind == "C":
            group, owed = group + data, owed + 1
            if pipelining and data[:4] in (b"RSET", b"MAIL", b"RCPT"):
                continue
            connection.sendall(group)
            reply = replies(owed)
            group, owed = b"", 0
            if data.startswith(b"EHLO"):
                pipelining = b"PIPELINING" in reply
            continue
        connection.sendall(data + b"\r\n.\r\n")
        replies(1)
        now = time.perf_counter()
        print(f"sample replay {(now - start) * 1000:.3f}", flush=True)
        start = now
    flush()
    connection.close()


PEERS = {"smtplib": peer_smtplib, "thread-pool": peer_thread_pool, "replay": peer_replay}


def _trusting_context():
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


def curl_per_message(port, message, count):
    """curl sending the ready message `count` times in one process (one connection, which curl keeps between
    transfers), less the same with one message: the time of a message on a kept connection, without the start of
    the process and the connection."""
    config = WORK / "curl.config"
    transfer = (f'url = "smtp://127.0.0.1:{port}"\nmail-from = "ann@example.com"\nmail-rcpt = "bob@example.net"\n'
                f'upload-file = "{message}"\n')

    def elapsed(times):
        config.write_text("next\n".join([transfer] * times))
        start = time.perf_counter()
        subprocess.run([CURL, "--silent", "--show-error", "--fail", "--config", str(config)], check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        return (time.perf_counter() - start) * 1000

    one = elapsed(1)
    return (elapsed(count) - one) / (count - 1)


def make_keys():
    """A DKIM key, an S/MIME signer (PFX, password "bench") and recipient, and the sink's TLS certificate."""
    keys = WORK / "keys"
    if (keys / "done").exists():
        return keys
    keys.mkdir(parents=True, exist_ok=True)

    def openssl(*arguments):
        subprocess.run(["openssl", *arguments], cwd=keys, check=True, capture_output=True)

    openssl("genrsa", "-traditional", "-out", "dkim.pem", "2048")
    for name, subject in (("signer", "/CN=Ann/emailAddress=ann@example.com"),
                          ("recipient", "/CN=Bob/emailAddress=bob@example.net"), ("sink", "/CN=localhost")):
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key", "-subj", subject,
                "-days", "3650", "-out", f"{name}.pem")
    openssl("pkcs12", "-export", "-keypbe", "PBE-SHA1-3DES", "-certpbe", "PBE-SHA1-3DES", "-macalg", "sha1",
            "-inkey", "signer.key", "-in", "signer.pem", "-passout", "pass:bench", "-out", "signer.pfx")
    (keys / "done").touch()
    return keys


def make_file(size):
    path = WORK / f"attachment-{size // MiB}MiB.bin"
    if not path.exists() or path.stat().st_size != size:
        path.write_bytes(os.urandom(size))
    return path


class Spread(list):
    """One figure's values, one a run: shown as their median, and with several runs their lowest and highest."""

    def __format__(self, spec):
        shown = format(statistics.median(self), spec)
        return shown if len(self) < 2 else f"{shown} [{min(self):{spec}}-{max(self):{spec}}]"


class Table:
    """Figures by name, a value for each run, and the rows that show them. A row's `goal` is the aim it is held to
    (shown beside it) and `met` tells for one run's figures whether that run met it; None for a row that is shown
    for comparison."""

    def __init__(self):
        self.figures, self.rows = {}, {}

    def put(self, **figures):
        for name, value in figures.items():
            self.figures.setdefault(name, Spread()).append(value)

    def row(self, work, text, goal="-", met=None):
        self.rows.setdefault(work, (text, goal, met))

    def _run(self, index):
        return {name: values[index] for name, values in self.figures.items() if index < len(values)}

    def show(self, runs):
        lines = [("work", "figure", "goal", "met")]
        for work, (text, goal, met) in self.rows.items():
            verdict = "-"
            if met is not None:
                held = sum(bool(met(self._run(index))) for index in range(runs))
                verdict = "yes" if held == runs else "NO" if held == 0 else f"{held} of {runs}"
            lines.append((work, text.format(**self.figures), goal, verdict))
        widths = [max(len(line[i]) for line in lines) for i in range(4)]
        show = lambda line: " | ".join(cell.ljust(width) for cell, width in zip(line, widths)).rstrip()
        print()
        if runs > 1:
            print(f"Medians of {runs} runs, with the lowest and highest in brackets.")
        print(show(lines[0]))
        print("-+-".join("-" * width for width in widths))
        for line in lines[1:]:
            print(show(line))


def record_sessions(sink, *arguments):
    """Runs the driver once while the sink records its sessions, untimed, for the floor to replay. The DLL is timed in
    another run, while the sink does for it only what it does for every other client: keeping a message costs the
    sink a copy of it before its reply, which would be counted against the DLL alone."""
    first = len(sink.transcripts)
    sink.record = True
    run_windows("bench_driver.exe", *arguments)
    sink.record = False
    return sink.transcript(first)


def dll_and_floor_in_turns(driver, floor, messages_a_turn):
    """Runs the driver and the floor with these arguments at once, taking turns of `messages_a_turn` messages
    (turns.h): a machine whose speed drifts from one second to the next then slows both alike, and so their ratio
    holds. Returns the driver's samples and values and the floor's samples."""
    env = dict(os.environ, BENCH_TURNS=f"pelorin-bench-{os.getpid()}", BENCH_TURN_MESSAGES=str(messages_a_turn))
    commands = [["wine", str(BUILD / "bench_driver.exe"), *map(str, driver)],
                ["wine", str(BUILD / "bench_floor.exe"), *map(str, floor)]]
    with concurrent.futures.ThreadPoolExecutor(len(commands)) as pool:
        runs = [pool.submit(run_program, command, env) for command in commands]
        (samples, values), (floor_samples, _) = (run.result() for run in runs)
    return samples, values, floor_samples["floor"]


def compose_and_send(table):
    body = WORK / "body.txt"
    with Sink() as sink:
        records = record_sessions(sink, "compose", sink.port, COMPOSE_COUNT)
        transcript = WORK / "compose.transcript"
        write_transcript(records, transcript)
        message = WORK / "compose.eml"
        message.write_bytes(first_message(records))
        # Turns of twenty messages: turns of one made each message start cold.
        samples, _, floor = dll_and_floor_in_turns(("compose", sink.port, COMPOSE_COUNT),
                                                   (sink.port, windows_path(transcript)), 20)
        table.put(
            compose_dll=median_after_first(samples["compose"]),
            compose_floor=median_after_first(floor),
            compose_replay=median_after_first(run_python_peer("replay", port=sink.port,
                                                              transcript=str(transcript))[0]["replay"]),
            compose_curl=curl_per_message(sink.port, message, COMPOSE_COUNT),
            compose_smtplib=median_after_first(run_python_peer("smtplib", port=sink.port,
                                                               count=COMPOSE_COUNT)[0]["smtplib"]),
            compose_node=median_after_first(run_nodemailer("single", sink.port, COMPOSE_COUNT, body)[0]["node"]))
    last = {name: values[-1] for name, values in table.figures.items()}
    for peer in ("dll", "curl", "smtplib", "node", "replay"):
        table.put(**{f"compose_{peer}_ratio": last[f"compose_{peer}"] / last["compose_floor"]})
    table.row(f"10 KiB, kept connection ({COMPOSE_COUNT} messages), ms a message",
              "DLL {compose_dll:.2f}, floor {compose_floor:.2f}, curl {compose_curl:.2f}, smtplib "
              "{compose_smtplib:.2f}, Nodemailer {compose_node:.2f}, sink's ceiling {compose_replay:.2f}",
              "-")
    table.row("10 KiB, as multiples of the floor",
              "DLL {compose_dll_ratio:.2f}, curl {compose_curl_ratio:.2f}, smtplib {compose_smtplib_ratio:.2f}, "
              "Nodemailer {compose_node_ratio:.2f}, sink's ceiling {compose_replay_ratio:.2f}",
              "DLL <= 1.25 and faster than Nodemailer",
              lambda run: run["compose_dll_ratio"] <= 1.25 and run["compose_dll"] < run["compose_node"])


def attach_and_send(table, size):
    path = make_file(size)
    mib = size // MiB
    with Sink() as sink:
        records = record_sessions(sink, "attach", sink.port, ATTACH_COUNT, windows_path(path))
        ready, floor = WORK / f"attach-{mib}.transcript", WORK / f"attach-{mib}-floor.transcript"
        write_transcript(records, ready)
        write_transcript(without_file(records, path), floor)
        # A message a turn: each takes tens of milliseconds, long enough to run warm.
        samples, values, floor_samples = dll_and_floor_in_turns(
            ("attach", sink.port, ATTACH_COUNT, windows_path(path)),
            (sink.port, windows_path(floor), windows_path(path)), 1)
        message = WORK / f"attach-{mib}.eml"
        message.write_bytes(first_message(records))
        node_samples, node_values = run_nodemailer("single", sink.port, ATTACH_COUNT, WORK / "body.txt", path)
        figures = {
            "dll": median_after_first(samples["attach"]),
            "floor": median_after_first(floor_samples),
            "floor_ready": median_after_first(run_windows("bench_floor.exe", sink.port, windows_path(ready))[0]["floor"]),
            "replay": median_after_first(run_python_peer("replay", port=sink.port, transcript=str(ready))[0]["replay"]),
            "curl": curl_per_message(sink.port, message, ATTACH_COUNT),
            "smtplib": median_after_first(run_python_peer("smtplib", port=sink.port, count=ATTACH_COUNT,
                                                          attachment=str(path))[0]["smtplib"]),
            "node": median_after_first(node_samples["node"]),
        }
        for name in (ready, floor, message):
            name.unlink()
    figures.update({f"{peer}_ratio": figures[peer] / figures["floor"] for peer in
                    ("dll", "floor_ready", "curl", "smtplib", "node", "replay")})
    figures["memory"] = max(values["working_set_growth"], values["private_bytes_growth"]) / size
    figures["node_memory"] = node_values["peak_growth"] / size
    table.put(**{f"attach{mib}_{name}": value for name, value in figures.items()})
    work = f"{mib} MiB attachment, compose and send"
    table.row(f"{work}, ms a message",
              f"DLL {{attach{mib}_dll:.0f}}, floor {{attach{mib}_floor:.0f}} (with the text ready "
              f"{{attach{mib}_floor_ready:.0f}}), curl {{attach{mib}_curl:.0f}}, "
              f"smtplib {{attach{mib}_smtplib:.0f}}, Nodemailer {{attach{mib}_node:.0f}}, sink's ceiling "
              f"{{attach{mib}_replay:.0f}}")
    table.row(f"{work}, as multiples of the floor",
              f"DLL {{attach{mib}_dll_ratio:.2f}}, floor with the text ready {{attach{mib}_floor_ready_ratio:.2f}}, "
              f"curl {{attach{mib}_curl_ratio:.2f}}, smtplib "
              f"{{attach{mib}_smtplib_ratio:.2f}}, Nodemailer {{attach{mib}_node_ratio:.2f}}, sink's ceiling "
              f"{{attach{mib}_replay_ratio:.2f}}",
              *(("DLL <= 1.1 and faster than Nodemailer",
                 lambda run: run["attach20_dll_ratio"] <= 1.1 and run["attach20_dll"] < run["attach20_node"])
                if mib == 20 else ()))
    table.row(f"{work}, peak memory growth",
              f"DLL {{attach{mib}_memory:.2f}}x the file, Nodemailer {{attach{mib}_node_memory:.2f}}x",
              "DLL <= 1.5x", lambda run: run[f"attach{mib}_memory"] <= 1.5)


def attach_both(table):
    attach_and_send(table, 20 * MiB)
    attach_and_send(table, 40 * MiB)
    table.put(attach_scaling=table.figures["attach40_dll"][-1] / table.figures["attach20_dll"][-1])
    table.row("40 MiB against 20 MiB", "DLL {attach_scaling:.2f}x the time", "<= 2.1x",
              lambda run: run["attach_scaling"] <= 2.1)


def load(table, size=20 * MiB):
    path = make_file(size)
    saved = WORK / f"saved-{size // MiB}.eml"
    samples, _ = run_windows("bench_driver.exe", "load", ATTACH_COUNT, windows_path(path), windows_path(saved))
    build, loading = statistics.median(samples["build"]), statistics.median(samples["load"])
    saved.unlink()
    table.put(load_ms=loading, build_ms=build, load_ratio=loading / build)
    table.row(f"load the {size // MiB} MiB message, ms",
              "load {load_ms:.0f}, attach and save {build_ms:.0f}; ratio {load_ratio:.2f}",
              "ratio as before or lower (README)")


def many_parts_message(count):
    """An HTML message with `count` small inline pictures, each named in the HTML by its Content-ID."""
    path = WORK / f"parts-{count}.eml"
    if path.exists():
        return path
    boundary = "parts-boundary"
    html = "".join(f'<img src="cid:p{i}@bench">' for i in range(count))
    lines = [f"From: a@example.com\r\nTo: b@example.com\r\nSubject: {count} parts\r\nMIME-Version: 1.0\r\n"
             f"Content-Type: multipart/related; boundary={boundary}\r\n\r\n",
             f"--{boundary}\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<html><body>{html}</body></html>\r\n"]
    picture = base64.b64encode(bytes(range(48))).decode()
    for i in range(count):
        lines.append(f"--{boundary}\r\nContent-Type: image/gif; name=\"p{i}.gif\"\r\nContent-ID: <p{i}@bench>\r\n"
                     f"Content-Transfer-Encoding: base64\r\n\r\n{picture}\r\n")
    lines.append(f"--{boundary}--\r\n")
    path.write_text("".join(lines))
    return path


def parts(table):
    """Loading and saving a message of many inline parts: four times the parts should take about four times as long."""
    medians = {}
    for count in (5_000, 20_000):
        saved = WORK / f"parts-{count}-saved.eml"
        samples, _ = run_windows("bench_driver.exe", "parts", 3, windows_path(many_parts_message(count)),
                                 windows_path(saved))
        saved.unlink()
        medians[count] = statistics.median(samples["load"]), statistics.median(samples["save"])
    (load_small, save_small), (load_large, save_large) = medians[5_000], medians[20_000]
    table.put(parts_load_ms=load_large, parts_load_ratio=load_large / load_small, parts_save_ms=save_large,
              parts_save_ratio=save_large / save_small)
    table.row("20,000 inline parts against 5,000",
              "load {parts_load_ms:.0f} ms ({parts_load_ratio:.2f} x), save {parts_save_ms:.0f} ms "
              "({parts_save_ratio:.2f} x)", "each at most 5 x (linear)",
              lambda run: run["parts_load_ratio"] <= 5 and run["parts_save_ratio"] <= 5)


def protected(table):
    """10 KiB messages on a kept connection with TLS, DKIM and S/MIME, against the same without: the cost of each."""
    keys = make_keys()
    count = PROTECTED_COUNT
    with Sink() as sink:
        plain = median_after_first(run_windows("bench_driver.exe", "compose", sink.port, count)[0]["compose"])
        plain_peer = median_after_first(run_python_peer("smtplib", port=sink.port, count=count)[0]["smtplib"])
        dkim = median_after_first(run_windows("bench_driver.exe", "protected", sink.port, count, "dkim",
                                              windows_path(keys))[0]["dkim"])
        dkim_peer = median_after_first(run_python_peer("smtplib", port=sink.port, count=count,
                                                       dkim_key=str(keys / "dkim.pem"))[0]["smtplib"])
        smime = median_after_first(run_windows("bench_driver.exe", "protected", sink.port, count, "smime",
                                               windows_path(keys))[0]["smime"])
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(keys / "sink.pem", keys / "sink.key")
    with Sink(tls=context) as sink:
        tls = median_after_first(run_windows("bench_driver.exe", "protected", sink.port, count, "tls",
                                             windows_path(keys))[0]["tls"])
        tls_peer = median_after_first(run_python_peer("smtplib", port=sink.port, count=count, tls=True)[0]["smtplib"])
    table.put(tls=tls, tls_ratio=tls / plain, tls_peer=tls_peer, tls_peer_ratio=tls_peer / plain_peer,
              dkim=dkim, dkim_ratio=dkim / plain, dkim_peer=dkim_peer, dkim_peer_ratio=dkim_peer / plain_peer,
              smime=smime, smime_ratio=smime / plain)
    goal = "as before or lower (README)"
    table.row("10 KiB over TLS, kept connection", "DLL {tls:.2f} ms, {tls_ratio:.2f}x its plain send; smtplib "
              "{tls_peer:.2f} ms, {tls_peer_ratio:.2f}x its own", goal)
    table.row("10 KiB signed with DKIM (RSA 2048)", "DLL {dkim:.2f} ms, {dkim_ratio:.2f}x its plain send; smtplib "
              "with the dkim package {dkim_peer:.2f} ms, {dkim_peer_ratio:.2f}x its own", goal)
    table.row("10 KiB S/MIME signed and encrypted", "DLL {smime:.2f} ms, {smime_ratio:.2f}x its plain send", goal)


def fast_sender(table):
    """Short messages through 16 connections to a server that answers every command 50 ms late: messages a
    second until the last was accepted (for FastSender, until its last OnSent)."""
    rate = lambda milliseconds: FAST_COUNT / (milliseconds / 1000)
    with Sink(delay=SLOW_REPLY) as sink:
        figures = {}
        for name, keep, pipelining in (("fast_default", 0, 0), ("fast_keep", 1, 0), ("fast_keep_pipelining", 1, 1)):
            samples = run_windows("bench_driver.exe", "fast", sink.port, FAST_CONNECTIONS, FAST_COUNT, keep,
                                  pipelining)[0]
            figures[name] = rate(samples["fast"][0])
        figures["fast_node"] = rate(run_nodemailer("pool", sink.port, FAST_COUNT, FAST_CONNECTIONS)[0]["node_pool"][0])
        figures["fast_threads"] = rate(run_python_peer("thread-pool", port=sink.port, count=FAST_COUNT,
                                                       connections=FAST_CONNECTIONS)[0]["thread_pool"][0])
    figures["fast_ratio"] = figures["fast_keep_pipelining"] / figures["fast_node"]
    table.put(**figures)
    table.row(f"{FAST_COUNT} messages, {FAST_CONNECTIONS} connections, replies after 50 ms, messages a second",
              "FastSender: KeepConnection 0 {fast_default:.1f}, KeepConnection 1 {fast_keep:.1f}, the same with "
              "PIPELINING {fast_keep_pipelining:.1f}; Nodemailer's pool {fast_node:.1f}; Python thread pool "
              "{fast_threads:.1f}")
    table.row("FastSender, KeepConnection 1 with PIPELINING, against Nodemailer's pool",
              "{fast_ratio:.2f}x as fast", ">= 1", lambda run: run["fast_ratio"] >= 1)


def idle(table):
    with Sink() as sink:
        fast = run_windows("bench_driver.exe", "idle-fast", sink.port)[1]["idle_fast_sender_cpu_percent"]
    listener = run_windows("bench_driver.exe", "idle-listener")[1]["idle_listener_cpu_percent"]
    nothing = run_windows("bench_driver.exe", "idle-nothing")[1]["idle_nothing_cpu_percent"]
    table.put(idle_fast=fast, idle_listener=listener, idle_nothing=nothing)
    table.row("idle FastSender", "{idle_fast:.2f}% of a core", "< 2%", lambda run: run["idle_fast"] < 2)
    table.row("waiting HttpListener", "{idle_listener:.2f}% of a core", "< 2%", lambda run: run["idle_listener"] < 2)
    table.row("the same wait without either (for comparison)", "{idle_nothing:.2f}% of a core")


def terminate(table, name, stage, mode, ssl, attachment):
    """The figure is the time from the call to the moment the client's end of the connection was no longer
    established; infinite when the send never reached the stage or the connection stayed open."""
    with Sink(mode=mode) as sink:
        samples, values = run_windows("bench_driver.exe", "terminate", sink.port, int(ssl),
                                      windows_path(attachment) if attachment else "-", TERMINATE_WAIT_MS)
        deadline = time.time() + 10
        while not sink.closed_at and time.time() < deadline:
            time.sleep(0.01)
    called = values["terminate_at"]
    latency = float("inf")
    if not sink.stalled_at or sink.stalled_at[0] > called:
        print(f"  Terminate during {stage}: the send had not reached the stage when Terminate came", flush=True)
    elif not sink.closed_at:
        print(f"  Terminate during {stage}: the connection was still open 10 s later", flush=True)
    elif sink.closed_at[0] < called:
        print(f"  Terminate during {stage}: the connection ended before Terminate came", flush=True)
    else:
        latency = (sink.closed_at[0] - called) * 1000
    table.put(**{name: latency, f"{name}_call": samples["terminate_call"][0]})
    table.row(f"Terminate during {stage}", f"closed {{{name}:.0f}} ms after the call (the call took "
              f"{{{name}_call:.0f}} ms)", "<= 150 ms", lambda run: run[name] <= 150)


def terminate_all(table):
    terminate(table, "terminate_connect", "connect (no greeting)", "silent", False, None)
    terminate(table, "terminate_tls", "TLS (no handshake reply)", "tls-stall", True, None)
    terminate(table, "terminate_data", "DATA (the server stops reading)", "data-stall", False, make_file(20 * MiB))


SECTIONS = {
    "compose": compose_and_send,
    "attach": attach_both,
    "load": load,
    "parts": parts,
    "protected": protected,
    "fast": fast_sender,
    "idle": idle,
    "terminate": terminate_all,
}


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--peer":
        PEERS[sys.argv[2]](**json.loads(sys.argv[3]))
        return
    parser = argparse.ArgumentParser(description="Runs the benchmark, or the parts of it named.")
    parser.add_argument("--runs", type=int, default=1, help="how many times over to run it (default 1)")
    parser.add_argument("parts", nargs="*", metavar="part", help=", ".join(SECTIONS))
    options = parser.parse_args()
    unknown = set(options.parts) - set(SECTIONS)
    if unknown:
        sys.exit(f"no such part of the benchmark: {', '.join(sorted(unknown))}; there are {', '.join(SECTIONS)}")
    WORK.mkdir(parents=True, exist_ok=True)
    install_nodemailer()
    (WORK / "body.txt").write_text(composed_body().replace("\r\n", "\n"))
    table = Table()
    print(f"Measuring; each figure is the median of several messages in a run. Load: {os.getloadavg()[0]:.1f}.",
          flush=True)
    for run in range(options.runs):
        for name in options.parts or SECTIONS:
            started = time.perf_counter()
            SECTIONS[name](table)
            print(f"  run {run + 1}: {name} took {time.perf_counter() - started:.0f} s; load "
                  f"{os.getloadavg()[0]:.1f}", flush=True)
    table.show(options.runs)


if __name__ == "__main__":
    main()
