#!/usr/bin/python3
"""A print provider's lookup_printers for the discovery tests: prints the printers of the JSON
file named by its argument, one value per line, and exits with its "exit" code.

The file: {"printers": [...], "gate": {"after": N, "file": PATH}, "exit": N}.
With a gate, the first N printers are printed, then the provider waits until PATH exists (the
test creates it once it has done what must happen while a run is under way) and prints the
rest, having created PATH + ".waiting" to say where it is.
"""

import json
import os
import sys
import time


def wait_for(gate):
    with open(gate + ".waiting", "a", encoding="utf-8"):
        pass
    # The test's deadline bounds this wait; the launcher kills a provider that hangs.
    while not os.path.exists(gate):
        time.sleep(0.02)


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        plan = json.load(f)
    printers = plan.get("printers", [])
    gate = plan.get("gate") or {}
    after = gate.get("after", len(printers))
    for index, printer in enumerate(printers):
        if index == after and gate.get("file"):
            wait_for(gate["file"])
        sys.stdout.write(json.dumps(printer) + "\n")
        sys.stdout.flush()
    if after >= len(printers) and gate.get("file"):
        wait_for(gate["file"])
    sys.exit(plan.get("exit", 0))


if __name__ == "__main__":
    main()
