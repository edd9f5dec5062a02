"""The heartbeat of a bound agent against the platform simulator: the body it
sends, the probe acknowledgement, a revoked device going back to pairing, and
hostile answers on the heartbeat and the agent WebSocket."""

import json
import time
from scenario import quit_agent, read_config, wait_until, write_binding

# Loop waits run at a tenth: a tick every 1.5 s instead of 15 s.
SCALE = {"ORVID_TEST_TIME_SCALE": "0.1"}
HEAVY = {"prep", "rd_security", "agent_install", "agent_elevated", "log_summary", "resources_prep"}
HB = "/api/agent/heartbeat"


def bound_agent(agent, sim):
    """Writes agent.json with a binding the simulator knows and starts the agent."""
    b = write_binding(agent, sim)
    quit_file = agent.tmp / "quit.now"
    env = dict(SCALE, ORVID_TEST_QUIT_FILE=agent.host_path(quit_file),
               ORVID_TEST_BROWSER_LOG=agent.host_path(agent.tmp / "browser.log"))
    return b, agent.start(env=env)


def beats(sim, n, timeout=40.0):
    return wait_until(lambda: len(sim.requests(HB)) >= n and sim.requests(HB), timeout, f"{n} heartbeats")


def ws_open(sim, device_id):
    return wait_until(lambda: [c for c in sim.ws_clients() if c["device_id"] == device_id and not c["closed"]],
                      40, "agent WebSocket")


def test_bound_agent_heartbeats_with_inventory_and_acks_probes(agent, sim):
    b, p = bound_agent(agent, sim)
    first, second = beats(sim, 2)[:2]
    assert first["headers"].get("X-Device-Token") == b["device_token"]
    body = first["json"]
    assert body["device_id"] == b["device_id"]
    assert body["os_name"] == "windows"
    assert body["agent_version"] and body["hostname"]
    assert body["rustdesk_id"] == "" and body["rustdesk_status"] == "not_installed"
    assert body["clear_rd"] is False and body["probe_ack"] == ""
    inv = body["inventory"]
    # The first beat carries the machine inventory and the heavy keys.
    assert HEAVY <= set(inv), sorted(inv)
    assert {"os", "arch", "collected_at"} <= set(inv), sorted(inv)
    assert isinstance(inv["agent_elevated"], bool)
    assert "session_id" in inv["log_summary"] and "updated_at" in inv["prep"]
    # Later beats carry the heavy keys alone.
    assert set(second["json"]["inventory"]) == HEAVY
    assert b["device_token"] not in agent.read_log("detail.log")

    # A probe on the WebSocket is acknowledged with the next beat, once.
    ws_open(sim, b["device_id"])
    agent.wait_for_log("agent WS notify → pull jobs", timeout=30)
    assert sim.ws_send({"type": "probe", "probe_id": "probe-7"}) == 1
    n = len(sim.requests(HB))
    acked = wait_until(lambda: [r for r in sim.requests(HB)[n:] if r["json"]["probe_ack"] == "probe-7"], 30,
                       "probe_ack")
    after = beats(sim, len(sim.requests(HB)) + 1)
    assert after[-1]["json"]["probe_ack"] == "", "an acknowledged probe is not sent again"
    # The probe's own immediate beat and a tick that overlaps it may both carry
    # the ack before either is answered; no third sender exists.
    assert 1 <= len(acked) <= 2, acked
    quit_agent(agent, p)


def test_unauthorized_heartbeat_clears_binding_and_pairs(agent, sim):
    b, p = bound_agent(agent, sim)
    beats(sim, 1)
    agent.wait_for_log(f"login ok device={b['device_id']}", timeout=30)
    sim.script(HB, status=401, json={"error": "unauthorized"}, repeat=0)
    wait_until(lambda: sim.requests("/api/agent/pairing/start"), 40, "a new pairing")
    log = agent.wait_for_log("heartbeat: heartbeat 401", timeout=10)
    assert "device revoked" in log
    cfg = read_config(agent)
    assert not cfg.get("device_id") and not cfg.get("device_token")
    # The loop of the revoked binding has ended: no further beats.
    n = len(sim.requests(HB))
    time.sleep(4)
    assert len(sim.requests(HB)) == n
    assert p.poll() is None
    quit_agent(agent, p)


def test_a_proxys_403_page_on_one_beat_keeps_the_binding(agent, sim):
    b, p = bound_agent(agent, sim)
    beats(sim, 1)
    agent.wait_for_log(f"login ok device={b['device_id']}", timeout=30)
    page = "<html><head><title>403 Forbidden</title></head><body>Access denied by policy</body></html>"
    sim.script(HB, status=403, body=page, headers={"Content-Type": "text/html"})
    n = len(sim.requests(HB))
    agent.wait_for_log("heartbeat: heartbeat 403: <html>", timeout=30)
    # The beat after the page goes through with the same binding.
    after = beats(sim, n + 2)
    assert after[-1]["headers"].get("X-Device-Token") == b["device_token"]
    log = agent.read_log()
    assert "device revoked" not in log
    assert not sim.requests("/api/agent/pairing/start")
    cfg = read_config(agent)
    assert cfg["device_id"] == b["device_id"] and cfg.get("device_token")
    assert p.poll() is None
    quit_agent(agent, p)


def test_hostile_answers_leave_the_agent_running(agent, sim):
    b, p = bound_agent(agent, sim)
    beats(sim, 1)
    ws_open(sim, b["device_id"])
    hostile = [
        {"json": {"status": "ok", "jobs": "nope"}},
        {"json": {"status": "ok", "jobs": [5, "x"]}},
        {"json": {"status": "ok", "jobs": [{"id": 5, "job_type": ["x"]}]}},
        {"json": {"status": "ok", "wallet": {"balance_bun": 5, "billing_active": "yes", "balance_minutes": "lots",
                                             "org_name": {"x": 1}}, "agent_latest": ""}},
        {"json": {"status": "ok", "wallet": "rich"}},
        {"json": {"status": "ok", "agent_latest": 7, "rollout_window_sec": "soon"}},
        {"json": ["not", "an", "object"]},
        {"body": "<html>not json</html>"},
        {"size": 24 << 20},
        {"status": 500, "size": 4 << 20},
    ]
    sim.script(HB, **hostile[0])
    for h in hostile[1:]:
        sim.script(HB, **h)
    for raw in ["not json", "", '{"type": 5}', '{"no": "type"}', '["chat"]', '{"type":"probe","probe_id":7}',
                '{"type":"job_cancel","job_id":{"x":1}}', "x" * 200000]:
        sim.ws_send(raw=raw)
    sim.ws_send(raw='{"type":"jobs"}', binary=True)
    sim.script("/api/agent/jobs", json={"jobs": {"id": "j"}})
    n = len(sim.requests(HB))
    # Every scripted answer is used up, and the beats after them succeed.
    wait_until(lambda: len(sim.requests(HB)) >= n + len(hostile) + 2, 90, "beats after the hostile answers")
    log = agent.read_log()
    assert "heartbeat: heartbeat: invalid answer" in log
    assert "agent WS notify → pull jobs" in log
    assert p.poll() is None
    cfg = read_config(agent)
    assert cfg["device_id"] == b["device_id"] and cfg.get("device_token")
    assert cfg["api_url"] == sim.url
    quit_agent(agent, p)
