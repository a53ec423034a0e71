"""The mutation suite in every run of the tests: a bounded number of cases of each target, from a fixed seed, so
that a failure can be replayed with the command that the report prints."""

import subprocess
import sys

import pytest

from support.wine import ROOT

SEED = 20261230
# Cases per target: a few minutes in all. scripts/fuzz runs any number from any seed.
CASES = {"mime": 2000, "json": 3000, "der": 4000, "pem": 3000, "pfx": 400, "key": 2000, "token": 2000, "dkim": 3000,
         "smtp": 400, "http": 400}
# One target at a time: the suite keeps a processor busy, and the other tests' peers have time-outs of their own.
pytestmark = pytest.mark.xdist_group("fuzz")


@pytest.mark.timeout(900)
@pytest.mark.parametrize("target", CASES)
def test_no_damaged_input_crashes_hangs_or_passes_for_sound(target):
    done = subprocess.run([sys.executable, ROOT / "tests" / "fuzz" / "driver.py", "--seed", str(SEED), "--cases",
                           str(CASES[target]), "--targets", target], capture_output=True, text=True, timeout=1200)
    assert done.returncode == 0, done.stdout + done.stderr
    assert f"{target}: {CASES[target]} cases from 0, 0 failed (" in done.stdout
