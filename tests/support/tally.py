"""Adds up the JUnit reports in a folder. Fails unless something ran, and nothing failed or was skipped."""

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


folder = Path(sys.argv[1])
counts = Counter(outcome(case) for report in folder.glob("*.xml") for case in cases(report))
# A runner that crashed has left no report.
runners = [program.get("name") for program in cases(folder / "programs.junit")] + ["pytest"]
counts["failed"] += sum(not (folder / f"{runner}.xml").exists() for runner in runners)

print(f"total: {counts['passed']} passed, {counts['failed']} failed, {counts['skipped']} skipped")
sys.exit(not counts["passed"] or counts["failed"] + counts["skipped"] > 0)
