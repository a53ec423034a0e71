"""Runs the mutation suite's client under Wine, a slice of cases at a time, and starts it again after a case has
ended its process: such a case is named as a crash, a hang or runaway memory, and the run goes on with the next.
Prints one line per target and a way to replay every failing case.

    driver.py --seed 1 --cases 1000 [--targets mime,json] [--first 0]
    driver.py --seed 1 --targets mime --replay 4711

With --dump FOLDER the client writes each case's input there (as <target>-<case>.bin) before running it.
"""

import argparse
import base64
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
# The checked build of the platform under test, which scripts/wine.sh names; the 64-bit one by default.
BUILD = Path(os.environ.get("PELORIN_BUILD") or ROOT / "build" / "checked")
CLIENT = BUILD / "fuzz_client.exe"

TARGETS = ["mime", "json", "der", "pem", "pfx", "key", "token", "dkim", "smtp", "http"]
# Cases per process: a target that opens connections or threads for each case gets a smaller slice.
SLICE = {"smtp": 1000, "http": 1000, "pfx": 2000}
DEFAULT_SLICE = 10000
EXIT_KINDS = {3: "hang", 4: "runaway memory"}


def windows_path(path):
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")


def python_email_data():
    """CPython's own test messages, where the system has them."""
    patterns = ["/usr/lib/python3*/test/test_email/data", str(Path(sys.base_prefix) / "lib/python3*/test/test_email/data")]
    for pattern in patterns:
        for folder in sorted(glob.glob(pattern)):
            return Path(folder)
    return None


def prepare_seeds(folder):
    """The seed inputs of every target in one folder: the suite's own, CPython's test messages, and the test
    certificates, keys and PFX files that the build makes."""
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    for seed in (ROOT / "tests" / "fuzz" / "seeds").iterdir():
        shutil.copy(seed, folder / seed.name)
    email = python_email_data()
    if email:
        for message in sorted(email.glob("msg_*.txt")):
            shutil.copy(message, folder / f"python-{message.name}")
    keys = BUILD / "security_keys"
    for pattern in ("*.der", "*.pem", "*.pfx", "*.key"):
        for key in sorted(keys.glob(pattern)):
            shutil.copy(key, folder / key.name)
    # Every certificate of the PEM files in its DER form too.
    for pem in sorted(keys.glob("*.pem")):
        text = pem.read_text(errors="replace")
        for number, block in enumerate(text.split("-----BEGIN CERTIFICATE-----")[1:]):
            body = block.split("-----END CERTIFICATE-----")[0]
            (folder / f"{pem.stem}-{number}.der").write_bytes(base64.b64decode("".join(body.split())))
    return folder


class Outcome:
    def __init__(self, target):
        self.target = target
        self.cases = 0
        self.accepted = 0
        self.failures = []  # (case, kind, detail)


def run_client(target, seed, first, count, seeds, patience):
    """The client's exit code (None when it stopped answering), its report lines and the end of what else it
    printed."""
    with tempfile.TemporaryFile() as output, tempfile.TemporaryFile() as errors:
        # Output goes to files: a background process of Wine's may inherit them and outlive the client.
        try:
            code = subprocess.run(["wine", CLIENT, target, str(seed), str(first), str(count), windows_path(seeds)],
                                  stdin=subprocess.DEVNULL, stdout=output, stderr=errors,
                                  timeout=patience).returncode
        except subprocess.TimeoutExpired:
            code = None
        output.seek(0)
        errors.seek(0)
        lines = output.read().decode(errors="replace").replace("\r\n", "\n").splitlines()
        said = [line for line in errors.read().decode(errors="replace").splitlines() if ":fixme:" not in line]
        return code, lines, said[-8:]


def run_slice(target, seed, first, count, seeds, outcome, patience):
    """Runs cases first to first+count-1; returns the case at which to go on."""
    started = time.monotonic()
    code, lines, said = run_client(target, seed, first, count, seeds, patience)
    last = None
    done = False
    for line in lines:
        words = line.split(" ", 2)
        if words[0] == "case":
            last = int(words[1])
        elif words[0] == "garbage":
            outcome.failures.append((int(words[1]), "success on garbage", words[2] if len(words) > 2 else ""))
        elif words[0] in ("hang", "memory"):
            pass  # the exit code says it again
        elif words[0] == "done":
            done = True
            outcome.accepted += int(line.split()[2])
        elif words[0] == "error":
            raise SystemExit(f"{target}: {line}")
    if done and code in (0, 1):
        outcome.cases += count
        return first + count
    if last is None:
        raise SystemExit(f"{target}: the client did not start (exit {code}, {time.monotonic() - started:.0f} s)")
    if last >= first + count:
        kind = "crash while releasing the objects"
        last = first + count - 1
    elif code is None:
        kind = "hang (the client stopped answering)"
    else:
        kind = EXIT_KINDS.get(code, f"crash (exit code 0x{code & 0xFFFFFFFF:08x})")
    # The case runs again alone, which tells a fault of that input from one that earlier cases prepared.
    again, again_lines, _ = run_client(target, seed, last, 1, seeds, patience=180)
    passes_alone = again in (0, 1) and any(line.startswith("done") for line in again_lines)
    alone = "it passes when run alone" if passes_alone else "it fails alone too"
    detail = f"({alone}) " + " | ".join(said)
    outcome.failures.append((last, kind, detail))
    outcome.cases += last - first + 1
    return last + 1


def run_target(target, seed, first, cases, seeds):
    outcome = Outcome(target)
    case = first
    while case < first + cases:
        count = min(SLICE.get(target, DEFAULT_SLICE), first + cases - case)
        case = run_slice(target, seed, case, count, seeds, outcome, patience=120 + count)
    return outcome


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seed", type=lambda text: int(text, 0), default=int(time.time()))
    parser.add_argument("--cases", type=int, default=10000, help="cases per target")
    parser.add_argument("--first", type=int, default=0)
    parser.add_argument("--targets", default=",".join(TARGETS))
    parser.add_argument("--replay", type=int, help="run this one case alone")
    parser.add_argument("--dump", type=Path, help="a folder that keeps each case's input")
    arguments = parser.parse_args()
    if arguments.dump:
        arguments.dump.mkdir(parents=True, exist_ok=True)
        os.environ["PELORIN_FUZZ_DUMP"] = windows_path(arguments.dump)
    targets = arguments.targets.split(",")
    for target in targets:
        if target not in TARGETS:
            raise SystemExit(f"unknown target {target}; the targets are {', '.join(TARGETS)}")
    first, cases = (arguments.replay, 1) if arguments.replay is not None else (arguments.first, arguments.cases)
    # A folder of this run's own, since runs may go on side by side.
    seeds = prepare_seeds(BUILD / "fuzz" / f"seeds-{os.getpid()}")

    print(f"seed {arguments.seed}")
    failed = False
    for target in targets:
        started = time.monotonic()
        outcome = run_target(target, arguments.seed, first, cases, seeds)
        print(f"{target}: {outcome.cases} cases from {first}, {len(outcome.failures)} failed"
              f" ({outcome.accepted} taken as sound, {time.monotonic() - started:.0f} s)", flush=True)
        for case, kind, detail in outcome.failures:
            failed = True
            print(f"  case {case}: {kind} {detail}".rstrip())
            print(f"    replay: scripts/fuzz --seed {arguments.seed} --targets {target} --replay {case}"
                  " --dump <folder>")
    shutil.rmtree(seeds, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
