"""Self-update against the simulator: a release that must not run is refused
with a clear reason in the agent.update job's failed report, the running agent
keeps running, and no download is left in the temporary folder."""

import json
import os

from scenario import quit_agent, wait_until


def bind(agent, sim):
    b = sim.add_binding()
    agent.orvid_dir.mkdir(parents=True, exist_ok=True)
    cfg = {"api_url": sim.url, "device_id": b["device_id"], "device_token": b["device_token"]}
    (agent.orvid_dir / "agent.json").write_text(json.dumps(cfg), "utf-8")
    return b


def temp_dir(agent):
    if agent.kind == "win":
        return agent.user_dir / "AppData" / "Local" / "Temp"
    return agent.tmp / "temp"


def final_report(sim, job_id, timeout=90.0):
    def done():
        ups = [u for u in sim.state()["job_updates"] if u["job_id"] == job_id and u["status"] != "running"]
        return ups[-1] if ups else None
    return wait_until(done, timeout, f"final report of {job_id}")


def test_refused_releases_leave_the_agent_running(agent, sim, tmp_path):
    release = tmp_path / "release.exe"
    release.write_bytes(b"MZ" + os.urandom(3_000_000))
    both = ("/downloads/orvid-agent.exe", "/api/public/agent-download")
    b = bind(agent, sim)
    sim.call("POST", "/_sim/update", {"binary_path": str(release), "version": "99.0.0"})
    quit_file = agent.tmp / "quit.now"
    proc = agent.start(env={"ORVID_TEST_QUIT_FILE": agent.host_path(quit_file)})
    wait_until(lambda: sim.requests("/api/agent/heartbeat"), 60, "the first heartbeat")

    cases = [
        ("small body", {"size": 999_999}, "download too small (999999 bytes)"),
        ("eight redirects", {"redirects": 8}, "too many redirects"),
        ("truncated", {"truncate": 1_500_000}, ""),
        ("not found", {"status": 404}, "download 404"),
        ("unsigned", {}, "signature"),
    ]
    for name, variant, want in cases:
        sim.call("POST", "/_sim/update", {"variants": {p: variant for p in both}})
        job = sim.add_job(b["device_id"], "agent.update")
        rep = final_report(sim, job["id"])
        assert rep["status"] == "failed", name
        err = rep["result"].get("error", "")
        assert want in err and err, (name, rep)
        assert rep["result"]["update"] is True and rep["result"]["latest"] == "99.0.0", name
        assert "applied" not in rep["result"], name
        left = [p.name for p in temp_dir(agent).glob("orvid-agent-update-*")]
        assert left == [], (name, left)

    log = agent.read_log()
    assert "self-update direct download failed" in log
    # Still the old agent, still talking to the platform.
    n = len(sim.requests("/api/agent/heartbeat"))
    wait_until(lambda: len(sim.requests("/api/agent/heartbeat")) > n, 60, "a heartbeat after the refusals")
    quit_agent(agent, proc)
