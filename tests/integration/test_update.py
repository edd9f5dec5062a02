"""Self-update against the simulator: a release that must not run is refused
with a clear reason in the agent.update job's failed report, the running agent
keeps running, and no download is left in the temporary folder."""

import hashlib
import json
import os
import shutil
import subprocess

from conftest import NATIVE_EXE, ROOT, WIN_EXE
from fakes import install_fakes
from scenario import quit_agent, wait_until, write_binding


def bind(agent, sim):
    b = write_binding(agent, sim)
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


def signed_fixtures(agent, out):
    """The next release signed in every way the verifier must refuse, by the
    signer the agent's own build pins."""
    exe = WIN_EXE if agent.kind == "win" else NATIVE_EXE
    signer = exe.parents[2] / "test-signer"
    subprocess.run([str(ROOT / "scripts" / "test-signer"), "fixtures", str(signer),
                    str(WIN_EXE.parent / "orvid-agent-next.exe"), str(out)], check=True, capture_output=True)
    return out


def test_refused_releases_leave_the_agent_running(agent, sim, tmp_path):
    release = tmp_path / "release.exe"
    release.write_bytes(b"MZ" + os.urandom(3_000_000))
    fx = signed_fixtures(agent, tmp_path / "fx")
    both = ("/downloads/orvid-agent.exe", "/api/public/agent-download")
    b = bind(agent, sim)
    cases = [
        ("small body", {"size": 999_999}, {}, "download too small (999999 bytes)"),
        ("eight redirects", {"redirects": 8}, {}, "too many redirects"),
        ("truncated", {"truncate": 1_500_000}, {}, ""),
        ("not found", {"status": 404}, {}, "download 404"),
        ("unsigned", {}, {}, "signature"),
        # Well signed, but not the file the manifest announces.
        ("wrong digest", {}, {"binary_path": str(fx / "good.exe"), "sha256": "0" * 64}, "sha256 mismatch"),
        ("self-signed impostor", {}, {"binary_path": str(fx / "selfsigned.exe")}, "signature"),
        ("foreign root", {}, {"binary_path": str(fx / "foreign.exe")}, "signature"),
        # Well signed and the announced file, but its own version is not the offered one.
        ("offered under another version", {},
         {"binary_path": str(fx / "good.exe"), "sha256": hashlib.sha256((fx / "good.exe").read_bytes()).hexdigest()},
         "is not the offered version 99.0.0"),
    ]
    # The agent's own check after its start may still be downloading when the
    # first job comes, and the job then reports that check: it meets the first
    # case's answer too.
    sim.call("POST", "/_sim/update", {"binary_path": str(release), "version": "99.0.0",
                                      "variants": {p: cases[0][1] for p in both}})
    quit_file = agent.tmp / "quit.now"
    proc = agent.start(env={"ORVID_TEST_QUIT_FILE": agent.host_path(quit_file)})
    wait_until(lambda: sim.requests("/api/agent/heartbeat"), 60, "the first heartbeat")

    for name, variant, release_of_case, want in cases:
        sim.call("POST", "/_sim/update", {"variants": {p: variant for p in both}, **release_of_case})
        job = sim.add_job(b["device_id"], "agent.update")
        rep = final_report(sim, job["id"])
        assert rep["status"] == "failed", name
        err = rep["result"].get("error", "")
        assert want in err and err, (name, rep)
        assert rep["result"]["update"] is True and rep["result"]["latest"] == "99.0.0", name
        assert "applied" not in rep["result"], name
        left = [p.name for p in temp_dir(agent).glob("orvid-agent-update-*")]
        assert left == [], (name, left)
        assert proc.poll() is None, name

    log = agent.read_log()
    assert "self-update direct download failed" in log
    # Still the old agent, still talking to the platform.
    n = len(sim.requests("/api/agent/heartbeat"))
    wait_until(lambda: len(sim.requests("/api/agent/heartbeat")) > n, 60, "a heartbeat after the refusals")
    quit_agent(agent, proc)


# --- the whole update under Wine, with the signed next release ------------------

NEXT_SIGNED = WIN_EXE.parent / "orvid-agent-next-signed.exe"


def next_version():
    parts = [int(x) for x in (ROOT / "apps" / "agent" / "VERSION").read_text().strip().split(".")[:3]]
    return f"{parts[0]}.{parts[1]}.{parts[2] + 1}"


def device_with_delay(lo, hi, window=3600):
    """A device ID whose rollout delay in the window lies in [lo, hi] s."""
    for i in range(100000):
        d = f"dev-rollout-{i}"
        v = int.from_bytes(hashlib.sha256(d.encode()).digest()[:8], "big") % window
        if lo <= v <= hi:
            return d, v
    raise AssertionError("no such device")


def beats_of(sim, version, after=0):
    out = []
    for r in sim.requests("/api/agent/heartbeat")[after:]:
        try:
            if json.loads(r.get("body") or "{}").get("agent_version") == version:
                out.append(r)
        except ValueError:
            pass
    return out


def test_stable_copy_updates_itself_and_relaunches(win_agent, sim):
    box = win_agent
    install_fakes(box)
    nv = next_version()
    device, delay = device_with_delay(3, 8)
    b = sim.add_binding(device_id=device)
    box.orvid_dir.mkdir(parents=True, exist_ok=True)
    (box.orvid_dir / "agent.json").write_text(json.dumps(
        {"api_url": sim.url, "device_id": b["device_id"], "device_token": b["device_token"]}), "utf-8")
    stable_dir = box.local / "Orvid"
    stable_dir.mkdir(parents=True, exist_ok=True)
    shutil.copyfile(WIN_EXE, stable_dir / "orvid-agent.exe")
    sim.call("POST", "/_sim/update", {"binary_path": str(NEXT_SIGNED), "version": nv, "rollout_window_sec": 0})

    env = {"ORVID_TEST_TIME_SCALE": "0.05"}
    log = box.tmp / "old-agent.txt"
    with open(log, "wb") as f:
        old = subprocess.Popen(["wine", r"C:\users\%s\AppData\Local\Orvid\orvid-agent.exe" % box.user_dir.name,
                                "--autostart"], env=box.env(env), cwd=str(box.tmp), stdin=subprocess.DEVNULL,
                               stdout=f, stderr=subprocess.STDOUT)
    box.procs.append(old)
    queued = box.wait_for_log(f"update queued latest={nv} apply_in=", timeout=60)
    assert f"apply_in={delay}s" in queued
    box.wait_for_log("self-update scheduled relaunch=", timeout=120)
    text = box.read_log()
    # Applied once, by whichever of the readiness run and the queue came first
    # (the readiness run's check does not wait for the rollout delay), and the
    # swap only after the download had been checked.
    assert text.count("self-update apply current=") == 1, text[-3000:]
    assert (text.index("self-update apply current=") < text.index("stage=download pct=80")
            < text.index("stage=replace") < text.index("self-update scheduled relaunch="))
    old.wait(timeout=60)
    wait_until(lambda: beats_of(sim, nv), 90, f"a heartbeat of {nv}")
    assert (stable_dir / "agent.version").read_text().strip() == nv
    assert (stable_dir / "orvid-agent.exe").read_bytes() == NEXT_SIGNED.read_bytes()
    assert not list(temp_dir(box).glob("orvid-agent-update-*"))
    alog = box.orvid_dir / "agent.log"
    wait_until(lambda: "relaunch OK" in alog.read_text("utf-8", "replace"), 30, "the script's relaunch OK")
    wait_until(lambda: not list(stable_dir.glob("orvid-agent-relaunch-*.cmd")), 30, "the script deleting itself")

    # The relaunched agent answers agent.update with its result map.
    job = sim.add_job(b["device_id"], "agent.update")
    rep = final_report(sim, job["id"])
    assert rep["status"] == "done", rep
    assert rep["result"]["current"] == nv and rep["result"]["latest"] == nv and rep["result"]["update"] is False
