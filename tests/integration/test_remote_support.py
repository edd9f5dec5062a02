"""Remote-support setup against the simulator and the fake remote-desktop
program: the rustdesk.install job on a client with no copy brings the copy to
"ready" from the carried setup, and its report and the next heartbeat carry
the status map, the seven-step checklist and the security map; with the
carried setup left out, a download signed by the pinned publisher is used and
an unsigned one is refused without running."""

import json
import os
from pathlib import Path

import pytest
from scenario import quit_agent, wait_until

ROOT = Path(__file__).resolve().parents[2]
WIN_FAKES = Path(os.environ.get("ORVID_WIN_FAKES", ROOT / "build" / "win" / "tests" / "fakes"))
HB = "/api/agent/heartbeat"
STATUS_KEYS = {"installed", "path", "id", "status", "host", "version", "service", "service_ok", "ready",
               "outbound_ok", "needs_upgrade", "message"}
STEPS = ["agent_online", "rd_bundle", "rd_server", "rd_id", "rd_password", "rd_security", "ready"]


def start_bound(agent, sim, extra_env=None):
    b = sim.add_binding()
    agent.orvid_dir.mkdir(parents=True, exist_ok=True)
    cfg = {"api_url": sim.url, "device_id": b["device_id"], "device_token": b["device_token"]}
    (agent.orvid_dir / "agent.json").write_text(json.dumps(cfg), "utf-8")
    env = {"ORVID_TEST_TIME_SCALE": "0.1",
           "ORVID_TEST_QUIT_FILE": agent.host_path(agent.tmp / "quit.now"),
           "ORVID_TEST_BROWSER_LOG": agent.host_path(agent.tmp / "browser.log"),
           "ORVID_FAKE_RD_JOURNAL": agent.host_path(agent.tmp / "rd-journal.jsonl"),
           "ORVID_FAKE_RD_CONTROL": agent.host_path(agent.tmp / "rd-control.json")}
    (agent.tmp / "rd-control.json").write_text("{}")
    env.update(extra_env or {})
    return b, agent.start(env=env)


def final_report(sim, job_id, timeout=150.0):
    def done():
        ups = [u for u in sim.state()["job_updates"] if u["job_id"] == job_id and u["status"] != "running"]
        return ups[-1] if ups else None
    return wait_until(done, timeout, f"final report of {job_id}")


def journal(agent, role):
    p = agent.tmp / "rd-journal.jsonl"
    if not p.exists():
        return []
    out = []
    for line in p.read_text("utf-8", "replace").splitlines():
        try:
            j = json.loads(line)
        except ValueError:
            continue
        if j.get("role") == role:
            out.append(j)
    return out


def test_install_job_brings_a_missing_copy_to_ready(agent, sim):
    b, p = start_bound(agent, sim)
    did = b["device_id"]
    wait_until(lambda: sim.requests(HB), 40, "first heartbeat")
    job = sim.add_job(did, "rustdesk.install")
    rep = final_report(sim, job["id"])
    res = rep["result"]
    assert rep["status"] == "done", (rep, agent.read_log()[-3000:])
    assert STATUS_KEYS <= set(res)
    assert res["status"] == "ready" and res["ready"] is True and res["installed"] is True
    assert res["id"].startswith("ov")
    assert [s["id"] for s in res["prep"]["steps"]] == STEPS
    assert all(s["status"] == "done" for s in res["prep"]["steps"]), res["prep"]
    sec = res["rd_security"]
    assert len(sec) == 18
    assert sec["approve_mode"] == "click" and sec["access_mode"] == "full"
    assert sec["permanent_configured"] is True and sec["permanent_known"] is True
    assert sec["password_len"] == 16 and sec["password_fp"] not in ("", "empty")

    # The copy: extracted from the carried setup, our server and click-Accept
    # in its files, the permanent password in RustDesk.toml, the platform's ID.
    cfg_dir = agent.local / "Orvid" / "rustdesk" / "AppData" / "Roaming" / "RustDesk" / "config"
    rd2 = (cfg_dir / "RustDesk2.toml").read_text("utf-8")
    assert "approve-mode = 'click'" in rd2 and "access-mode = 'full'" in rd2
    rd1 = (cfg_dir / "RustDesk.toml").read_text("utf-8")
    assert "password = '" in rd1 and "salt" not in rd1
    servers = journal(agent, "server")
    assert servers and servers[-1]["id"] == res["id"]
    assert servers[-1]["approve_mode"] == "click"
    assert not [r for r in sim.requests() if r["path"].startswith("/downloads/")], "the carried setup needs no download"

    # The next heartbeat carries the same shape, and the platform learns the password's fingerprint only.
    agent_cfg = json.loads((agent.orvid_dir / "agent.json").read_text("utf-8"))
    assert agent_cfg["rustdesk_id"] == res["id"]
    n = len(sim.requests(HB))
    beat = wait_until(lambda: [r for r in sim.requests(HB)[n:] if "prep" in r["json"]["inventory"]], 40,
                      "heartbeat with prep")[-1]["json"]
    assert beat["rustdesk_status"] == "ready" and beat["rustdesk_id"] == res["id"]
    assert all(s["status"] == "done" for s in beat["inventory"]["prep"]["steps"])
    assert beat["inventory"]["rd_security"]["password_fp"] == sec["password_fp"]
    assert "EnsurePipelineInbound (client)" in agent.read_log()

    quit_agent(agent, p)


@pytest.mark.parametrize("variant", ["signed", "unsigned"])
def test_downloaded_setup_runs_only_when_signed(win_agent, sim, variant):
    agent = win_agent
    fake = WIN_FAKES / "rustdesk" / ("fake_rustdesk_signed.exe" if variant == "signed" else "fake_rustdesk.exe")
    assert fake.exists(), fake
    sim.call("POST", "/_sim/files", {"path": "/downloads/rustdesk-windows.exe", "file": str(fake)})
    b, p = start_bound(agent, sim, {"ORVID_TEST_RD_PAYLOAD": "off"})
    wait_until(lambda: sim.requests(HB), 40, "first heartbeat")
    job = sim.add_job(b["device_id"], "rustdesk.install")
    rep = final_report(sim, job["id"])
    log = agent.read_log()
    assert sim.call("GET", "/_sim/files")["fetched"], "the setup was downloaded"
    if variant == "signed":
        assert rep["status"] == "done", (rep, log[-3000:])
        assert rep["result"]["status"] == "ready"
        assert journal(agent, "setup"), "the verified setup ran"
    else:
        assert rep["status"] == "failed"
        assert "Orvid RD download refused: code signature of" in log
        assert not journal(agent, "setup") and not journal(agent, "server"), "nothing unverified ran"
        setup = agent.local / "Orvid" / "rustdesk" / "rustdesk-setup.exe"
        assert not setup.exists()
    quit_agent(agent, p)
