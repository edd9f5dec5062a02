#!/usr/bin/python3
"""Runs a command with a fresh platform simulator: ORVID_SIM_URL holds its base
address while the command runs, and the simulator ends with it.

    with_sim.py [wine] path/to/platform_test[.exe] --gtest_filter=...

Used as the test launcher of the platform package, so that the native and the
Wine-run test programs find the same simulator without starting Python
themselves. A test listing (--gtest_list_tests) runs without one.
"""

import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from client import SimProcess  # noqa: E402


def main():
    cmd = sys.argv[1:]
    if not cmd:
        print("usage: with_sim.py command [args...]", file=sys.stderr)
        return 2
    if any(a.startswith("--gtest_list_tests") for a in cmd):
        return subprocess.call(cmd)
    with SimProcess() as sim:
        env = dict(os.environ, ORVID_SIM_URL=sim.url)
        return subprocess.call(cmd, env=env)


if __name__ == "__main__":
    sys.exit(main())
