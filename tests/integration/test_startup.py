"""Start-up modes of the real executable: the quiet start that runs until a
quit, the second start that hands its link to the running agent, the user-quit
refusal, the service flag outside the service manager and the orvid: scheme."""

import time

import pytest

from conftest import WIN_EXE
from scenario import quit_agent

# Fifteen lock tries 200 ms apart take 2.8 s before the hand-over; the rest is
# process start-up, which under Wine on two busy cores takes up to 2-3 s.
SECOND_START_LIMIT = 6.0


def start_quittable(agent, *args):
    quit_file = agent.tmp / "quit.now"
    for stale in (quit_file, agent.log_dir / "session.log"):
        if stale.exists():
            stale.unlink()
    p = agent.start(*args, env={"ORVID_TEST_QUIT_FILE": agent.host_path(quit_file)})
    agent.wait_for_log("startupThin version=", timeout=40)
    return p


def timed_run(agent, *args):
    t0 = time.monotonic()
    code, out = agent.run(*args, timeout=30)
    return code, out, time.monotonic() - t0


def test_autostart_runs_until_quit(agent):
    p = start_quittable(agent, "--autostart", "orvid://connect/77/c2VjcmV0LXB3")
    time.sleep(1.5)
    assert p.poll() is None, "the agent ended without a quit"
    quit_agent(agent, p)
    log = agent.read_log()
    assert "thin agent start quiet=true" in log
    assert "thin agent exit" in log
    # The start-up line lists the arguments with the link's password redacted.
    assert "main thin version=" in log and "orvid://connect/77/" in log
    assert "c2VjcmV0LXB3" not in log and "secret-pw" not in log
    # The tray's quit writes the user-quit marker.
    assert (agent.orvid_dir / "agent.user-quit").exists()


@pytest.mark.alone
def test_second_start_hands_link_to_running_agent(agent):
    p = start_quittable(agent, "--autostart")
    code, _, took = timed_run(agent, "orvid://connect/123456789/c2VjcmV0LXB3")
    assert code == 0
    assert took < SECOND_START_LIMIT, f"second start took {took:.2f}s"
    log = agent.wait_for_log("pending connect id=123456789 device= session= has_pw=true pw_len=9", timeout=10)
    # The running agent took the file, and the password never reached the log.
    assert not (agent.orvid_dir / "connect.pending").exists()
    assert "secret-pw" not in log and "c2VjcmV0LXB3" not in log

    # A plain second start asks the running agent to show its window.
    code, _, _ = timed_run(agent)
    assert code == 0
    agent.wait_for_log("pending protocol: show status", timeout=10)
    assert p.poll() is None
    quit_agent(agent, p)


@pytest.mark.alone
def test_link_start_after_user_quit_is_refused(agent):
    p = start_quittable(agent, "--autostart")
    quit_agent(agent, p)
    code, out, took = timed_run(agent, "orvid://connect/42")
    assert code == 0
    assert "вы закрыли агент" in out
    assert took < 2.0
    assert (agent.orvid_dir / "agent.user-quit").exists()

    # A plain start brings the agent back and removes the marker.
    p = start_quittable(agent)
    assert not (agent.orvid_dir / "agent.user-quit").exists()
    quit_agent(agent, p)


def test_service_flag_outside_service_manager(agent):
    code, out = agent.run("--Service", timeout=30)
    assert code == 1
    assert "service: not running as Windows service" in out


def test_scheme_points_at_running_exe(win_agent):
    p = start_quittable(win_agent, "--autostart")
    code, out = win_agent.wine("reg", "query", r"HKCU\Software\Classes\orvid\shell\open\command")
    assert code == 0, out
    want = '"' + win_agent.host_path(WIN_EXE) + '" "%1"'
    assert want.lower() in out.lower(), out
    code, out = win_agent.wine("reg", "query", r"HKCU\Software\Classes\orvid", "/v", "URL Protocol")
    assert code == 0, out
    quit_agent(win_agent, p)
