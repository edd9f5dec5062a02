"""The agent core under load and faults: a heartbeat answer with a job of the
wrong shape, an answer with thousands of jobs run through the bounded
workers, and a WebSocket server that accepts and never answers."""

import json
import os
import re
import time
from pathlib import Path

import pytest

from scenario import quit_agent, wait_until, write_binding

SCALE = {"ORVID_TEST_TIME_SCALE": "0.1"}
HB = "/api/agent/heartbeat"


def bound_agent(agent, sim):
    b = write_binding(agent, sim)
    env = dict(SCALE, ORVID_TEST_QUIT_FILE=agent.host_path(agent.tmp / "quit.now"))
    return b, agent.start(env=env)


def finals(sim, prefix=""):
    return [u for u in sim.state()["job_updates"] if u["status"] != "running" and u["job_id"].startswith(prefix)]


def agent_process(agent, p):
    """The pid running the agent: the child natively; under Wine the process
    of this sandbox's prefix whose command line names the executable."""
    if agent.kind != "win":
        return p.pid
    prefix = str(agent.prefix)
    for d in Path("/proc").iterdir():
        if not d.name.isdigit():
            continue
        try:
            cmd = (d / "cmdline").read_bytes().replace(b"\0", b" ").decode("utf-8", "replace")
            if "orvid-agent.exe" not in cmd or "wineserver" in cmd:
                continue
            env = (d / "environ").read_bytes().split(b"\0")
        except OSError:
            continue
        if f"WINEPREFIX={prefix}".encode() in env:
            return int(d.name)
    return None


def status_of(pid):
    """(threads, VmRSS kB, VmHWM kB) from /proc."""
    out = {}
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        k, _, v = line.partition(":")
        out[k] = v.split()[0] if v.split() else "0"
    return int(out.get("Threads", 0)), int(out.get("VmRSS", 0)), int(out.get("VmHWM", 0))


def test_malformed_job_in_heartbeat_answer_leaves_the_good_one_and_stays_online(agent, sim):
    b = sim.add_binding()
    did = b["device_id"]
    good = sim.add_job(did, "bench.noop", notify=False)
    # The pull lists nothing: only the heartbeat answer can bring the good job.
    sim.script("/api/agent/jobs", json={"jobs": []}, repeat=0)
    sim.script(HB, repeat=1, json={
        "status": "ok", "agent_latest": "0.8.87", "wallet": {"balance_bun": "12"},
        "jobs": [{"id": "bad-1", "job_type": "agent.logs", "payload": "not an object"},
                 {"id": "bad-2", "job_type": "agent.logs", "created_at": 1734000000},
                 {"id": good["id"], "device_id": did, "job_type": "bench.noop", "payload": {}, "status": "queued"}]})
    agent.orvid_dir.mkdir(parents=True, exist_ok=True)
    (agent.orvid_dir / "agent.json").write_text(json.dumps(
        {"api_url": sim.url, "device_id": did, "device_token": b["device_token"]}), "utf-8")
    p = agent.start(env=dict(SCALE, ORVID_TEST_QUIT_FILE=agent.host_path(agent.tmp / "quit.now")))
    wait_until(lambda: finals(sim, good["id"]), 60, "the good job's report")
    wait_until(lambda: len(sim.requests(HB)) >= 2, 60, "a beat after the scripted one")
    log = agent.read_log()
    assert "job skipped type=agent.logs: " in log and "payload is not an object" in log
    assert "(and 1 more entries skipped in this listing)" in log
    assert not re.search(r"\[WARN\] heartbeat: ", log), log
    assert [u["status"] for u in sim.state()["job_updates"] if u["job_id"] == good["id"]] == ["running", "failed"]
    assert p.poll() is None
    quit_agent(agent, p)


@pytest.mark.alone
def test_thousands_of_jobs_run_through_bounded_workers(agent, sim):
    b, p = bound_agent(agent, sim)
    did = b["device_id"]
    wait_until(lambda: len(sim.requests(HB)) >= 1, 60, "first heartbeat")
    pid = wait_until(lambda: agent_process(agent, p), 30, "the agent's process")
    base_threads, base_rss, _ = status_of(pid)
    n = 2000
    sim.add_job(did, "bench.noop", id="load", count=n)
    peak_threads, peak_rss = base_threads, base_rss
    deadline = time.time() + 300
    while len({u["job_id"] for u in finals(sim, "load-")}) < n:
        assert time.time() < deadline, f"{len({u['job_id'] for u in finals(sim, 'load-')})} of {n} jobs reported"
        t, rss, _ = status_of(pid)
        peak_threads, peak_rss = max(peak_threads, t), max(peak_rss, rss)
        time.sleep(0.5)
    # Each ran once; a listing older than a job's report is answered from the
    # cache with the same outcome.
    ups = [u for u in sim.state()["job_updates"] if u["job_id"].startswith("load-")]
    running = [u["job_id"] for u in ups if u["status"] == "running"]
    assert len(running) == len(set(running)) == n
    outcome = {}
    for u in ups:
        if u["status"] != "running":
            assert outcome.setdefault(u["job_id"], (u["status"], u.get("error_text"))) == (u["status"], u.get("error_text"))
    print(f"\n{agent.kind}: {n} jobs, threads {base_threads} -> peak {peak_threads}, "
          f"RSS {base_rss // 1024} -> peak {peak_rss // 1024} MiB")
    # A handful of workers, not a thread per job (Wine adds its own few).
    assert peak_threads - base_threads <= 12, (base_threads, peak_threads)
    assert "not admitted" in agent.read_log()
    assert p.poll() is None
    quit_agent(agent, p)


def test_silent_websocket_server_is_redialled_with_a_growing_backoff(agent, sim):
    # Accepts every dial and never answers the upgrade.
    sim.script("/ws/agent", delay=60, repeat=0)
    b, p = bound_agent(agent, sim)
    waits = lambda: re.findall(r"agent WS: [^\n]* \(retry ([0-9a-z.]+)\)", agent.read_log())  # noqa: E731
    got = wait_until(lambda: len(waits()) >= 4 and waits(), 120, "four redials")
    assert got[:4] == ["2s", "4s", "8s", "16s"], got
    assert p.poll() is None
    quit_agent(agent, p)
