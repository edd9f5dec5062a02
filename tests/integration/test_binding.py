"""Device binding against the platform simulator: fingerprint resume, browser
pairing, resume of a stored binding, revocation, a pairing continued across a
restart, and hostile platform answers."""

import json
import time

import pytest
from scenario import quit_agent, read_config, wait_until

BIND_LOG = "browser.log"


def write_config(agent, sim, **extra):
    agent.orvid_dir.mkdir(parents=True, exist_ok=True)
    cfg = {"api_url": sim.url, **extra}
    (agent.orvid_dir / "agent.json").write_text(json.dumps(cfg), "utf-8")


def start(agent, **extra):
    quit_file = agent.tmp / "quit.now"
    if quit_file.exists():
        quit_file.unlink()
    env = {"ORVID_TEST_QUIT_FILE": agent.host_path(quit_file),
           "ORVID_TEST_BROWSER_LOG": agent.host_path(agent.tmp / BIND_LOG), **extra}
    return agent.start(env=env)


def opened(agent):
    f = agent.tmp / BIND_LOG
    return [l for l in f.read_text("utf-8").splitlines() if l] if f.exists() else []


def count(sim, path):
    return len(sim.requests(path))


def wait_requests(sim, path, n, timeout=40.0):
    return wait_until(lambda: len(sim.requests(path)) >= n and sim.requests(path), timeout, f"{n} x {path}")


def test_pairing_then_resume_then_revocation(agent, sim):
    write_config(agent, sim)
    # No remote-desktop copy can be made (no payload, nothing to download), so
    # remote support is surely not ready after the restart's login below.
    no_rd = {"ORVID_TEST_RD_PAYLOAD": "off"}
    if agent.kind == "win":
        # Under Wine the agent may install itself after the pairing; here a
        # file holds the folder's name, so the offer fails and this agent stays
        # the only one (no service starts a copy of its own).
        (agent.prefix / "drive_c" / "Program Files" / "Orvid").write_text("", "utf-8")
    p = start(agent, **no_rd)

    # Unbound: both fingerprint forms are refused, then a pairing starts.
    resumes = wait_requests(sim, "/api/agent/device/resume", 2)
    fps = [r["json"]["hardware_fingerprint"] for r in resumes[:2]]
    assert fps[1].endswith("-windows-amd64") and fps[0] != fps[1], fps
    start_req = wait_requests(sim, "/api/agent/pairing/start", 1)
    assert start_req[0]["json"]["hardware_fingerprint"].endswith("-windows-amd64")
    agent.wait_for_log("pairing started id=", timeout=30)
    pairing = json.loads((agent.orvid_dir / "pairing.json").read_text("utf-8"))
    pid = pairing["pairing_id"]
    state_secret = [x for x in sim.state()["pairings"] if x["pairing_id"] == pid][0]["pairing_secret"]
    assert state_secret not in (agent.orvid_dir / "pairing.json").read_text("utf-8")
    assert wait_until(lambda: opened(agent), 10, "browser open")[0].endswith(f"/cabinet/bind/{pid}")

    wait_requests(sim, "/api/agent/pairing/poll", 2)  # two 202 answers
    binding = sim.confirm_pairing(pid, user_type="client")
    log = agent.wait_for_log(f"pairing confirmed device={binding['device_id']} type=client", timeout=30)
    agent.wait_for_log(f"login ok device={binding['device_id']}", timeout=30)
    assert "pairing poll:" not in log
    if agent.kind == "win":
        agent.wait_for_log("auto InstallAgent after pairing: ", timeout=30)

    cfg_text = (agent.orvid_dir / "agent.json").read_text("utf-8")
    cfg = json.loads(cfg_text)
    assert cfg["device_id"] == binding["device_id"]
    assert binding["device_token"] not in cfg_text
    assert cfg["device_token"].startswith("dpapi:")
    assert not (agent.orvid_dir / "pairing.json").exists()

    # The first heartbeat carries the binding and the inventory with the session keys.
    beat = wait_requests(sim, "/api/agent/heartbeat", 1)[0]
    assert beat["headers"].get("X-Device-Token") == binding["device_token"]
    assert beat["json"]["device_id"] == binding["device_id"]
    inv = beat["json"]["inventory"]
    assert inv.get("hostname") and inv.get("os")
    for key in ("prep", "rd_security", "agent_install", "agent_elevated"):
        assert key in inv, key
    quit_agent(agent, p)

    # A restart resumes the stored binding: a probe, no pairing. Remote support
    # is not ready after the login, so the session log is uploaded.
    starts = count(sim, "/api/agent/pairing/start")
    probes = count(sim, "/api/agent/jobs")
    # The first run may have pushed its log on a warning already.
    uploads_before = len(sim.state()["log_uploads"])
    p = start(agent, ORVID_TEST_TIME_SCALE="0.1", **no_rd)
    wait_requests(sim, "/api/agent/jobs", probes + 1)
    agent.wait_for_log(f"login ok device={binding['device_id']}", timeout=30)
    probe = sim.requests("/api/agent/jobs")[probes]
    assert probe["headers"].get("X-Device-ID") == binding["device_id"]
    assert count(sim, "/api/agent/pairing/start") == starts

    def login_upload():
        return [u for u in sim.state()["log_uploads"][uploads_before:] if "login ok device=" in u["text"]]

    upload = wait_until(login_upload, 30, "log upload after the login")[0]
    assert upload["mode"] == "session" and upload["device_id"] == binding["device_id"]
    assert upload["session_id"]
    assert isinstance(upload["summary"], dict)

    # Revoked while running: the next heartbeat is refused, the binding is
    # cleared and a new pairing starts.
    sim.revoke(binding["device_id"])
    agent.wait_for_log("device revoked by the platform", timeout=30)
    wait_requests(sim, "/api/agent/pairing/start", starts + 1)
    # Quit only once the new pairing is on disk, so the next start's path is known.
    wait_until(lambda: (agent.orvid_dir / "pairing.json").exists(), 30, "the new pairing saved")
    assert not read_config(agent).get("device_id")
    quit_agent(agent, p)

    # The backup still holds the binding: the next start restores it, the
    # probe is refused, it is cleared again and a pairing follows.
    backup = json.loads((agent.orvid_dir / "agent.json.binding.bak").read_text("utf-8"))
    assert backup["device_id"] == binding["device_id"]
    starts = count(sim, "/api/agent/pairing/start")
    p = start(agent, **no_rd)
    agent.wait_for_log("resume device: list jobs 403", timeout=30)
    wait_requests(sim, "/api/agent/pairing/start", starts + 1)
    cfg = read_config(agent)
    assert not cfg.get("device_id") and not cfg.get("device_token")
    assert p.poll() is None
    quit_agent(agent, p)


def test_restart_during_pairing_continues_it(agent, sim):
    write_config(agent, sim)
    p = start(agent)
    wait_requests(sim, "/api/agent/pairing/start", 1)
    agent.wait_for_log("pairing started id=", timeout=30)
    pid = json.loads((agent.orvid_dir / "pairing.json").read_text("utf-8"))["pairing_id"]
    quit_agent(agent, p)
    assert (agent.orvid_dir / "pairing.json").exists()

    p = start(agent)
    agent.wait_for_log(f"pairing resumed id={pid}", timeout=30)
    polls = count(sim, "/api/agent/pairing/poll")
    wait_requests(sim, "/api/agent/pairing/poll", polls + 1)
    binding = sim.confirm_pairing(pid)
    agent.wait_for_log(f"login ok device={binding['device_id']}", timeout=30)
    assert count(sim, "/api/agent/pairing/start") == 1
    assert opened(agent) == [opened(agent)[0]], "a resumed pairing does not open the browser again"
    assert read_config(agent)["device_id"] == binding["device_id"]
    quit_agent(agent, p)


def test_hostile_poll_answers_are_errors_and_polling_goes_on(agent, sim):
    write_config(agent, sim)
    hostile = [
        {"status": 200, "body": "<html>not json</html>"},
        {"status": 200, "json": {"device_id": 5, "device_token": ["x"]}},
        {"status": 200, "json": {"device_id": "", "device_token": "", "user_type": "admin"}},
        {"status": 200, "json": {"device_id": "  ", "device_token": "tok"}},
        {"status": 200, "body": "expired"},  # a 2xx text is no expiry either
    ]
    for h in hostile:
        sim.script("/api/agent/pairing/poll", **h)
    p = start(agent)
    wait_requests(sim, "/api/agent/pairing/poll", len(hostile) + 1, timeout=60)
    log = agent.read_log()
    assert log.count("WARN] pairing poll:") >= len(hostile), log[-3000:]
    assert "pairing confirmed" not in log and "ПК привязан" not in log
    assert not read_config(agent).get("device_id")
    assert (agent.orvid_dir / "pairing.json").exists()

    pid = json.loads((agent.orvid_dir / "pairing.json").read_text("utf-8"))["pairing_id"]
    binding = sim.confirm_pairing(pid)
    agent.wait_for_log(f"pairing confirmed device={binding['device_id']}", timeout=30)
    quit_agent(agent, p)


def test_hostile_pairing_start_is_not_opened_and_expires(agent, sim):
    write_config(agent, sim)
    sim.script("/api/agent/pairing/start", status=200,
               json={"pairing_id": "pair-h", "pairing_secret": "sec-h",
                     "bind_url": "file://fileserver/share/calc.exe", "expires_at": "in ten minutes"})
    p = start(agent)
    log = agent.wait_for_log("pairing started id=pair-h", timeout=40)
    assert "is not an RFC 3339 time" in log
    assert "not opened: only https addresses" in log
    agent.wait_for_log("pairing expired id=pair-h", timeout=20)
    assert opened(agent) == []
    assert count(sim, "/api/agent/pairing/poll") == 0  # expired before any poll
    # The expiry is logged just before the file goes.
    wait_until(lambda: not (agent.orvid_dir / "pairing.json").exists(), 10, "pairing.json removed")
    assert p.poll() is None
    quit_agent(agent, p)


def test_hostile_answers_keep_a_stored_binding(agent, sim):
    b = sim.add_binding(user_type="client")
    write_config(agent, sim, device_id=b["device_id"], device_token=b["device_token"], user_type="client")
    # The probe answers garbage: the binding stays and the login completes.
    sim.script("/api/agent/jobs", status=200, body="{not json")
    p = start(agent)
    log = agent.wait_for_log(f"login ok device={b['device_id']}", timeout=40)
    assert "resumeDevice probe: " in log and "(keeping binding, continuing)" in log
    cfg = read_config(agent)
    assert cfg["device_id"] == b["device_id"]
    assert cfg["device_token"] and b["device_token"] not in json.dumps(cfg)
    assert count(sim, "/api/agent/pairing/start") == 0
    quit_agent(agent, p)


def test_fingerprint_rebinding_keeps_the_user_type(agent, sim):
    write_config(agent, sim)
    p = start(agent)
    resumes = wait_requests(sim, "/api/agent/device/resume", 2)
    host_fp = resumes[1]["json"]["hardware_fingerprint"]
    agent.wait_for_log("pairing started id=", timeout=30)
    quit_agent(agent, p)

    # Only the retry's host-name form is known, with a role in blanks.
    b = sim.add_binding(fingerprint=host_fp, user_type=" Admin ")
    p = start(agent)
    agent.wait_for_log(f"device resume ok device_id={b['device_id']} reused=true", timeout=40)
    agent.wait_for_log(f"login ok device={b['device_id']}", timeout=30)
    cfg = read_config(agent)
    assert cfg["device_id"] == b["device_id"] and cfg["user_type"] == "Admin"
    assert not (agent.orvid_dir / "pairing.json").exists(), "the saved pairing is dropped"
    quit_agent(agent, p)


def test_the_stored_credential_is_read_only_by_the_session_area():
    # The binding's owner hands it out as one value (bindingLocked, jobSession);
    # a read of the stored token anywhere else starts a second rule for it.
    import re
    from pathlib import Path

    src = Path(__file__).resolve().parents[2] / "apps" / "agent"
    allowed = {"app_config.cpp", "app_session.cpp", "app_pairing.cpp"}
    readers = []
    for p in sorted(list(src.rglob("*.cpp")) + list(src.rglob("*.h"))):
        if p.name.endswith("_test.cpp") or p.name.endswith("_test_fixture.h") or p.name in allowed:
            continue
        for n, line in enumerate(p.read_text("utf-8", errors="replace").splitlines(), 1):
            if re.search(r"\bcfg\.DeviceToken\b", line):
                readers.append(f"{p.relative_to(src)}:{n}: {line.strip()}")
    assert not readers, "cfg.DeviceToken read outside the session area:\n" + "\n".join(readers)
