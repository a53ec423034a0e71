"""Adds up the JUnit reports in a folder. Fails unless something ran, and nothing failed or was skipped.

    tally.py <folder>            the sum
    tally.py --failed <folder>   the pytest cases that failed in the first run, for scripts/test to run again

pytest-again.xml, when there is one, holds that second run: a case that passed there counts as passed, and is named
as flaky."""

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

folder = Path(sys.argv[1])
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

for name in flaky:
    print(f"flaky: {name} failed among the others and passed when run again alone")
print(f"total: {counts['passed']} passed, {counts['failed']} failed, {counts['skipped']} skipped"
      + (f" ({len(flaky)} only when run again)" if flaky else ""))
sys.exit(not counts["passed"] or counts["failed"] + counts["skipped"] > 0)
