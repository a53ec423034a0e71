"""Running Windows programs in the prefix that scripts/test has prepared."""

import subprocess
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
BUILD = ROOT / "build" / "checked"


def windows_path(path):
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")


def wine(*arguments, cwd=None):
    """Runs a program to its successful end and returns what it printed. Paths are translated."""
    words = [windows_path(word) if isinstance(word, Path) else str(word) for word in arguments]
    done = subprocess.run(["wine", *words], cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    output = (done.stdout + done.stderr).decode(errors="replace").replace("\r\n", "\n")
    assert done.returncode == 0, f"{words} ended with {done.returncode}:\n{output}"
    return output


def cscript(script, *arguments, cwd=None):
    """Wine's cscript ends with 0 even after an uncaught error, so the caller must judge the output."""
    return wine("cscript", "//nologo", script, *arguments, cwd=cwd)
