"""Remote-support setup against the simulator and the fake remote-desktop
program: the rustdesk.install job on a client with no copy brings the copy to
"ready" from the carried setup, and its report and the next heartbeat carry
the status map, the seven-step checklist and the security map; with the
carried setup left out, a download signed by the pinned publisher is used and
an unsigned one is refused without running. The copy runs with its profile
inside the private root, a server that dies at once is backed off, the ghost
ID the copy takes when the platform's ID is held for another machine is
refused, the copy's Accept prompt is raised while a
browser tab with the same words is not, and an engineer's computer runs the
outbound pipeline."""

import json
import os
import subprocess
import time
from pathlib import Path

import pytest
from scenario import quit_agent, rd_journal, wait_until, write_binding

ROOT = Path(__file__).resolve().parents[2]
WIN_FAKES = Path(os.environ.get("ORVID_WIN_FAKES", ROOT / "build" / "win" / "tests" / "fakes"))
HB = "/api/agent/heartbeat"
STATUS_KEYS = {"installed", "path", "id", "status", "host", "version", "service", "service_ok", "ready",
               "outbound_ok", "needs_upgrade", "message"}
STEPS = ["agent_online", "rd_bundle", "rd_server", "rd_id", "rd_password", "rd_security", "ready"]


def start_bound(agent, sim, extra_env=None, control=None, user_type="client"):
    b = write_binding(agent, sim, user_type=user_type)
    env = {"ORVID_TEST_TIME_SCALE": "0.1",
           "ORVID_TEST_QUIT_FILE": agent.host_path(agent.tmp / "quit.now"),
           "ORVID_TEST_BROWSER_LOG": agent.host_path(agent.tmp / "browser.log"),
           "ORVID_FAKE_RD_JOURNAL": agent.host_path(agent.tmp / "rd-journal.jsonl"),
           "ORVID_FAKE_RD_CONTROL": agent.host_path(agent.tmp / "rd-control.json")}
    set_control(agent, control or {})
    env.update(extra_env or {})
    return b, agent.start(env=env)


def set_control(agent, switches):
    (agent.tmp / "rd-control.json").write_text(json.dumps(switches))


def first_beat_and_readiness(agent, sim):
    """The first heartbeat, and the readiness run a bound start makes by itself
    (a job's setup meanwhile would find the one setup slot taken)."""
    wait_until(lambda: sim.requests(HB), 40, "first heartbeat")
    wait_until(lambda: "ensureReadyOnce done" in agent.read_log() or "ensureReadyOnce exit" in agent.read_log(),
               120, "the readiness run")
    # The upkeep may have started a setup of its own meanwhile: let it end.
    def upkeep_idle():
        log = agent.read_log()
        return "auto EnsurePipeline" not in log or "EnsurePipeline ok" in log or "EnsurePipeline: " in log
    wait_until(upkeep_idle, 90, "the upkeep's setup")


def final_report(sim, job_id, timeout=150.0):
    def done():
        ups = [u for u in sim.state()["job_updates"] if u["job_id"] == job_id and u["status"] != "running"]
        return ups[-1] if ups else None
    return wait_until(done, timeout, f"final report of {job_id}")


def journal(agent, role):
    return rd_journal(agent, role)


def test_install_job_brings_a_missing_copy_to_ready(agent, sim):
    b, p = start_bound(agent, sim)
    did = b["device_id"]
    first_beat_and_readiness(agent, sim)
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
    # Held as written or in the copy's own sealed form; the salt each --get-id makes is the copy's.
    assert "password = '" in rd1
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

    # Later the rendezvous server holds the ID for another machine: the copy
    # takes a ghost at a registration long after every read of the setup. The
    # first heartbeat whose tick begins after that says so, also where the
    # line of a --get-id started through cmd comes only after cmd has gone.
    set_control(agent, {"uuid_mismatch": res["id"], "get_id_late": True})
    late = wait_until(lambda: [e for e in journal(agent, "event") if e.get("event") == "uuid_mismatch"], 30,
                      "the copy's late ghost")[-1]
    n = len(sim.requests(HB))
    beat = wait_until(lambda: sim.requests(HB)[n + 1:], 40, "a whole heartbeat after the ghost")[0]["json"]
    steps = {s["id"]: s for s in beat["inventory"]["prep"]["steps"]}
    assert steps["rd_id"]["status"] == "failed", steps
    assert steps["rd_id"]["error"].startswith(f"Orvid RD отвечает под чужим ID {late['id']} вместо {res['id']}"), steps
    assert beat["rustdesk_status"] == "installed" and beat["rustdesk_id"] == "", beat

    quit_agent(agent, p)


@pytest.mark.parametrize("variant", ["signed", "unsigned"])
def test_downloaded_setup_runs_only_when_signed(win_agent, sim, variant):
    agent = win_agent
    fake = WIN_FAKES / "rustdesk" / ("fake_rustdesk_signed.exe" if variant == "signed" else "fake_rustdesk.exe")
    assert fake.exists(), fake
    sim.call("POST", "/_sim/files", {"path": "/downloads/rustdesk-windows.exe", "file": str(fake)})
    b, p = start_bound(agent, sim, {"ORVID_TEST_RD_PAYLOAD": "off"})
    first_beat_and_readiness(agent, sim)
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


def scalars(v):
    if isinstance(v, dict):
        for x in v.values():
            yield from scalars(x)
    elif isinstance(v, list):
        for x in v:
            yield from scalars(x)
    else:
        yield v


def copy_root(agent):
    return agent.local / "Orvid" / "rustdesk"


def profile_is_redirected(agent, env):
    """The six profile variables of a start, all inside the private root."""
    root = env["USERPROFILE"]
    sep = "\\" if agent.kind == "win" else "/"
    if agent.kind == "win":
        assert root.lower().endswith("\\appdata\\local\\orvid\\rustdesk"), env
        assert env["HOMEDRIVE"] + env["HOMEPATH"] == root, env
    else:
        assert root == str(copy_root(agent)), env
        assert env["HOMEDRIVE"] == "" and env["HOMEPATH"] == "", env
    assert env["HOME"] == root, env
    assert env["APPDATA"] == sep.join([root, "AppData", "Roaming"]), env
    assert env["LOCALAPPDATA"] == sep.join([root, "AppData", "Local"]), env


def test_copy_starts_redirected_backs_off_a_failing_server_and_refuses_a_ghost_id(agent, sim):
    # The agent's own upkeep stays paused: it would start the server at moments
    # of its own, and this scenario orders every start.
    pause = agent.tmp / "upkeep.pause"
    pause.write_text("")
    b, p = start_bound(agent, sim, {"ORVID_TEST_RD_UPKEEP_PAUSE": agent.host_path(pause)},
                       control={"server_exit_after_ms": 300})
    did = b["device_id"]
    first_beat_and_readiness(agent, sim)

    # A server that dies at once: tried twice, then left alone for the back-off
    # while the rest of the pass asks for it again.
    rep = final_report(sim, sim.add_job(did, "rustdesk.install")["id"])
    log = agent.read_log()
    assert rep["status"] == "failed", rep
    assert "Orvid RD --server exited early" in log, log[-3000:]
    assert "Orvid RD --server backoff after recent fail (avoid crash storm)" in log
    failed = journal(agent, "server")
    assert len(failed) >= 2, failed
    starts = sorted(j["time"] for j in failed)
    # Never a third start within the back-off of two failed ones.
    assert all(starts[i + 2] - starts[i] >= 9.5 for i in range(len(starts) - 2)), starts

    setup = journal(agent, "setup")
    assert setup, "the carried setup ran"
    for start in setup + journal(agent, "server"):
        profile_is_redirected(agent, start["env"])

    # The next pass starts the server again only once the back-off is over.
    # The rendezvous server holds the platform's ID for another machine: the
    # copy takes a random ten-digit ID of its own, which is refused, said in
    # the report and never reaches the platform as an ID.
    set_control(agent, {"uuid_mismatch": True})
    time.sleep(max(0.0, starts[-1] + 10.5 - time.time()))
    rep = final_report(sim, sim.add_job(did, "rustdesk.install")["id"])
    log = agent.read_log()
    ghosts = [j for j in journal(agent, "server")[2:] if j.get("uuid_mismatch")]
    assert ghosts, log[-3000:]
    ghost = ghosts[-1]["id"]
    assert ghost.isdigit() and 1000000000 <= int(ghost) <= 1999999999, ghost
    assert f"seedPlatformRDID REJECTED get-id={ghost}" in log, log[-3000:]
    assert rep["status"] == "failed" and f"custom id rejected by RD: live={ghost}" in rep["error_text"], rep
    assert rep["result"]["id"] != ghost and rep["result"]["status"] != "ready", rep
    # The checklist says it, in the user's words, on the ID's line and the last one.
    steps = {s["id"]: s for s in rep["result"]["prep"]["steps"]}
    for step in ("rd_id", "ready"):
        assert steps[step]["status"] == "failed", steps
        error = steps[step].get("error", "")
        assert error.startswith(f"Orvid RD отвечает под чужим ID {ghost} вместо ov"), steps
    # The heartbeat says so too: a copy without an ID of ours, and no ID to hand out.
    n = len(sim.requests(HB))
    beat = wait_until(lambda: sim.requests(HB)[n:], 40, "a heartbeat after the ghost")[-1]["json"]
    assert beat.get("rustdesk_status") == "installed" and beat.get("rustdesk_id") == "", beat
    sent = list(scalars([r.get("json") for r in sim.requests()] + sim.state()["job_updates"]))
    assert sent and ghost not in sent
    assert json.loads((agent.orvid_dir / "agent.json").read_text("utf-8")).get("rustdesk_id", "") != ghost
    quit_agent(agent, p)


def start_window(agent, title):
    """A window of another program (a browser tab, say) in the agent's prefix."""
    fake = WIN_FAKES / "rustdesk" / "fake_rustdesk.exe"
    env = agent.env({"ORVID_FAKE_RD_JOURNAL": agent.host_path(agent.tmp / "rd-journal.jsonl"),
                     "ORVID_FAKE_RD_CONTROL": agent.host_path(agent.tmp / "rd-control.json")})
    return subprocess.Popen(["wine", str(fake), "--fake-window", title], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


@pytest.mark.skipif(not os.environ.get("DISPLAY"), reason="needs a display (Xvfb): without one Wine makes no windows")
def test_the_copys_prompt_is_raised_and_a_session_is_not_stopped(win_agent, sim):
    agent = win_agent
    b, p = start_bound(agent, sim)
    did = b["device_id"]
    first_beat_and_readiness(agent, sim)
    rep = final_report(sim, sim.add_job(did, "rustdesk.install")["id"])
    assert rep["status"] == "done" and rep["result"]["status"] == "ready", (rep, agent.read_log()[-3000:])

    # The copy's Accept prompt is brought to the front; a browser tab with the
    # same words is another program's window and is left alone.
    prompt = "123456789 - RustDesk"
    tab = "RustDesk — как подключиться: нажмите Принять"
    browser = start_window(agent, tab)
    try:
        wait_until(lambda: journal(agent, "window"), 20, "the browser window")
        set_control(agent, {"prompt": True})
        wait_until(lambda: f'nudge Accept dialog foreground: "{prompt}"' in agent.read_log(), 20, "prompt raised")
        # More ticks of the watcher, and past the moment a raise by the agent
        # used to be taken back (8 s).
        time.sleep(9.0)
        assert tab not in agent.read_log()
        events = journal(agent, "event")
        # The browser tab was never put on top, and the prompt kept its own topmost state.
        assert not [e for e in events if e["event"] in ("topmost", "topmost_lost")], events
    finally:
        browser.kill()

    # An engineer's session is up: a missing password and a changed approve
    # mode are found, but the copy is not stopped for them.
    set_control(agent, {"prompt": True, "accept": True})
    server = journal(agent, "server")[-1]
    cfg_dir = copy_root(agent) / "AppData" / "Roaming" / "RustDesk" / "config"
    rd1 = cfg_dir / "RustDesk.toml"
    rd1.write_text("".join(l for l in rd1.read_text("utf-8").splitlines(True) if not l.startswith("password")))
    rd2 = cfg_dir / "RustDesk2.toml"
    rd2.write_text(rd2.read_text("utf-8").replace("approve-mode = 'click'", "approve-mode = 'password'"))
    shown = wait_until(lambda: [e for e in journal(agent, "event") if e["event"] == "session"], 10, "session window")
    assert shown[0]["shown"] is True
    rep = final_report(sim, sim.add_job(did, "rustdesk.install")["id"])
    log = agent.read_log()
    assert "SyncPermanentPassword deferred: inbound Accept/session active" in log, log[-3000:]
    assert journal(agent, "server")[-1]["pid"] == server["pid"], "the server was restarted"
    quit_agent(agent, p)




def test_outbound_pipeline_on_an_engineers_computer(agent, sim):
    b, p = start_bound(agent, sim, user_type="admin")
    first_beat_and_readiness(agent, sim)
    rep = final_report(sim, sim.add_job(b["device_id"], "rustdesk.install")["id"])
    log = agent.read_log()
    assert rep["status"] == "done", (rep, log[-3000:])
    res = rep["result"]
    assert "EnsurePipelineOutbound (admin)" in log
    assert res["status"] == "outbound_ok" and res["outbound_ok"] is True, res
    assert res["installed"] is True
    rd2 = (copy_root(agent) / "AppData" / "Roaming" / "RustDesk" / "config" / "RustDesk2.toml").read_text("utf-8")
    assert "custom-rendezvous-server = '127.0.0.1'" in rd2 or "custom-rendezvous-server = 'localhost'" in rd2, rd2
    # The engineer's readiness run set the display preset, and the setup kept it.
    assert "image-quality = 'balanced'" in rd2 and "enable-hwcodec = 'Y'" in rd2, rd2
    assert not sim.requests("/api/agent/allocate-rd-id"), "an engineer's copy takes no client ID"
    quit_agent(agent, p)
