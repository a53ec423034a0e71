"""Runs the benchmark: the release DLL through bench_driver.exe, the bare Winsock floor and Python's smtplib, all
against the local sink below, and prints medians and ratios. Started by scripts/bench, with the Wine prefix up and
the DLL registered."""

import asyncio
import base64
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

COMPOSE_COUNT = 40
ATTACH_COUNT = 5
FAST_COUNT = 16
SLOW_REPLY = 0.05
TERMINATE_WAIT_MS = 1500
# /proc/net/tcp's code for an established connection.
ESTABLISHED = "01"


def windows_path(path):
    return "Z:" + str(path).replace("/", "\\")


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

    async def _reply(self, writer, text):
        if self.delay:
            await asyncio.sleep(self.delay)
        writer.write(text.encode())
        await writer.drain()

    async def _stall(self, writer):
        """Stops answering and reading, and notes when the client's end of the connection leaves the established
        state: the moment it closed its socket, whatever data still waits in the buffers."""
        writer.transport.pause_reading()
        self.stalled_at.append(time.time())
        peer_port = writer.get_extra_info("peername")[1]
        while _client_state(peer_port) == ESTABLISHED:
            await asyncio.sleep(0.002)
        self.closed_at.append(time.time())
        writer.close()

    async def _session(self, reader, writer):
        self.accepted_at.append(time.time())
        records = []
        if self.record:
            self.transcripts.append(records)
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
            await self._reply(writer, "220 sink ready\r\n")
            while line := await reader.readline():
                if self.record:
                    records.append(("C", line))
                verb = line[:4].upper()
                if verb in (b"EHLO", b"HELO"):
                    offer = "250-STARTTLS\r\n" if self.mode == "tls-stall" else ""
                    await self._reply(writer, f"250-sink\r\n{offer}250 8BITMIME\r\n")
                elif verb == b"STAR":
                    await self._reply(writer, "220 go ahead\r\n")
                    return await self._stall(writer)
                elif verb == b"DATA":
                    await self._reply(writer, "354 go on\r\n")
                    if self.mode == "data-stall":
                        return await self._stall(writer)
                    text = await reader.readuntil(b"\r\n.\r\n")
                    if self.record:
                        records.append(("D", text[:-5]))
                    await self._reply(writer, "250 queued\r\n")
                elif verb == b"QUIT":
                    await self._reply(writer, "221 bye\r\n")
                    break
                else:
                    await self._reply(writer, "250 ok\r\n")
        except (ConnectionError, asyncio.IncompleteReadError):
            pass
        finally:
            writer.close()

    def save_transcript(self, path):
        with open(path, "wb") as file:
            for kind, data in self.transcripts[-1]:
                file.write(f"{kind} {len(data)}\n".encode() + data)


def _client_state(port):
    """The state of the loopback socket whose local port is `port`, from the kernel's table; None when it is gone."""
    wanted = f":{port:04X}"
    with open("/proc/net/tcp") as table:
        for row in table.readlines()[1:]:
            fields = row.split()
            if fields[1].endswith(wanted) and fields[2].startswith("0100007F"):
                return fields[3]
    return None


def run_windows(program, *arguments):
    run = subprocess.run(["wine", str(BUILD / program), *map(str, arguments)], stdin=subprocess.DEVNULL,
                         capture_output=True, text=True, timeout=300)
    if run.returncode != 0:
        sys.exit(f"{program} {' '.join(map(str, arguments))} ended with {run.returncode}: {run.stderr.strip()}")
    samples, values = {}, {}
    for line in run.stdout.splitlines():
        kind, name, number = line.split()
        if kind == "sample":
            samples.setdefault(name, []).append(float(number))
        else:
            values[name] = float(number)
    return samples, values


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


def smtplib_peer(port, count, attachment=None, tls=False, dkim_key=None):
    """Python composing the same message and sending it on one connection: milliseconds per message. With `tls`
    over TLS from the first byte; with `dkim_key` signed by the dkim package."""
    times = []
    connect = (lambda: smtplib.SMTP_SSL("127.0.0.1", port, context=_trusting_context())) if tls else (
        lambda: smtplib.SMTP("127.0.0.1", port))
    with connect() as client:
        client.ehlo("peer")
        for _ in range(count):
            start = time.perf_counter()
            message = EmailMessage()
            message["From"] = "ann@example.com"
            message["To"] = "Bob <bob@example.net>"
            message["Subject"] = "Benchmark"
            if attachment:
                message.set_content("The file is attached.")
                message.add_attachment(attachment.read_bytes(), maintype="application", subtype="octet-stream",
                                       filename=attachment.name)
            else:
                message.set_content(composed_body().replace("\r\n", "\n"))
            if dkim_key:
                import dkim

                text = message.as_bytes()
                signature = dkim.sign(text, b"bench", b"example.com", dkim_key,
                                      include_headers=[b"from", b"to", b"subject"])
                client.sendmail(message["From"], ["bob@example.net"], signature + text)
            else:
                client.send_message(message)
            times.append((time.perf_counter() - start) * 1000)
    return median_after_first(times)


def _trusting_context():
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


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


class Table:
    def __init__(self):
        self.rows = []

    def add(self, work, figure, target, met):
        """`met` is None for a figure that is shown for comparison and has no target."""
        verdict = "-" if met is None else "yes" if met else "NO"
        print(f"  {work}: {figure}" + ("" if met is None else f"  (target {target}: {'met' if met else 'missed'})"),
              flush=True)
        self.rows.append((work, figure, target, verdict))

    def show(self):
        widths = [max(len(row[i]) for row in self.rows + [("work", "figure", "target", "met")]) for i in range(4)]
        line = lambda row: " | ".join(cell.ljust(width) for cell, width in zip(row, widths))
        print()
        print(line(("work", "figure", "target", "met")))
        print("-+-".join("-" * width for width in widths))
        for row in self.rows:
            print(line(row))


def compose_and_send(table):
    with Sink(record=True) as sink:
        samples, _ = run_windows("bench_driver.exe", "compose", sink.port, COMPOSE_COUNT)
        dll = median_after_first(samples["compose"])
        transcript = WORK / "compose.transcript"
        sink.save_transcript(transcript)
        floor = median_after_first(run_windows("bench_floor.exe", sink.port, windows_path(transcript))[0]["floor"])
        peer = smtplib_peer(sink.port, COMPOSE_COUNT)
    table.add("10 KiB, kept connection", f"DLL {dll:.2f} ms, floor {floor:.2f} ms, smtplib {peer:.2f} ms; "
              f"DLL/floor {dll / floor:.2f}, smtplib/floor {peer / floor:.2f}", "DLL/floor <= 2", dll <= 2 * floor)


def attach_and_send(table, size):
    path = make_file(size)
    with Sink(record=True) as sink:
        samples, values = run_windows("bench_driver.exe", "attach", sink.port, ATTACH_COUNT, windows_path(path))
        dll = median_after_first(samples["attach"])
        transcript = WORK / f"attach-{size // MiB}.transcript"
        sink.save_transcript(transcript)
        floor = median_after_first(run_windows("bench_floor.exe", sink.port, windows_path(transcript))[0]["floor"])
        transcript.unlink()
        peer = smtplib_peer(sink.port, ATTACH_COUNT, path)
    name = f"{size // MiB} MiB attachment"
    table.add(name, f"DLL {dll:.0f} ms, floor {floor:.0f} ms, smtplib {peer:.0f} ms; DLL/floor {dll / floor:.2f}, "
              f"smtplib/floor {peer / floor:.2f}", "DLL/floor <= 2", dll <= 2 * floor)
    working, private = values["working_set_growth"] / size, values["private_bytes_growth"] / size
    table.add(f"{name}, memory", f"peak working set +{working:.2f}x the file, peak private bytes +{private:.2f}x",
              "<= 4x", max(working, private) <= 4)
    return dll


def load(table, size):
    path = make_file(size)
    saved = WORK / f"saved-{size // MiB}.eml"
    samples, _ = run_windows("bench_driver.exe", "load", ATTACH_COUNT, windows_path(path), windows_path(saved))
    build, loading = statistics.median(samples["build"]), statistics.median(samples["load"])
    saved.unlink()
    table.add(f"load the {size // MiB} MiB message", f"load {loading:.0f} ms, attach and build (saved) {build:.0f} ms; "
              f"ratio {loading / build:.2f}", "load <= attach and build", loading <= build)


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
    table.add("20,000 inline parts against 5,000",
              f"load {load_large:.0f} ms ({load_large / load_small:.2f}x), save {save_large:.0f} ms "
              f"({save_large / save_small:.2f}x)", "each <= 5x (linear)",
              load_large <= 5 * load_small and save_large <= 5 * save_small)


def protected(table):
    """10 KiB messages on a kept connection with TLS, DKIM and S/MIME, against the same without: the cost of each."""
    keys = make_keys()
    with Sink() as sink:
        plain = median_after_first(run_windows("bench_driver.exe", "compose", sink.port, COMPOSE_COUNT)[0]["compose"])
        plain_peer = smtplib_peer(sink.port, COMPOSE_COUNT)
        dkim = median_after_first(run_windows("bench_driver.exe", "protected", sink.port, COMPOSE_COUNT, "dkim",
                                              windows_path(keys))[0]["dkim"])
        dkim_peer = smtplib_peer(sink.port, COMPOSE_COUNT, dkim_key=(keys / "dkim.pem").read_bytes())
        smime = median_after_first(run_windows("bench_driver.exe", "protected", sink.port, COMPOSE_COUNT, "smime",
                                               windows_path(keys))[0]["smime"])
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(keys / "sink.pem", keys / "sink.key")
    with Sink(tls=context) as sink:
        tls = median_after_first(run_windows("bench_driver.exe", "protected", sink.port, COMPOSE_COUNT, "tls",
                                             windows_path(keys))[0]["tls"])
        tls_peer = smtplib_peer(sink.port, COMPOSE_COUNT, tls=True)
    table.add("10 KiB over TLS, kept connection", f"DLL {tls:.2f} ms, {tls / plain:.2f}x its plain send; smtplib "
              f"{tls_peer:.2f} ms, {tls_peer / plain_peer:.2f}x its own", "-", None)
    table.add("10 KiB signed with DKIM (RSA 2048)", f"DLL {dkim:.2f} ms, {dkim / plain:.2f}x its plain send; smtplib "
              f"with the dkim package {dkim_peer:.2f} ms, {dkim_peer / plain_peer:.2f}x its own", "-", None)
    table.add("10 KiB S/MIME signed and encrypted", f"DLL {smime:.2f} ms, {smime / plain:.2f}x its plain send", "-",
              None)


def fast_sender(table):
    with Sink(delay=SLOW_REPLY) as sink:
        serial = run_windows("bench_driver.exe", "fast", sink.port, 1, FAST_COUNT)[0]
        one, queued_one = serial["fast"][0], serial["fast_queued"][0]
        connections_before = len(sink.accepted_at)
        parallel = run_windows("bench_driver.exe", "fast", sink.port, 16, FAST_COUNT)[0]
        sixteen, queued = parallel["fast"][0], parallel["fast_queued"][0]
        opened = sink.accepted_at[connections_before:]
    # Where the time of the parallel run goes: how far apart the workers' connections came.
    spread = (max(opened) - min(opened)) * 1000
    table.add(f"FastSender, {FAST_COUNT} messages, replies after 50 ms",
              f"1 worker {one:.0f} ms, 16 workers {sixteen:.0f} ms; speed-up {one / sixteen:.1f}; the 16 workers "
              f"opened {len(opened)} connections within {spread:.0f} ms; the {FAST_COUNT} calls of Send took "
              f"{queued:.0f} ms (with 1 worker {queued_one:.0f} ms)", ">= 14", one / sixteen >= 14)


def idle(table):
    with Sink() as sink:
        fast = run_windows("bench_driver.exe", "idle-fast", sink.port)[1]["idle_fast_sender_cpu_percent"]
    table.add("idle FastSender", f"{fast:.2f}% of a core", "< 2%", fast < 2)
    listener = run_windows("bench_driver.exe", "idle-listener")[1]["idle_listener_cpu_percent"]
    table.add("waiting HttpListener", f"{listener:.2f}% of a core", "< 2%", listener < 2)
    nothing = run_windows("bench_driver.exe", "idle-nothing")[1]["idle_nothing_cpu_percent"]
    table.add("the same wait without either (for comparison)", f"{nothing:.2f}% of a core", "-", None)


def terminate(table, stage, mode, ssl, attachment):
    with Sink(mode=mode) as sink:
        samples, values = run_windows("bench_driver.exe", "terminate", sink.port, int(ssl),
                                      windows_path(attachment) if attachment else "-", TERMINATE_WAIT_MS)
        deadline = time.time() + 10
        while not sink.closed_at and time.time() < deadline:
            time.sleep(0.01)
    called = values["terminate_at"]
    if not sink.stalled_at or sink.stalled_at[0] > called:
        table.add(f"Terminate during {stage}", "the send had not reached the stage when Terminate came", "<= 150 ms",
                  False)
    elif not sink.closed_at:
        table.add(f"Terminate during {stage}", "the connection was still open 10 s later", "<= 150 ms", False)
    else:
        latency = (sink.closed_at[0] - called) * 1000
        table.add(f"Terminate during {stage}", f"closed {latency:.0f} ms after the call "
                  f"(the call took {samples['terminate_call'][0]:.0f} ms)", "<= 150 ms", latency <= 150)


SECTIONS = {
    "compose": compose_and_send,
    "attach": lambda table: table.add(
        "40 MiB against 20 MiB", *_scaling(attach_and_send(table, 20 * MiB), attach_and_send(table, 40 * MiB))),
    "load": lambda table: load(table, 20 * MiB),
    "parts": parts,
    "protected": protected,
    "fast": fast_sender,
    "idle": idle,
    "terminate": lambda table: (
        terminate(table, "connect (no greeting)", "silent", False, None),
        terminate(table, "TLS (no handshake reply)", "tls-stall", True, None),
        terminate(table, "DATA (the server stops reading)", "data-stall", False, make_file(20 * MiB))),
}


def _scaling(twenty, forty):
    return f"{forty / twenty:.2f}x the time", "<= 2.3x", forty <= 2.3 * twenty


def main(names):
    unknown = set(names) - set(SECTIONS)
    if unknown:
        sys.exit(f"no such part of the benchmark: {', '.join(sorted(unknown))}; there are {', '.join(SECTIONS)}")
    WORK.mkdir(parents=True, exist_ok=True)
    table = Table()
    print("Measuring; each figure is the median of several runs in this one run.", flush=True)
    for name in names or SECTIONS:
        SECTIONS[name](table)
    table.show()


if __name__ == "__main__":
    main(sys.argv[1:])
