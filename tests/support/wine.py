"""Running Windows programs in the prefix that scripts/test has prepared."""

import subprocess
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
BUILD = ROOT / "build" / "checked"
# With Wine's 32-bit loader installed as well, "wine" starts the programs of the prefix that it finds by name (cscript,
# reg) in their 32-bit form, which sees neither the 64-bit DLL's registration nor the 64-bit registry view.
_WINE64 = Path("/usr/lib/wine/wine64")
WINE = str(_WINE64) if _WINE64.exists() else "wine"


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
