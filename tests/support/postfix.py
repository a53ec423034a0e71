"""Debian's Postfix as a private instance on a free loopback port, with strict settings: a real MTA as the judge of
what the component says and sends. Everything it needs lives in a folder of its own (configuration, queue, data, log
and the mailbox that the virtual agent writes); the machine's own mail setup is never read or changed.

    with Postfix() as mta:
        ...send to mta.host:mta.port, to anyone at example.net...
        message = mta.delivered()          # the parsed message that landed in the mailbox
        assert mta.complaints() == []      # every warning, rejection and error in its log

Postfix's master runs only as the superuser: under root the fixture runs it directly, under any other user through
`sudo -n` (a CI runner's passwordless sudo). The daemons run as Debian's `postfix` user either way, and the mailbox is
written as the user who runs the test, so that the test can read it."""

import grp
import os
import pwd
import re
import shutil
import socket
import subprocess
import tempfile
from pathlib import Path

from support.smtp_server import parse_message
from support.waiting import wait_until

DOMAINS = ("example.net", "example.com", "example.org", "xn--bcher-kva.example", "bücher.example")
DAEMONS = Path("/usr/lib/postfix/sbin")

# What the log says when a peer broke a rule or was turned away; the test that expects one takes it with complaints().
COMPLAINT = re.compile(r"\b(warning|error|fatal|panic|reject|improper command pipelining|bare <LF>|lost connection)\b",
                       re.IGNORECASE)

MASTER = """\
smtp-test inet n - n - - smtpd
pickup    unix n - n 60 1 pickup
cleanup   unix n - n - 0 cleanup
qmgr      unix n - n 300 1 qmgr
rewrite   unix - - n - - trivial-rewrite
bounce    unix - - n - 0 bounce
defer     unix - - n - 0 bounce
trace     unix - - n - 0 bounce
verify    unix - - n - 1 verify
flush     unix n - n 1000? 0 flush
proxymap  unix - - n - - proxymap
showq     unix n - n - - showq
error     unix - - n - - error
retry     unix - - n - - error
discard   unix - - n - - discard
virtual   unix - n n - - virtual
anvil     unix - - n - 1 anvil
scache    unix - - n - 1 scache
postlog   unix-dgram n - n - 1 postlogd
"""


def _free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def _greets(port):
    """Whether the server greets and takes QUIT: a probe that leaves no complaint in the log."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as probe:
            if not probe.recv(512).startswith(b"220 "):
                return False
            probe.sendall(b"QUIT\r\n")
            while probe.recv(512):
                pass
            return True
    except OSError:
        return False


class Postfix:
    host = "127.0.0.1"

    def __init__(self, **settings):
        """`settings` are main.cf parameters that a test needs beyond the strict defaults below."""
        self.port = _free_port()
        # Made with mkdtemp in the system's temporary folder, whose parents every user may pass through: the
        # daemons run as another user than the test under root.
        self.folder = Path(tempfile.mkdtemp(prefix="postfix-"))
        self.folder.chmod(0o755)
        self._superuser = [] if os.geteuid() == 0 else ["sudo", "-n"]
        owner = pwd.getpwnam("postfix")
        reader = pwd.getpwuid(os.geteuid())
        self._log = self.folder / "maillog"
        self.mailbox = self.folder / "box"
        self._log_read = 0
        self._seen = set()
        main = {
            "compatibility_level": "3.6",
            "queue_directory": self.folder / "queue",
            "data_directory": self.folder / "data",
            "maillog_file": self._log,
            "maillog_file_prefixes": self.folder,
            "mail_owner": owner.pw_name,
            "setgid_group": grp.getgrnam("postdrop").gr_name,
            "daemon_directory": DAEMONS,
            "inet_interfaces": "loopback-only",
            "inet_protocols": "ipv4",
            "myhostname": "mx.example.org",
            "mydestination": "",
            "relay_domains": "",
            "mynetworks": "127.0.0.0/8",
            "alias_maps": "",
            "alias_database": "",
            "local_recipient_maps": "",
            "virtual_mailbox_domains": " ".join(DOMAINS),
            "virtual_mailbox_base": self.folder,
            "virtual_mailbox_maps": "static:box/",  # every recipient into one Maildir
            "virtual_uid_maps": f"static:{reader.pw_uid or owner.pw_uid}",
            "virtual_gid_maps": f"static:{reader.pw_gid if reader.pw_uid else owner.pw_gid}",
            "virtual_minimum_uid": "1",
            "smtpd_forbid_bare_newline": "yes",
            "smtpd_forbid_bare_newline_exclusions": "",
            "strict_rfc821_envelopes": "yes",
            "smtputf8_enable": "yes",
            "smtpd_relay_restrictions": "permit_mynetworks, reject_unauth_destination",
            "message_size_limit": str(64 << 20),
            "virtual_mailbox_limit": "0",
            "biff": "no",
            "smtpd_banner": "$myhostname ESMTP",
        } | settings
        self.configuration = self.folder / "etc"
        self.configuration.mkdir()
        (self.configuration / "main.cf").write_text("".join(f"{name} = {value}\n" for name, value in main.items()))
        (self.configuration / "master.cf").write_text(MASTER.replace("smtp-test", f"127.0.0.1:{self.port}"))
        for name in ("queue", "data", "box"):
            (self.folder / name).mkdir()
        self._as_superuser("chown", "-R", "root:root", self.configuration, self.folder / "queue")
        self._as_superuser("chown", owner.pw_name, self.folder / "data")
        if not reader.pw_uid:
            shutil.chown(self.mailbox, owner.pw_name, owner.pw_gid)
        self._as_superuser("postfix", "-c", self.configuration, "start")
        try:
            # The log is made by postlogd, for its owner alone.
            self._as_superuser("chmod", "a+r", self._log)
            wait_until(lambda: _greets(self.port) or self._failed_to_start())
            assert not self._failed_to_start(), self._log_text()
            # What came before is the start's, and the probes'.
            wait_until(lambda: "quit=1 commands=1" in self._log_text())
        except BaseException:
            # A start that never came right leaves no mail system running after the test.
            self.close()
            raise
        self._log_read = len(self._log_text())

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()

    def close(self):
        self._as_superuser("postfix", "-c", self.configuration, "stop")
        self._as_superuser("rm", "-rf", self.folder)

    def begin(self):
        """Forgets the mail and the log lines that are there so far."""
        new = self.mailbox / "new"
        self._seen.update(os.listdir(new) if new.is_dir() else [])
        self._log_read = len(self._log_text())

    def delivered(self, count=1, raw=False):
        """The next `count` messages that landed in the mailbox, parsed and free of defects (one, or a list); with
        `raw`, their bytes as the mailbox holds them."""
        new = self.mailbox / "new"

        def arrived():
            names = sorted(set(os.listdir(new)) - self._seen) if new.is_dir() else []
            return names if len(names) >= count else None

        names = wait_until(arrived)[:count]
        self._seen.update(names)
        contents = [(new / name).read_bytes() for name in names]
        messages = contents if raw else [parse_message(content) for content in contents]
        return messages[0] if count == 1 else messages

    def undelivered(self):
        """Whether no message has landed in the mailbox since the last begin() or delivered()."""
        new = self.mailbox / "new"
        return not (set(os.listdir(new)) - self._seen if new.is_dir() else set())

    def wait_for_disconnects(self):
        """Waits until every client that connected since the last begin() or complaints() has gone."""

        def settled():
            text = self._log_text()[self._log_read :]
            return text.count(" connect from ") == text.count(" disconnect from ")

        wait_until(settled)

    def complaints(self):
        """The log's complaints since the last call."""
        text = self._log_text()
        lines = text[self._log_read :].splitlines()
        self._log_read = len(text)
        return [line for line in lines if COMPLAINT.search(line)]

    def _log_text(self):
        return self._log.read_text(errors="replace") if self._log.exists() else ""

    def _failed_to_start(self):
        return "fatal:" in self._log_text()

    def _as_superuser(self, *command):
        done = subprocess.run([*self._superuser, *command], capture_output=True, text=True, check=False)
        assert done.returncode == 0, f"{' '.join(map(str, command))}: {done.stderr} (Postfix runs only as root)"
