"""Workplace resources against the simulator: with a fake Avest installation
and fresh revocation lists placed by the test, resource.status and the
heartbeat's resources_prep report the live resources with their crypto
steps done; once the installation is removed, the next resource.status
(which drops the detection caches) reports them missing."""

import json
import shutil
import struct
import sys
import time
from pathlib import Path

from scenario import quit_agent, wait_until, write_binding

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from platform_sim.sim_resources import ResourceSites  # noqa: E402

HB = "/api/agent/heartbeat"


def versioned(a, b, c, d):
    """Bytes with a fixed version record, as a program's version resource has."""
    return b"MZ" + b"\0" * 14 + struct.pack("<IIII", 0xFEEF04BD, 0x00010000, (a << 16) | b, (c << 16) | d) + b"\0" * 32


def program_files(agent):
    if agent.kind == "win":
        return agent.prefix / "drive_c" / "Program Files"
    return agent.tmp / "programfiles"


def program_data(agent):
    if agent.kind == "win":
        return agent.prefix / "drive_c" / "ProgramData"
    return agent.tmp / "programdata"


def place_avest(agent):
    pf = program_files(agent)
    files = {"Avest/AvCSP/AvCSP.dll": versioned(6, 3, 0, 813), "Avest/AvPCM/AvPCM.exe": versioned(5, 0, 3, 0),
             "Avest/AvCMXWebP/AvCMXWebP.dll": versioned(1, 1, 10, 0)}
    for rel, data in files.items():
        p = pf / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(data)
    if agent.kind == "win":
        rc, out = agent.wine("reg", "add", r"HKLM\SOFTWARE\Avest\AvCSP", "/v", "Damaged", "/t", "REG_BINARY", "/d",
                             "ff00", "/f")
        assert rc == 0, out
    crl = program_data(agent) / "Avest" / "crl"
    crl.mkdir(parents=True, exist_ok=True)
    (crl / "ruc3.crl").write_bytes(b"0\x82crl")
    (crl / "nces_root.cer").write_bytes(b"cert")
    (crl / "kuc.crl").write_bytes(b"")  # an empty list is no list


def remove_avest(agent):
    shutil.rmtree(program_files(agent) / "Avest")
    if agent.kind == "win":
        rc, out = agent.wine("reg", "delete", r"HKLM\SOFTWARE\Avest", "/f")
        assert rc == 0, out


def issues_by_id(entry):
    return {i["id"]: i for i in (entry["issues"] or [])}


def status_job(sim, did):
    job = sim.add_job(did, "resource.status")
    final = wait_until(lambda: [u for u in sim.state()["job_updates"]
                                if u["job_id"] == job["id"] and u["status"] != "running"], 60, "resource.status")
    assert final[-1]["status"] == "done", final
    return final[-1]["result"]["resources"]


def check_installed(resources):
    assert [r["id"] for r in resources] == ["eschf", "fszn", "mns"]
    assert [r["title"] for r in resources] == ["ЭСЧФ", "ФСЗН", "ИМНС"]
    for r in resources:
        assert list(r) == ["id", "issues", "ready", "status", "title"], r
        issues = issues_by_id(r)
        assert issues["plugin"] == {"id": "plugin", "ok": True, "label": "Плагин"}, r
        assert issues["pcm"]["ok"] is True and issues["pcm"]["label"] == "AvPCM", r
        assert "sos_uc" not in issues, r  # a fresh list: the step is done
        assert issues["secure_protocols"]["label"] == "TLS", r
        assert r["status"] in ("ok", "warn", "bad") and isinstance(r["ready"], bool)


def test_status_follows_the_avest_installation(agent, sim):
    # The list sites' ports are fixed: held empty here, so no other scenario's
    # lists reach this agent's folders while it runs.
    sites = ResourceSites().start()
    try:
        status_follows_the_avest_installation(agent, sim)
    finally:
        sites.stop()


def status_follows_the_avest_installation(agent, sim):
    place_avest(agent)
    b = write_binding(agent, sim)
    p = agent.start(env={"ORVID_TEST_QUIT_FILE": agent.host_path(agent.tmp / "quit.now"),
                         "ORVID_TEST_BROWSER_LOG": agent.host_path(agent.tmp / "browser.log")})

    check_installed(status_job(sim, b["device_id"]))
    beat = wait_until(lambda: [r for r in sim.requests(HB) if "resources_prep" in r["json"].get("inventory", {})],
                      60, "a heartbeat with resources_prep")
    check_installed(beat[0]["json"]["inventory"]["resources_prep"])

    remove_avest(agent)
    after = status_job(sim, b["device_id"])
    for r in after:
        issues = issues_by_id(r)
        assert r["ready"] is False and r["status"] == "bad", r
        assert issues["plugin"]["ok"] is False and issues["plugin"]["detail"] == "сначала установите Ав…", r  # cut to 40 bytes
        assert issues["pcm"]["ok"] is False, r
        # The lists are still there: the step stays done without Avest.
        assert "sos_uc" not in issues, r
    quit_agent(agent, p)
