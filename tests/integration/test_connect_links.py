"""Connect links on an engineer's computer: a link on the command line and one
handed over by a second start each launch the private copy (the fake) towards
the remote ID with the right arguments and no script; closing the session
window ends the platform's session once; a hostile link is refused and none of
it reaches a path, a script or the log."""

import base64
import json
import os
import shutil
import time
from pathlib import Path

from fakes import calls, install_fakes
from scenario import quit_agent, wait_until

ROOT = Path(__file__).resolve().parents[2]
WIN_FAKES = Path(os.environ.get("ORVID_WIN_FAKES", ROOT / "build" / "win" / "tests" / "fakes"))
NATIVE_FAKES = Path(os.environ.get("ORVID_NATIVE_FAKES", ROOT / "build" / "host" / "tests" / "fakes"))
# Quotes, a subexpression and separators: text that would break out of a script.
HOSTILE_PW = "Pw'\"; $(calc) &x+1"


def b64(s):
    return base64.urlsafe_b64encode(s.encode()).decode().rstrip("=")


def place_copy(agent):
    """The copy's extracted image, as a finished setup leaves it."""
    d = agent.local / "Orvid" / "rustdesk" / "AppData" / "Local" / "rustdesk"
    d.mkdir(parents=True, exist_ok=True)
    src = WIN_FAKES / "rustdesk" / "fake_rustdesk.exe" if agent.kind == "win" else NATIVE_FAKES / "rustdesk" / "fake_rustdesk"
    assert src.exists(), src
    shutil.copyfile(src, d / "rustdesk.exe")
    os.chmod(d / "rustdesk.exe", 0o755)
    (d / "librustdesk.dll").write_bytes(b"D" * 4096)


def connects(agent):
    p = agent.tmp / "rd-journal.jsonl"
    if not p.exists():
        return []
    out = []
    for line in p.read_text("utf-8", "replace").splitlines():
        try:
            j = json.loads(line)
        except ValueError:
            continue
        if j.get("role") == "connect":
            out.append(j)
    return out


def control(agent, **kw):
    (agent.tmp / "rd-control.json").write_text(json.dumps(kw))


def test_connect_links_launch_the_copy_and_end_the_session(agent, sim):
    if agent.kind == "win":
        install_fakes(agent, ("powershell",))
    place_copy(agent)
    b = sim.add_binding(user_type="admin")
    agent.orvid_dir.mkdir(parents=True, exist_ok=True)
    cfg = {"api_url": sim.url, "device_id": b["device_id"], "device_token": b["device_token"], "user_type": "admin"}
    (agent.orvid_dir / "agent.json").write_text(json.dumps(cfg), "utf-8")
    control(agent)
    env = {"ORVID_TEST_TIME_SCALE": "0.1",
           "ORVID_TEST_QUIT_FILE": agent.host_path(agent.tmp / "quit.now"),
           "ORVID_FAKE_RD_JOURNAL": agent.host_path(agent.tmp / "rd-journal.jsonl"),
           "ORVID_FAKE_RD_CONTROL": agent.host_path(agent.tmp / "rd-control.json")}

    # From the command line: the client's password goes to the copy as an argument, exactly.
    link = f"orvid://connect/123456789/{b64(HOSTILE_PW)}/dev-77/sess-1"
    p = agent.start(link, env=env)
    first = wait_until(lambda: connects(agent), 40, "the copy's connect start")[0]
    assert first["argv"] == ["--connect", "123456789", "--password", HOSTILE_PW], first

    # Closing the session window ends the platform's session, once.
    wait_until(lambda: "rd session watch start session=sess-1" in agent.read_log(), 20, "session watch")
    time.sleep(1.0)
    control(agent, close_session=True)
    wait_until(lambda: sim.state()["rd_sessions_ended"], 20, "session end at the platform")
    time.sleep(2.0)
    assert sim.state()["rd_sessions_ended"] == ["sess-1"]
    assert "rd session watch: ended session=sess-1 remote=123456789 (window closed)" in agent.read_log()
    control(agent)

    # Handed over by a second start: no password, so the copy is started without
    # one and the earlier client's password is no longer in its file.
    code, _ = agent.run("orvid://connect/ov12345/_/dev-77/sess-2", env=env, timeout=30)
    assert code == 0
    wait_until(lambda: len(connects(agent)) >= 2, 20, "the second connect start")
    assert connects(agent)[1]["argv"] == ["--connect", "ov12345"]
    rd2 = (agent.local / "Orvid" / "rustdesk" / "AppData" / "Roaming" / "RustDesk" / "config" /
           "RustDesk2.toml").read_text("utf-8")
    assert "default-connect-password" not in rd2, rd2
    assert "image-quality = 'balanced'" in rd2

    # Hostile links: a session ID that walks the API path, a remote ID with a
    # command in it. Neither is launched, asked for or logged.
    for hostile in ("orvid://connect/123456789/_/dev-77/..%2F..%2Fjobs%2FFORGED",
                    "orvid://connect/1234%26FORGED/_/dev-77/sess-3"):
        code, _ = agent.run(hostile, env=env, timeout=30)
        assert code == 0
    wait_until(lambda: agent.read_log().count("LaunchRustDeskConnect: refusing link with an invalid") >= 2, 20,
               "hostile links refused")
    assert len(connects(agent)) == 2
    log = agent.read_log()
    assert "FORGED" not in log
    assert HOSTILE_PW not in log and "$(calc)" not in log
    assert not [r for r in sim.requests() if "FORGED" in r["path"]]
    assert sim.state()["rd_sessions_ended"] == ["sess-1"]
    if agent.kind == "win":
        # The copy was started directly every time: no script ran.
        assert not [c for c in calls(agent, "powershell") if "rustdesk" in "\n".join(c).lower()]
    quit_agent(agent, p)
