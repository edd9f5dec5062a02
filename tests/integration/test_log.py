"""The agent starts, writes its log files in the form every line uses, and
ends with exit code 0 on a quit; junk that the platform keeps sending is
logged once a minute and is not the device's last error."""

import json
import re
import time

from scenario import quit_agent, wait_exit, wait_until, write_binding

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


HB = "/api/agent/heartbeat"


def test_repeated_junk_is_logged_once_a_minute_and_is_no_last_error(agent, sim):
    b = write_binding(agent, sim)
    env = {"ORVID_TEST_TIME_SCALE": "0.1", "ORVID_TEST_QUIT_FILE": agent.host_path(agent.tmp / "quit.now")}
    p = agent.start(env=env)
    wait_until(lambda: [c for c in sim.ws_clients() if c["device_id"] == b["device_id"] and not c["closed"]],
               40, "agent WebSocket")
    # Every answer for a while carries a member of the wrong type, and the
    # WebSocket brings frames that are no events.
    beats = 6
    sim.script(HB, json={"status": "ok", "wallet": "rich"}, repeat=beats)
    for raw in ["not json", '["x"]', "{}"]:
        sim.ws_send(raw=raw)
    n = len(sim.requests(HB))
    wait_until(lambda: len(sim.requests(HB)) >= n + beats + 1, 60, "beats after the scripted answers")
    log = agent.read_log()
    member = log.count("heartbeat: answer member dropped: wallet is not an object")
    assert 1 <= member < beats, log[-3000:]
    assert log.count("agent WS: message dropped: not an event") == 1, log[-3000:]
    # The beats after them report a last error that is not the junk frame.
    summaries = [r["json"]["inventory"]["log_summary"] for r in sim.requests(HB)[n:]
                 if "log_summary" in (r["json"] or {}).get("inventory", {})]
    assert summaries, "no log summary sent"
    assert all("message dropped" not in s.get("last_error", "") for s in summaries), summaries
    quit_agent(agent, p)
