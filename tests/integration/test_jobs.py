"""Platform jobs against the simulator: a job from a heartbeat answer and one
pushed over the WebSocket run once with "running" then their final report, a
redelivery is answered from the cache, a cancelled job never runs, agent.quit
ends the agent, agent.logs carries the logs, and malformed jobs are survived."""

import json
import time

import pytest
from scenario import quit_agent, wait_exit, wait_until, write_binding


def bind(agent, sim):
    b = write_binding(agent, sim)
    return b


def start(agent):
    quit_file = agent.tmp / "quit.now"
    env = {"ORVID_TEST_QUIT_FILE": agent.host_path(quit_file),
           "ORVID_TEST_BROWSER_LOG": agent.host_path(agent.tmp / "browser.log")}
    return agent.start(env=env)


def updates(sim, job_id):
    return [u for u in sim.state()["job_updates"] if u["job_id"] == job_id]


def statuses(sim, job_id):
    return [u["status"] for u in updates(sim, job_id)]


def wait_final(sim, job_id, n=1, timeout=60.0):
    return wait_until(lambda: len([s for s in statuses(sim, job_id) if s != "running"]) >= n and updates(sim, job_id),
                      timeout, f"{n} final report(s) of {job_id}")


def wait_ws(sim, device_id, timeout=60.0):
    wait_until(lambda: [c for c in sim.ws_clients() if c.get("device_id") == device_id], timeout, "agent WebSocket")


def requeue(sim, job_id, notify=True):
    sim.call("POST", "/_sim/jobs/requeue", {"job_id": job_id, "notify": notify})


def test_jobs_run_once_and_redelivery_is_answered_from_cache(agent, sim):
    b = bind(agent, sim)
    did = b["device_id"]
    # Queued before the start: the first heartbeat answer lists it (and the
    # WebSocket hello's pull too); it still runs once.
    hb_job = sim.add_job(did, "resource.status", notify=False)
    p = start(agent)
    wait_final(sim, hb_job["id"])
    assert statuses(sim, hb_job["id"]) == ["running", "done"]
    assert [r["id"] for r in updates(sim, hb_job["id"])[-1]["result"]["resources"]] == ["eschf", "fszn", "mns"]

    wait_ws(sim, did)
    ws_job = sim.add_job(did, "rd.force_disconnect", {"reason": "other"})
    wait_final(sim, ws_job["id"])
    assert statuses(sim, ws_job["id"]) == ["running", "done"]
    assert updates(sim, ws_job["id"])[-1]["result"] == {"disconnected": True, "reason": "balance_limit"}

    # Listed again within 24 h: the cached report goes out, nothing runs.
    requeue(sim, ws_job["id"])
    wait_final(sim, ws_job["id"], 2)
    time.sleep(1.0)
    assert statuses(sim, ws_job["id"]) == ["running", "done", "done"]
    log = agent.read_log()
    assert f"job redelivered type=rd.force_disconnect id={ws_job['id']}" in log
    assert log.count(f"job start type=rd.force_disconnect id={ws_job['id']}") == 1
    assert p.poll() is None
    quit_agent(agent, p)


def test_cancelled_job_never_runs(agent, sim):
    b = bind(agent, sim)
    did = b["device_id"]
    p = start(agent)
    wait_ws(sim, did)
    # The cancellation arrives before the job exists, so that no heartbeat
    # answer can list the job ahead of it.
    assert sim.ws_send({"type": "job_cancel", "job_id": "job-cancel-1"}, device_id=did) >= 1
    time.sleep(0.5)
    job = sim.add_job(did, "resource.status", notify=False, id="job-cancel-1")
    sim.ws_send({"type": "jobs"}, device_id=did)
    final = wait_final(sim, job["id"])
    # A heartbeat answer may list the job as well as the pull does; each
    # listing is answered with the cancellation, and none runs it.
    seen = statuses(sim, job["id"])
    assert set(seen) == {"failed"}, seen
    assert final[-1]["result"] == {"cancelled": True}
    assert final[-1]["error_text"] == "cancelled"
    # Listed again: answered with the cancellation, still not run.
    requeue(sim, job["id"])
    wait_final(sim, job["id"], len(seen) + 1)
    assert set(statuses(sim, job["id"])) == {"failed"}
    assert f"job start type=resource.status id={job['id']}" not in agent.read_log()
    quit_agent(agent, p)


def test_agent_logs_returns_session_log_and_event_log_snapshot(agent, sim):
    b = bind(agent, sim)
    did = b["device_id"]
    p = start(agent)
    wait_ws(sim, did)
    job = sim.add_job(did, "agent.logs", {"mode": "all"})
    res = wait_final(sim, job["id"])[-1]
    assert res["status"] == "done"
    r = res["result"]
    assert r["mode"] == "all"
    assert "===== agent session =====" in r["text"]
    assert "===== windows system =====" in r["text"]
    assert "=== System Error/Critical last 7d ===" in r["text"]
    assert r["sys_mode"] == "system" and r["sys_lookback_days"] == 7
    assert r["session_id"] and r["log_path"].endswith("session.log")
    assert r["lines"][-1] == ""
    # An empty payload reads the session log.
    job2 = sim.add_job(did, "agent.logs")
    r2 = wait_final(sim, job2["id"])[-1]["result"]
    assert r2["mode"] == "session" and r2["requested"] == 500
    assert f"job start type=agent.logs id={job['id']}" in r2["text"]
    # A log holding invalid UTF-8 and a split character still gets its report out.
    res_dir = agent.log_dir / "resources"
    res_dir.mkdir(parents=True, exist_ok=True)
    (res_dir / "mns.log").write_bytes(b"ok line\n\xff\xfe bad \xe2\x82")
    job3 = sim.add_job(did, "agent.logs", {"mode": "resource"})
    r3 = wait_final(sim, job3["id"])[-1]
    assert r3["status"] == "done"
    assert r3["result"]["resource"] == "mns" and r3["result"]["text"].startswith("ok line\n")
    quit_agent(agent, p)


def test_malformed_jobs_leave_agent_running(agent, sim):
    b = bind(agent, sim)
    did = b["device_id"]
    p = start(agent)
    wait_ws(sim, did)
    bad_list = {"jobs": [{"id": 5, "job_type": [], "payload": "x"},
                         {"id": "bad-2", "job_type": 7},
                         {"id": "bad-3", "job_type": "agent.logs", "payload": {"mode": 1, "lines": "x", "resource": {}}},
                         "not a job", None]}
    sim.script("/api/agent/jobs", status=200, json=bad_list, repeat=2)
    sim.ws_send({"type": "jobs"}, device_id=did)
    sim.ws_send({"type": "job_cancel", "job_id": 12}, device_id=did)
    sim.ws_send(raw='{"type":"jobs"', device_id=did)
    # Payload fields of wrong types on real jobs.
    j1 = sim.add_job(did, "resource.configure", {"resource_id": 7, "mode": []})
    j2 = sim.add_job(did, "agent.logs", {"mode": 3, "lines": "many", "resource": [1]})
    assert wait_final(sim, j1["id"])[-1]["error_text"] == "resource_id required"
    assert wait_final(sim, j2["id"])[-1]["result"]["mode"] == "session"
    assert p.poll() is None
    quit_agent(agent, p)


def test_agent_quit_ends_process_with_marker(agent, sim):
    b = bind(agent, sim)
    did = b["device_id"]
    p = start(agent)
    wait_ws(sim, did)
    job = sim.add_job(did, "agent.quit")
    assert wait_exit(p, 60) == 0
    assert statuses(sim, job["id"]) == ["running", "done"]
    res = updates(sim, job["id"])[-1]["result"]
    assert res["message"] == "quitting" and res["killed_siblings"] == 0
    assert (agent.orvid_dir / "agent.user-quit").exists()
