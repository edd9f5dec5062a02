"""Connect links on an engineer's computer: a link on the command line and one
handed over by a second start each launch the private copy (the fake) towards
the remote ID with the right arguments and no script; closing the session
window ends the platform's session once, also when the copy's open window took
the session and the started process was gone at once; the client's password
leaves the copy's file once the session is up; another RustDesk's open window
stops the connect; a hostile link is refused and none of it reaches a path, a
script or the log. The fake's own windows are checked first."""

import base64
import json
import os
import shutil
import subprocess
import time
from pathlib import Path

import pytest

from conftest import _pending_output
from fakes import calls, install_fakes
from scenario import quit_agent, rd_journal, wait_until, write_binding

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
    return rd_journal(agent, "connect")


def rd2_text(agent):
    p = agent.local / "Orvid" / "rustdesk" / "AppData" / "Roaming" / "RustDesk" / "config" / "RustDesk2.toml"
    return p.read_text("utf-8") if p.exists() else ""


def win_copy_dir(agent):
    """The copy's folder as the agent names it inside the prefix."""
    return "C:\\users\\" + agent.user_dir.name + "\\AppData\\Local\\Orvid\\rustdesk\\AppData\\Local"


def fake_env(agent, local_appdata):
    return agent.env({"LOCALAPPDATA": local_appdata, "APPDATA": agent.host_path(agent.tmp / "fake-roaming"),
                      "ORVID_FAKE_RD_JOURNAL": agent.host_path(agent.tmp / "rd-journal.jsonl"),
                      "ORVID_FAKE_RD_CONTROL": agent.host_path(agent.tmp / "rd-control.json")})


def start_fake(agent, exe, local_appdata, *args):
    return subprocess.Popen(["wine", exe] + list(args), env=fake_env(agent, local_appdata),
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def windows(agent, exe):
    """Every top-level window with a title, as the fake lists them."""
    before = len(rd_journal(agent, "windows"))
    subprocess.run(["wine", exe, "--fake-list-windows"], env=fake_env(agent, "C:\\nowhere"), timeout=60,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return wait_until(lambda: rd_journal(agent, "windows")[before:], 20, "the window list")[0]["windows"]


def start_main(agent, local_appdata, roaming=None):
    """A main window of the program in local_appdata\\rustdesk, started as the
    agent starts the copy: Wine sets the profile folders of a program started
    from outside, so cmd sets them first."""
    exe = local_appdata + "\\rustdesk\\rustdesk.exe"
    roam = f"set APPDATA={roaming}&& " if roaming else ""
    return subprocess.Popen(["wine", "cmd", "/c", f"set LOCALAPPDATA={local_appdata}&& {roam}{exe}"],
                            env=fake_env(agent, local_appdata), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)


def copy_main(agent):
    """The copy's own main window, with the copy's configuration."""
    return start_main(agent, win_copy_dir(agent), win_copy_dir(agent)[:-len("Local")] + "Roaming")


def personal_main(agent):
    """A personal portable RustDesk, unpacked where its own setup puts it."""
    d = agent.local / "rustdesk"
    d.mkdir(parents=True, exist_ok=True)
    shutil.copyfile(WIN_FAKES / "rustdesk" / "fake_rustdesk.exe", d / "rustdesk.exe")
    return start_main(agent, "C:\\users\\" + agent.user_dir.name + "\\AppData\\Local")


def close_mains(agent):
    """Every window of the fake goes; the switches are cleared after."""
    n = len(rd_journal(agent, "windows"))
    control(agent, close=True)
    time.sleep(1.5)
    control(agent)
    return n


MAIN_CLASS, SESSION_CLASS = "FLUTTER_RUNNER_WIN32_WINDOW", "RustdeskMultiWindow"

needs_display = pytest.mark.skipif(not os.environ.get("DISPLAY"),
                                   reason="needs a display (Xvfb): without one Wine makes no windows")


@needs_display
def test_fake_connect_goes_to_an_open_main_window_or_becomes_the_main_app(win_agent):
    agent = win_agent
    place_copy(agent)
    control(agent)
    exe = win_copy_dir(agent) + "\\rustdesk\\rustdesk.exe"
    # No main window: the started process is the main app, with a hidden main window.
    cold = start_fake(agent, exe, win_copy_dir(agent), "--connect", "333444555")
    try:
        wait_until(lambda: [e for e in rd_journal(agent, "event") if e.get("peer") == "333444555"], 30, "cold session")
        # Made untitled, the session window takes its tab's title a moment later.
        w = wait_until(lambda: (lambda w: w if (SESSION_CLASS, "333444555 - Remote Desktop - RustDesk") in
                                {(x["class"], x["title"]) for x in w} else None)(windows(agent, exe)), 20, "its title")
        pid = cold_pid(agent)
        assert [x["visible"] for x in w if x["class"] == SESSION_CLASS and x["pid"] == pid] == [True], w
        assert [x["visible"] for x in w if x["class"] == MAIN_CLASS and x["pid"] == pid and x["title"] == "RustDesk"] \
            == [False], w
        assert cold.poll() is None
        # It ends with its last session window.
        control(agent, close_session=True)
        cold.wait(30)
    finally:
        if cold.poll() is None:
            cold.kill()
    control(agent)
    main = copy_main(agent)
    try:
        wait_until(lambda: rd_journal(agent, "main"), 30, "the main window")
        main_pid = rd_journal(agent, "main")[-1]["pid"]
        # Handed over, the started process exits at once; the link form with 1.
        # The forwarding process prints the link it handed on, password and all.
        for args, code, sent in ((["--connect", "111222333", "--password", "pw"], 0,
                                  'send "rustdesk://connect/111222333?password=pw"'),
                                 (["rustdesk://222333444@h?key=k"], 1, 'send "rustdesk://222333444@h?key=k"')):
            r = subprocess.run(["wine", exe] + args, env=fake_env(agent, win_copy_dir(agent)), timeout=30,
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            assert r.returncode == code, args
            assert sent in r.stdout.decode("utf-8", "replace"), r.stdout
            assert connects(agent)[-1]["handed_to"] == main_pid
        # A second plain start restores the open main window and ends with 1.
        r = subprocess.run(["wine", "cmd", "/c", f"set LOCALAPPDATA={win_copy_dir(agent)}&& {exe}"],
                           env=fake_env(agent, win_copy_dir(agent)), timeout=30, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        assert r.returncode == 1
        assert rd_journal(agent, "main")[-1]["restored"] == main_pid
        wait_until(lambda: len([e for e in rd_journal(agent, "event") if e["event"] == "outbound"]) >= 3, 20,
                   "the handed-over sessions")

        def sessions():
            return sorted(x["title"] for x in windows(agent, exe) if x["pid"] == main_pid and x["class"] == SESSION_CLASS)
        # Tabs (the default): one window, titled by the selected, newest tab.
        wait_until(lambda: sessions() == ["222333444 - Remote Desktop - RustDesk"], 20, "one window of two tabs")
        # Selected again, a tab's title names the hostname its session stored.
        control(agent, select_tab="111222333")
        wait_until(lambda: sessions() == ["111222333@pc-111222333 - Remote Desktop - RustDesk"], 20, "the other tab")
        # A tab closed: the window shows the one left; the last one closed takes the window.
        control(agent, close_tab="111222333")
        wait_until(lambda: sessions() == ["222333444@pc-222333444 - Remote Desktop - RustDesk"], 20, "the tab left")
        control(agent, close_tab="222333444")
        wait_until(lambda: sessions() == [], 20, "the window gone with its last tab")
        # Tabs off: a window of its own per session.
        control(agent, tabs=False)
        for peer in ("444555666", "555666777"):
            subprocess.run(["wine", exe, "--connect", peer], env=fake_env(agent, win_copy_dir(agent)), timeout=30,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: sessions() == ["444555666 - Remote Desktop - RustDesk",
                                          "555666777 - Remote Desktop - RustDesk"], 20, "two windows")
    finally:
        close_mains(agent)
        main.kill()


def exe_of_copy(agent):
    return win_copy_dir(agent) + "\\rustdesk\\rustdesk.exe"


def cold_pid(agent):
    return [c for c in connects(agent) if c.get("target") == "333444555"][-1]["pid"]


@needs_display
def test_fake_prompt_is_a_connection_manager_of_its_own(win_agent):
    agent = win_agent
    place_copy(agent)
    control(agent)
    exe = win_copy_dir(agent) + "\\rustdesk\\rustdesk.exe"
    server = start_fake(agent, exe, win_copy_dir(agent), "--server")
    try:
        wait_until(lambda: rd_journal(agent, "server"), 30, "the server")
        server_pid = rd_journal(agent, "server")[-1]["pid"]
        assert not [x for x in windows(agent, exe) if x["pid"] == server_pid and x["visible"]]
        # Its title before a request's card is built, then the caller's.
        cm = start_fake(agent, exe, win_copy_dir(agent), "--cm")
        wait_until(lambda: rd_journal(agent, "cm"), 30, "the connection manager")
        assert (MAIN_CLASS, "RustDesk - Connection Manager") in {(x["class"], x["title"]) for x in windows(agent, exe)}
        cm.kill()
        control(agent, prompt=True, peer="ov1234567")
        wait_until(lambda: len(rd_journal(agent, "cm")) >= 2, 30, "the server's connection manager")
        cm_pid = rd_journal(agent, "cm")[-1]["pid"]
        assert cm_pid != server_pid
        # Wine's own helper windows of the process aside.
        ours = lambda: [x for x in windows(agent, exe) if x["pid"] == cm_pid and x["class"] != "IME"]  # noqa: E731
        seen = wait_until(lambda: [x for x in ours() if x["title"] != "RustDesk - Connection Manager"], 20,
                          "the retitled prompt")
        assert [(x["class"], x["title"], x["visible"], x["topmost"]) for x in seen] == [
            (MAIN_CLASS, "ov1234567 - RustDesk", True, True)], seen
        # A new request brings it to the front again; the last client gone, it hides and stays.
        control(agent, prompt=True, peer="ov7654321")
        wait_until(lambda: [x for x in ours() if x["title"] == "ov7654321 - RustDesk" and x["visible"]], 20,
                   "the next request")
        assert len([e for e in rd_journal(agent, "event") if e["event"] == "request" and e["pid"] == cm_pid]) == 2
        control(agent, prompt=True, peer="ov7654321", leave=True)
        wait_until(lambda: [x for x in ours() if x["title"] == "ov7654321 - RustDesk" and not x["visible"]], 20,
                   "the prompt hidden")
        assert rd_journal(agent, "cm")[-1]["pid"] == cm_pid and not [e for e in rd_journal(agent, "event")
                                                                    if e["event"] == "topmost_lost"]
        # No title of the program carries an accept word.
        assert not [x for x in windows(agent, exe) if "accept" in x["title"].lower() or "принять" in x["title"].lower()]
        # A caller this PC knows: its alias, and its hostname from the peer file.
        # (Wine gives a program started from outside the prefix's own profile folders.)
        peers = agent.user_dir / "AppData" / "Roaming" / "RustDesk" / "config" / "peers"
        peers.mkdir(parents=True, exist_ok=True)
        (peers / "ov5550001.toml").write_text("[options]\nalias = 'office'\n\n[info]\nhostname = 'pc-1'\n")
        control(agent, prompt=True, peer="ov5550001")
        wait_until(lambda: [x for x in ours() if x["title"] == "office@pc-1 - RustDesk" and x["visible"]], 20,
                   "the prompt with the caller's alias and host")
        control(agent, close=True)
        wait_until(lambda: not [x for x in windows(agent, exe) if x["pid"] == cm_pid], 20, "the connection manager gone")
    finally:
        server.kill()


def control(agent, **kw):
    (agent.tmp / "rd-control.json").write_text(json.dumps(kw))


def test_connect_links_launch_the_copy_and_end_the_session(agent, sim):
    if agent.kind == "win":
        install_fakes(agent, ("powershell",))
    place_copy(agent)
    b = write_binding(agent, sim, user_type="admin")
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

    wait_until(lambda: "rd session watch start session=sess-1" in agent.read_log(), 20, "session watch")
    if agent.kind == "win":
        # The session window is up: the client's password is out of the copy's file.
        wait_until(lambda: "default-connect-password" not in rd2_text(agent), 20, "the password cleared")
        # Closing the session window ends the platform's session, once.
        control(agent, close_session=True)
        wait_until(lambda: sim.state()["rd_sessions_ended"], 20, "session end at the platform")
        time.sleep(2.0)
        assert sim.state()["rd_sessions_ended"] == ["sess-1"]
        assert "rd session watch: ended session=sess-1 remote=123456789 (window closed)" in agent.read_log()
        control(agent)

        # The copy's window is open: the connect goes to it and the started
        # process is gone at once; the session window still tells the end.
        main = copy_main(agent)
        try:
            wait_until(lambda: rd_journal(agent, "main"), 30, "the copy's main window")
            code, _ = agent.run(f"orvid://connect/987654321/{b64('Pw2')}/dev-77/sess-4", env=env, timeout=30)
            assert code == 0
            handed = wait_until(lambda: [c for c in connects(agent) if c.get("target") == "987654321"], 20,
                                "the handed-over connect")[0]
            assert handed["handed_to"] == rd_journal(agent, "main")[-1]["pid"], handed
            wait_until(lambda: "rd session watch start session=sess-4" in agent.read_log(), 20, "session watch")
            wait_until(lambda: "default-connect-password" not in rd2_text(agent), 20, "the password cleared")
            time.sleep(1.0)
            assert sim.state()["rd_sessions_ended"] == ["sess-1"]
            control(agent, close_session=True)
            wait_until(lambda: "sess-4" in sim.state()["rd_sessions_ended"], 20, "sess-4 ended at the platform")
            control(agent)

            # The agent turned the copy's tabs off when it was stopped: each
            # session has a window of its own.
            local = (agent.local / "Orvid" / "rustdesk" / "AppData" / "Roaming" / "RustDesk" / "config" /
                     "RustDesk_local.toml").read_text("utf-8")
            assert "enable-open-new-connections-in-tabs = 'N'" in local, local
            # Two sessions at once, each in its window: the first is not ended
            # while its window is open; closing the windows ends both.
            for rid, sid in (("912345678", "sess-7"), ("923456789", "sess-8")):
                code, _ = agent.run(f"orvid://connect/{rid}/{b64('Pw7')}/dev-77/{sid}", env=env, timeout=30)
                assert code == 0
                wait_until(lambda: f"rd session watch start session={sid}" in agent.read_log(), 20, "session watch")
                wait_until(lambda: [e for e in rd_journal(agent, "event") if e.get("peer") == rid], 20, "its tab")
            wait_until(lambda: [x for x in windows(agent, exe_of_copy(agent)) if x["class"] == SESSION_CLASS and
                                x["title"] == "923456789 - Remote Desktop - RustDesk"], 20, "the newer tab selected")
            time.sleep(3.0)  # more than two polls of each watch
            assert "sess-7" not in sim.state()["rd_sessions_ended"], agent.read_log()[-3000:]
            control(agent, close_session=True)
            wait_until(lambda: {"sess-7", "sess-8"} <= set(sim.state()["rd_sessions_ended"]), 20, "both ended")
            control(agent)

            # Tabs all the same (an option that did not take): a tab closed
            # while another stays ends its session within two polls (0.8 s each
            # here); the last tab closed leaves its window hidden, which ends
            # that session too.
            control(agent, tabs=True, hide_empty=True)
            for rid, sid in (("934567891", "sess-9"), ("945678912", "sess-10")):
                code, _ = agent.run(f"orvid://connect/{rid}/{b64('Pw9')}/dev-77/{sid}", env=env, timeout=30)
                assert code == 0
                wait_until(lambda: f"rd session watch start session={sid}" in agent.read_log(), 20, "session watch")
                wait_until(lambda: [e for e in rd_journal(agent, "event") if e.get("peer") == rid], 20, "its tab")
            tabbed = wait_until(lambda: [x for x in windows(agent, exe_of_copy(agent)) if x["class"] == SESSION_CLASS
                                         and x["title"] == "945678912 - Remote Desktop - RustDesk"], 20, "one window")
            assert len([x for x in windows(agent, exe_of_copy(agent)) if x["class"] == SESSION_CLASS and
                        x["pid"] == tabbed[0]["pid"] and x["visible"]]) == 1
            control(agent, tabs=True, hide_empty=True, close_tab="934567891")
            closed_at = time.time()
            wait_until(lambda: "sess-9" in sim.state()["rd_sessions_ended"], 4.0, "the closed tab's session ended")
            assert time.time() - closed_at < 4.0
            assert "sess-10" not in sim.state()["rd_sessions_ended"], agent.read_log()[-3000:]
            control(agent, tabs=True, hide_empty=True, close_tab="945678912")
            wait_until(lambda: [e for e in rd_journal(agent, "event") if e["event"] == "session_window_hidden"], 20,
                       "the window hidden, not closed")
            wait_until(lambda: "sess-10" in sim.state()["rd_sessions_ended"], 4.0, "the hidden window's session ended")
            control(agent)

            # A RustDesk of the user's own has its main window open: it would take
            # the connect, so the agent says so and starts nothing. (With the
            # copy's main window open its start would only restore that one.)
            main_pid = rd_journal(agent, "main")[-1]["pid"]
            control(agent, close=True)
            wait_until(lambda: not [x for x in windows(agent, exe_of_copy(agent)) if x["pid"] == main_pid], 20,
                       "the copy's main window gone")
            control(agent)
            main.kill()
            mains = len(rd_journal(agent, "main"))
            own = personal_main(agent)
            try:
                wait_until(lambda: len(rd_journal(agent, "main")) > mains, 30, "the personal main window")
                before = len(connects(agent))
                code, _ = agent.run("orvid://connect/555666777/_/dev-77/sess-6", env=env, timeout=30)
                assert code == 0
                wait_until(lambda: "a RustDesk main window outside Orvid RD is open" in agent.read_log(), 20,
                           "the connect refused")
                assert len(connects(agent)) == before
            finally:
                own.kill()
        finally:
            close_mains(agent)
            main.kill()

    # Handed over by a second start: no password, so the copy is started without
    # one and the earlier client's password is no longer in its file.
    n = len(connects(agent))
    code, _ = agent.run("orvid://connect/ov12345/_/dev-77/sess-2", env=env, timeout=30)
    assert code == 0
    wait_until(lambda: len(connects(agent)) > n, 20, "the second connect start")
    assert connects(agent)[n]["argv"] == ["--connect", "ov12345"]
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
    assert len(connects(agent)) == n + 1
    log = agent.read_log()
    assert "FORGED" not in log
    assert HOSTILE_PW not in log and "$(calc)" not in log
    assert not [r for r in sim.requests() if "FORGED" in r["path"]]
    assert "sess-3" not in str(sim.state()["rd_sessions_ended"])
    if agent.kind == "win":
        # The copy was started directly every time: no script ran.
        assert not [c for c in calls(agent, "powershell") if "rustdesk" in "\n".join(c).lower()]
    # A connect handed on prints its link, the client's password in it: none
    # of that reaches the agent's own output or its logs.
    out = _pending_output(p)
    quit_agent(agent, p)
    logs = "".join(f.read_text("utf-8", "replace") for f in agent.log_dir.glob("*") if f.is_file())
    for text in (out, logs):
        assert 'send "' not in text and "Pw2" not in text and "Pw7" not in text and "Pw9" not in text and HOSTILE_PW not in text, text[-2000:]
