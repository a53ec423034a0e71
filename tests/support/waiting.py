"""Tests wait for conditions, never for fixed times."""

import time

PATIENCE = 30


def wait_until(condition, patience=PATIENCE):
    """Returns the first true result of the condition."""
    deadline = time.monotonic() + patience
    while not (result := condition()):
        assert time.monotonic() < deadline, "the condition never came true"
        time.sleep(0.005)
    return result
