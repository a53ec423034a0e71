"""Running Windows programs in the prefix that scripts/test has prepared."""

import os
import re
import subprocess
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
# The checked build of the platform under test, which scripts/wine.sh names with the prefix; the 64-bit one by default.
BUILD = Path(os.environ.get("PELORIN_BUILD") or ROOT / "build" / "checked")
# scripts/wine.sh puts the platform's own "wine" first on the PATH: for the 64-bit prefix, Wine's 64-bit loader, since
# Debian's wine would start the programs that it finds by name (cscript, reg) in their 32-bit form there.
WINE = "wine"


def windows_path(path):
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")


def run_windows(command, cwd=None, timeout=60, env=None):
    """Runs a command line of wine and returns its exit code and what it printed, both streams together.
    A background process that Wine starts on demand (a service, a desktop) inherits the program's output and outlives
    it, so the output goes to a file, whose end does not wait for that process as a pipe's would."""
    with tempfile.TemporaryFile() as output:
        done = subprocess.run(command, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=output,
                              stderr=subprocess.STDOUT, timeout=timeout)
        output.seek(0)
        return done.returncode, output.read().decode(errors="replace")


def wine(*arguments, cwd=None):
    """Runs a program to its successful end and returns what it printed. Paths are translated."""
    words = [windows_path(word) if isinstance(word, Path) else str(word) for word in arguments]
    code, output = run_windows([WINE, *words], cwd=cwd)
    output = output.replace("\r\n", "\n")
    assert code == 0, f"{words} ended with {code}:\n{output}"
    return output


def cscript(script, *arguments, cwd=None):
    """Wine's cscript ends with 0 even after an uncaught error, so the caller must judge the output."""
    return wine("cscript", "//nologo", script, *arguments, cwd=cwd)


def file_protection(path):
    """The file's DACL in SDDL, as the platform reads it back."""
    output = wine(BUILD / "security_tool.exe", "protection", path, "-", "-")
    return next(word for word in output.split() if word.startswith("D:"))


def only_user_and_system(sddl):
    """Whether every entry of the DACL is for a user's SID or for SYSTEM."""
    entries = re.findall(r"\(([^)]*)\)", sddl)
    return bool(entries) and all(entry.split(";")[-1] == "SY" or entry.split(";")[-1].startswith("S-1-5-21-")
                                 for entry in entries)
