"""The machine installation under Wine: --install puts the agent into Program
Files with its service, logon task, programs entry and shortcuts; Wine's
service manager runs the service, which keeps the UI agent running; the
uninstallation removes it all. And the start-up hand-off to the per-user
stable copy, which test builds take only when ORVID_TEST_STABLE_HANDOFF=1."""

import json
import os
import re
import shutil
import subprocess
import time

import pytest

from conftest import WIN_EXE
from fakes import calls, install_fakes
from scenario import wait_until, write_binding
from test_update import NEXT_SIGNED, beats_of, final_report, next_version

PF_EXE = r"C:\Program Files\Orvid\orvid-agent.exe"
ARP_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\OrvidAgent"
EVENT_KEY = r"HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\OrvidAgent"


def bind(box, sim):
    b = write_binding(box, sim)
    return b


def run_exe(box, exe, *args, env=None, timeout=120):
    """Runs a Windows path to completion. Output goes to a file, not a pipe:
    what the process starts may hold its standard output for a long time."""
    out = box.tmp / f"run-{time.time_ns()}.txt"
    with open(out, "wb") as f:
        p = subprocess.Popen(["wine", exe, *args], env=box.env(env), cwd=str(box.tmp), stdin=subprocess.DEVNULL,
                             stdout=f, stderr=subprocess.STDOUT)
        p.wait(timeout=timeout)
    return p.returncode, out.read_text("utf-8", "replace")


def pf_dir(box):
    return box.prefix / "drive_c" / "Program Files" / "Orvid"


def agent_pids(box):
    _, out = box.wine("tasklist", "/FI", "IMAGENAME eq orvid-agent.exe", "/NH")
    return {int(l.split()[1]) for l in out.splitlines() if l.lower().startswith("orvid-agent.exe")}


def service_pid(box):
    _, out = box.wine("sc", "queryex", "OrvidAgent")
    m = re.search(r"PID\s*:\s*(\d+)", out)
    return int(m.group(1)) if m and "RUNNING" in out else 0


def reg_values(box, key):
    code, out = box.wine("reg", "query", key)
    if code != 0:
        return None
    vals = {}
    for line in out.splitlines():
        parts = re.split(r"\s{2,}|\t", line.strip(), maxsplit=2)
        if len(parts) == 3 and parts[1].startswith("REG_"):
            vals[parts[0]] = parts[2]
    return vals


def heartbeat_key(sim, device_id, key):
    """The last value of an inventory key that the device's heartbeats sent."""
    found = None
    for r in sim.requests("/api/agent/heartbeat"):
        try:
            body = json.loads(r.get("body") or "{}")
        except ValueError:
            continue
        stack = [body]
        while stack:
            v = stack.pop()
            if isinstance(v, dict):
                if key in v:
                    found = v[key]
                stack.extend(v.values())
    return found


@pytest.mark.alone
def test_install_service_update_and_uninstall(win_agent, sim):
    box = win_agent
    install_fakes(box)
    b = bind(box, sim)
    downloads = box.user_dir / "Downloads"
    downloads.mkdir(exist_ok=True)
    shutil.copyfile(WIN_EXE, downloads / "orvid-agent.exe")
    code, out = run_exe(box, r"C:\users\%s\Downloads\orvid-agent.exe" % box.user_dir.name, "--install")
    assert code == 0, out

    # The copy and its markers.
    pf = pf_dir(box)
    assert (pf / "orvid-agent.exe").stat().st_size == WIN_EXE.stat().st_size
    marker = json.loads((pf / "install.json").read_text("utf-8"))
    assert marker["exe_path"].lower() == PF_EXE.lower() and marker["program_files"] and marker["service"]
    version = marker["version"]
    assert (pf / "agent.version").read_text().strip() == version

    # The service as the service manager holds it.
    _, qc = box.wine("sc", "qc", "OrvidAgent")
    assert f'BINARY_PATH_NAME   : "{PF_EXE}" --service' in qc, qc
    assert "AUTO_START" in qc and "SERVICE_START_NAME : LocalSystem" in qc, qc
    wait_until(lambda: service_pid(box), 30, "the service running")
    ev = reg_values(box, EVENT_KEY)
    assert ev and "EventCreate.exe" in ev.get("EventMessageFile", ""), ev

    # The installed-programs entry.
    arp = reg_values(box, ARP_KEY)
    assert arp is not None, "no programs entry"
    assert arp["DisplayName"] == "Orvid Agent" and arp["DisplayVersion"] == version
    assert arp["UninstallString"] == f'"{PF_EXE}" --uninstall' == arp["QuietUninstallString"]
    assert arp["InstallLocation"].lower() == r"c:\program files\orvid"
    assert arp["NoModify"] == arp["NoRepair"] == "0x1"

    # The logon task (UTF-16LE with its mark) and the shortcuts, as the fakes recorded them.
    task = box.prefix / "drive_c" / "windows" / "system32" / "orvid-fakes" / "tasks" / "OrvidAgent.xml"
    raw = task.read_bytes()
    assert raw[:2] == b"\xff\xfe"
    xml = raw[2:].decode("utf-16-le")
    assert f"<Command>{PF_EXE}</Command>" in xml and "<Arguments>--autostart</Arguments>" in xml
    for lnk in (box.user_dir / "Desktop" / "Orvid Agent.lnk",
                box.roaming / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "Orvid Agent.lnk"):
        assert f"target={PF_EXE}" in lnk.read_text("utf-8"), lnk
    assert any("CreateShortcut" in " ".join(c) for c in calls(box, "powershell"))

    # The installed UI heartbeats and reports the installation.
    wait_until(lambda: heartbeat_key(sim, b["device_id"], "agent_install"), 60, "agent_install in a heartbeat")
    st = wait_until(lambda: (lambda s: s if s and s.get("service_running") else None)(
        heartbeat_key(sim, b["device_id"], "agent_install")), 60, "a heartbeat with the running service")
    assert st["installed"] and st["from_program_files"] and st["service_ok"] and st["in_programs_list"]
    assert st["mode_title"] == "Установлен на этом ПК" and st["mode_level"] == "ok"

    # Killing the UI: the service brings one back, started as the service starts it.
    svc = service_pid(box)
    uis = wait_until(lambda: agent_pids(box) - {svc}, 30, "the UI agent")
    for pid in uis:
        box.wine("taskkill", "/F", "/PID", str(pid))
    killed_at = time.time()
    back = wait_until(lambda: agent_pids(box) - {svc} - uis, 30, "a UI agent after the kill")
    assert time.time() - killed_at < 20, "the UI came back only after the watchdog's period"
    assert back
    n = len(sim.requests("/api/agent/heartbeat"))
    wait_until(lambda: len(sim.requests("/api/agent/heartbeat")) > n, 60, "a heartbeat of the relaunched UI")
    detail = (box.log_dir / "detail.log").read_text("utf-8", "replace")
    assert "args=[--autostart] service_launch=true" in detail

    # An update from the platform replaces the Program Files copy; the service
    # comes back on the new file.
    nv = next_version()
    sim.call("POST", "/_sim/update", {"binary_path": str(NEXT_SIGNED), "version": nv})
    job = sim.add_job(b["device_id"], "agent.update")
    rep = final_report(sim, job["id"], timeout=120)
    assert rep["status"] == "done", rep
    assert rep["result"]["applied"] is True and rep["result"]["install_path"].lower() == PF_EXE.lower()
    wait_until(lambda: beats_of(sim, nv), 90, f"a heartbeat of {nv}")
    assert (pf / "orvid-agent.exe").read_bytes() == NEXT_SIGNED.read_bytes()
    assert (pf / "agent.version").read_text().strip() == nv
    assert json.loads((pf / "install.json").read_text("utf-8"))["version"] == nv
    assert reg_values(box, ARP_KEY)["DisplayVersion"] == nv
    wait_until(lambda: (lambda p: p if p and p != svc else 0)(service_pid(box)), 60, "the service restarted")
    _, qc = box.wine("sc", "qc", "OrvidAgent")
    assert f'BINARY_PATH_NAME   : "{PF_EXE}" --service' in qc, qc
    # The relaunch script has done its part (it starts the service again).
    alog = box.orvid_dir / "agent.log"
    wait_until(lambda: "relaunch OK" in alog.read_text("utf-8", "replace"), 60, "the script's relaunch OK")
    # The elevated script ran from the administrators' folder and is gone.
    staging = box.prefix / "drive_c" / "ProgramData" / "Orvid" / "staging"
    assert staging.is_dir()
    wait_until(lambda: not list(staging.glob("orvid-agent-relaunch-*.cmd")), 30, "the script deleting itself")
    # The relaunched agent registers the logon task at its start: its definition
    # stays only while schtasks reads it.
    wait_until(lambda: not list(staging.glob("orvid-agent-task-*.xml")), 30, "the task definition deleted after use")
    assert not list(pf.glob("orvid-agent-relaunch-*"))

    # The uninstall string, as the programs list runs it.
    code, out = run_exe(box, PF_EXE, "--uninstall")
    assert code == 0 and "Orvid Agent удалён." in out, out
    _, qc = box.wine("sc", "qc", "OrvidAgent")
    assert "OpenService FAILED" in qc, qc
    assert reg_values(box, ARP_KEY) is None and reg_values(box, EVENT_KEY) is None
    assert not task.exists()
    assert not (box.user_dir / "Desktop" / "Orvid Agent.lnk").exists()
    wait_until(lambda: not pf.exists(), 30, "the Program Files folder removed after exit")
    wait_until(lambda: not agent_pids(box), 30, "no agent process left")
    # Without wiping, the binding stays for a later install.
    assert json.loads((box.orvid_dir / "agent.json").read_text("utf-8"))["device_id"] == b["device_id"]


def test_start_hands_off_to_the_stable_copy(win_agent, sim):
    box = win_agent
    install_fakes(box)
    b = bind(box, sim)
    downloads = box.user_dir / "Downloads"
    downloads.mkdir(exist_ok=True)
    shutil.copyfile(WIN_EXE, downloads / "orvid-agent.exe")
    started = r"C:\users\%s\Downloads\orvid-agent.exe" % box.user_dir.name
    stable_dir = box.local / "Orvid"
    stable = stable_dir / "orvid-agent.exe"
    quit_file = box.tmp / "quit.now"
    # The user's own double click: Wine runs every process elevated, and an
    # elevated start hands the desktop nothing with its own token.
    env = {"ORVID_TEST_STABLE_HANDOFF": "1", "ORVID_TEST_QUIT_FILE": box.host_path(quit_file),
           "ORVID_TEST_STANDARD_USER": "1"}

    def start_from_downloads():
        n = len(sim.requests("/api/agent/heartbeat"))
        code, out = run_exe(box, started, env=env, timeout=60)
        assert code == 0, out
        return n, out

    def heartbeat_of(version, after):
        def seen():
            for r in sim.requests("/api/agent/heartbeat")[after:]:
                if json.loads(r.get("body") or "{}").get("agent_version") == version:
                    return True
            return False
        wait_until(seen, 60, f"a heartbeat of {version}")

    def quit_running():
        quit_file.write_text("quit")
        wait_until(lambda: not agent_pids(box), 40, "the agent quitting")
        quit_file.unlink()

    # A start from a download folder refreshes the stable copy, starts it and exits.
    n, out = start_from_downloads()
    assert "уже работает" in out, out
    assert stable.stat().st_size == WIN_EXE.stat().st_size
    version = (stable_dir / "agent.version").read_text().strip()
    heartbeat_of(version, n)
    assert "\\AppData\\Local\\Orvid\\orvid-agent.exe" in box.read_log()
    quit_running()

    # A damaged stable copy is repaired from its backup (here a build one
    # version higher, so the repaired copy tells itself apart) and started.
    good = stable.read_bytes()
    backup = (WIN_EXE.parent / "orvid-agent-next.exe").read_bytes()
    (stable_dir / "orvid-agent.exe.old").write_bytes(backup)
    stable.write_bytes(good[:4096])
    n, _ = start_from_downloads()
    assert stable.read_bytes() == backup
    nv = next_version()
    heartbeat_of(nv, n)
    quit_running()

    # A fresh deploy.lock: nothing is started, silently.
    lock = stable_dir / "deploy.lock"
    lock.write_text("deploying")
    n, out = start_from_downloads()
    assert out.strip() == "", out
    time.sleep(3)
    assert not agent_pids(box) and len(sim.requests("/api/agent/heartbeat")) == n
    assert lock.exists()

    # One older than 15 minutes is deleted and ignored.
    old = time.time() - 16 * 60
    os.utime(lock, (old, old))
    n, _ = start_from_downloads()
    assert not lock.exists()
    heartbeat_of(nv, n)

    # The platform's full uninstall of a machine with only the stable copy:
    # each step reported, the running copy and the user's folders removed
    # after it exits, nothing left running.
    job = sim.add_job(b["device_id"], "agent.uninstall")
    rep = final_report(sim, job["id"], timeout=120)
    assert rep["status"] == "done" and rep["result"]["failed"] == {}, rep
    for step in ("service", "logon_task", "shortcuts", "programs_entry", "agent_processes", "program_files",
                 "stable_files", "user_data"):
        assert step in rep["result"]["removed"], (step, rep)
    wait_until(lambda: not agent_pids(box), 40, "no agent process left")
    try:
        wait_until(lambda: not stable_dir.exists() and not box.orvid_dir.exists(), 30, "the folders removed after exit")
    except AssertionError:
        left = [str(p) for d in (stable_dir, box.orvid_dir) if d.exists() for p in d.rglob("*")]
        raise AssertionError(f"left after exit: {left[:40]}; processes:\n{box.wine('tasklist', '/NH')[1]}")
