"""The stand-ins for the browser and its automation server, registered in the test prefix, and what they record."""

import subprocess

from support.waiting import PATIENCE, wait_until
from support.wine import BUILD, WINE, windows_path

STAND_IN = BUILD / "browser_stand_in.exe"


def reg(*arguments):
    """The exit status and what reg said, its complaints last."""
    done = subprocess.run([WINE, "reg", *arguments], capture_output=True, timeout=PATIENCE)
    return done.returncode, (done.stdout + done.stderr).decode(errors="replace")


def register_stand_ins():
    """The stand-ins as Internet Explorer, as its automation server and as the program that opens http and https
    URLs."""
    app_path = r"HKLM\Software\Microsoft\Windows\CurrentVersion\App Paths\IEXPLORE.EXE"
    assert reg("add", app_path, "/ve", "/d", windows_path(STAND_IN), "/f")[0] == 0
    automation = r"HKLM\Software\Classes\CLSID\{D5E8041D-920F-45E9-B8FB-B1DEB82C6E5E}\LocalServer32"
    assert reg("add", automation, "/ve", "/d", windows_path(BUILD / "automation_stand_in.exe"), "/f")[0] == 0
    for protocol in ["http", "https"]:
        command = f'"{windows_path(STAND_IN)}" "%1"'
        assert reg("add", rf"HKLM\Software\Classes\{protocol}\shell\open\command", "/ve", "/d", command, "/f")[0] == 0


class Record:
    """What the stand-ins wrote, a line each."""

    def __init__(self, path):
        self.path = path

    def lines(self):
        return self.path.read_text(encoding="utf-8").splitlines() if self.path.exists() else []

    def wait_for(self, line):
        wait_until(lambda: line in self.lines())
        return self.lines()
