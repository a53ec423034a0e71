"""Adds up the JUnit reports in one folder of results for each platform. Fails unless something ran in each, and
nothing failed or was skipped.

    tally.py <folder>...         the sum of each folder, and of them all
    tally.py --failed <folder>   the pytest cases that failed in the first run, for scripts/test to run again

pytest-again.xml, when there is one, holds that second run: a case that passed there counts as passed, and is named
as flaky."""

import os
import re
import sys
from collections import Counter
from pathlib import Path
from xml.etree import ElementTree


def outcome(case):
    if case.find("failure") is not None or case.find("error") is not None:
        return "failed"
    return "skipped" if case.find("skipped") is not None or case.get("status") == "notrun" else "passed"


def cases(report):
    return ElementTree.parse(report).iter("testcase")


def key(case):
    # The first run names a case of an xdist group with the group after "@"; the second run has no groups.
    return case.get("classname"), re.sub(r"@[\w-]+$", "", case.get("name"))


def node_id(case):
    """The pytest name of a case of the first run, to run it again."""
    module, name = key(case)
    return "tests/" + module.replace(".", "/") + ".py::" + name


if sys.argv[1] == "--failed":
    for case in cases(Path(sys.argv[2]) / "pytest.xml"):
        if outcome(case) == "failed":
            print(node_id(case))
    sys.exit(0)


ROOT = Path(__file__).resolve().parents[2]


def tally(folder):
    """The counts of one folder, and the cases that passed only when run again."""
    again_report = folder / "pytest-again.xml"
    again = {key(case): outcome(case) for case in cases(again_report)} if again_report.exists() else {}
    counts, flaky = Counter(), []
    for report in folder.glob("*.xml"):
        if report == again_report:
            continue
        for case in cases(report):
            result = outcome(case)
            if result == "failed" and again.get(key(case)) == "passed":
                result = "passed"
                flaky.append(".".join(key(case)))
            counts[result] += 1
    # A runner that crashed has left no report.
    runners = [program.get("name") for program in cases(folder / "programs.junit")] + ["pytest"]
    counts["failed"] += sum(not (folder / f"{runner}.xml").exists() for runner in runners)
    return counts, flaky


def line(counts):
    return f"{counts['passed']} passed, {counts['failed']} failed, {counts['skipped']} skipped"


folders = [Path(argument) for argument in sys.argv[1:]]
total, good = Counter(), True
for folder in folders:
    counts, flaky = tally(folder)
    for name in flaky:
        label = os.path.relpath(folder.parent, ROOT)
        print(f"flaky ({label}): {name} failed among the others and passed when run again alone")
    if len(folders) > 1:
        print(f"{os.path.relpath(folder.parent, ROOT)}: {line(counts)}")
    good = good and counts["passed"] > 0 and counts["failed"] + counts["skipped"] == 0
    total += counts
    total["flaky"] += len(flaky)
print("total: " + line(total) + (f" ({total['flaky']} only when run again)" if total["flaky"] else ""))
sys.exit(not good)
