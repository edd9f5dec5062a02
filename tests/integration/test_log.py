"""The agent starts, writes its log files in the form every line uses, and
ends with exit code 0 on a quit."""

import re
import time

from scenario import wait_exit

LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[(INFO|WARN|ERROR)\] .+$")


def start_and_quit(agent):
    quit_file = agent.tmp / "quit.now"
    p = agent.start("--autostart", env={"ORVID_TEST_QUIT_FILE": agent.host_path(quit_file)})
    agent.wait_for_log("agentlog session=", timeout=40)
    time.sleep(0.5)
    quit_file.write_text("quit")
    return wait_exit(p)


def test_agent_writes_its_logs_and_quits_cleanly(agent):
    code = start_and_quit(agent)
    assert code == 0
    session = agent.read_log("session.log")
    lines = [l for l in session.splitlines() if l]
    assert lines, "session.log is empty"
    for l in lines:
        assert LINE.match(l), f"malformed log line: {l!r}"
    assert re.search(r"agentlog session=\d{8}T\d{6}Z-\d+ dir=.+", lines[0]), lines[0]
    assert (agent.log_dir / "detail.log").exists()
    assert (agent.log_dir / "errors.log").exists()
    # A second run empties session.log but keeps detail.log's history.
    start_and_quit(agent)
    assert agent.read_log("detail.log").count("agentlog session=") >= 2
    assert agent.read_log("session.log").count("agentlog session=") == 1
