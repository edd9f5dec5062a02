"""Workplace configuration under Wine against loopback sites: the job
resource.configure installs the signed fake crypto kit (its setup records its
start), refreshes a stale revocation list and prepares the browser; an
unsigned kit, a kit with a climbing entry, list bodies that are no CRL, too
large or a server error leave the machine as it was, each with a clear line.
The status window's reboot question runs the recording shutdown."""

import json
import os
import shutil
import sys
import time
from pathlib import Path

import pytest
from scenario import quit_agent, wait_until, write_binding

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from platform_sim.sim_resources import ResourceSites, TestAuthority, crl_der, make_zip  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
FAKES = Path(os.environ.get("ORVID_WIN_FAKES", ROOT / "build" / "win" / "tests" / "fakes"))
KIT = "/files/programs/avest/AvPKISetup(bel).zip"
HB = "/api/agent/heartbeat"
DAY = 86400


def configure(sim, did, mode):
    job = sim.add_job(did, "resource.configure", {"resource_id": "eschf", "mode": mode})
    final = wait_until(lambda: [u for u in sim.state()["job_updates"]
                                if u["job_id"] == job["id"] and u["status"] != "running"], 60, "configure accepted")
    assert final[-1]["status"] == "done", final
    assert final[-1]["result"] == {"accepted": True, "resource_id": "eschf", "mode": mode}


def log_count(agent, needle):
    try:
        return agent.read_log().count(needle)
    except FileNotFoundError:
        return 0


def wait_line(agent, needle, before, timeout=90):
    wait_until(lambda: log_count(agent, needle) > before, timeout, needle)


def sos_issue(beat_or_list):
    eschf = [r for r in beat_or_list if r["id"] == "eschf"][0]
    return {i["id"]: i for i in (eschf["issues"] or [])}.get("sos_uc")


def place_edge(agent):
    """The fake browser where a machine-wide Edge lives."""
    app = agent.prefix / "drive_c" / "Program Files (x86)" / "Microsoft" / "Edge" / "Application"
    app.mkdir(parents=True, exist_ok=True)
    shutil.copyfile(FAKES / "edge" / "msedge.exe", app / "msedge.exe")


def test_configure_eschf_full_and_its_refusals(win_agent, sim):
    agent = win_agent
    place_edge(agent)
    now = int(time.time())
    crl_dir = agent.prefix / "drive_c" / "ProgramData" / "Avest" / "crl"
    crl_dir.mkdir(parents=True, exist_ok=True)
    old = now - 40 * DAY
    local = crl_dir / "ruc3.crl"
    ca = TestAuthority()
    (crl_dir / "nces_root.cer").write_bytes(ca.cert_der)
    old_body = ca.crl(old, next_update=old + 7 * DAY)  # overdue: stale
    published = now - 3600
    new_body = ca.crl(published)
    # Every local list is stale; the sites publish the same old lists, so
    # nothing is downloaded until ruc3 is republished below.
    ruc3 = "/wp-content/uploads/certificates/pki/ruc3.crl"
    family = {ruc3: "ruc3.crl", "/files/sertifikaty/kuc2.crl": "kuc2.crl",
              "/files/sertifikaty/cas_ruc3.crl": "cas_ruc3.crl", "/ca/mns-ca.crl": "mns-ca.crl",
              "/ca/mns-ra.crl": "mns-ra.crl"}

    sites = ResourceSites().start()
    try:
        for path, name in family.items():
            sites.publish(path, old_body, modified=old, head=405 if path.startswith("/files/") else 200)
            (crl_dir / name).write_bytes(old_body)
            os.utime(crl_dir / name, (old, old))

        signed = (FAKES / "avpkisetup" / "AvPKISetup2-signed.exe").read_bytes()
        unsigned = (FAKES / "avpkisetup" / "AvPKISetup2.exe").read_bytes()
        journal = agent.tmp / "fakes"
        b = write_binding(agent, sim)
        p = agent.start("--autostart", env={"ORVID_TEST_QUIT_FILE": agent.host_path(agent.tmp / "quit.now"),
                                            "ORVID_TEST_BROWSER_LOG": agent.host_path(agent.tmp / "browser.log"),
                                            "ORVID_FAKE_DIR": agent.host_path(journal)})
        did = b["device_id"]
        first = wait_until(lambda: [r for r in sim.requests(HB) if "resources_prep" in r["json"].get("inventory", {})],
                           60, "a heartbeat with resources_prep")
        assert sos_issue(first[0]["json"]["inventory"]["resources_prep"]) is not None  # the stale list shows

        # Refused kits: nothing is started.
        for name, archive, line in (
                ("climbing entry", make_zip([("../AvPKISetup2.exe", signed)]), "распаковка: некорректный путь в архиве"),
                ("unsigned setup", make_zip([("AvPKISetup(bel)/AvPKISetup2.exe", unsigned)]),
                 "подпись мастера не принята"),
                ("server error", None, "скачивание: HTTP 500")):
            sites.publish(KIT, archive or b"", status=200 if archive else 500)
            # The operation's own last line, written once it has let go.
            line = "configure eschf (crypto): " + line
            n = log_count(agent, line)
            configure(sim, did, "crypto")
            wait_line(agent, line, n)
            assert not (journal / "avpkisetup.log").exists(), name
        site_list = agent.prefix / "drive_c" / "ProgramData" / "Orvid" / "edge-iemode" / "sites.xml"
        reboot_stamp = agent.prefix / "drive_c" / "ProgramData" / "Orvid" / "avest" / "pending.reboot"
        assert not reboot_stamp.exists() and not site_list.exists()
        kits = agent.local / "Orvid" / "avest-kits"
        assert not (kits / "AvPKISetup2.exe").exists() and not (kits / "avtoken" / "AvPKISetup2.exe").exists()

        # Refused list bodies: the old list stays, byte for byte and by date.
        for name, body, status, line in (("captive page", b"<html>login</html>", 200, "ruc3.crl: скачать: не СОС"),
                                         ("unsigned list", crl_der(published), 200,
                                          "ruc3.crl: скачать: издатель списка не совпадает"),
                                         ("oversized", new_body + b"\0" * (16 << 20), 200, "больше 16 МБ"),
                                         ("server error", b"", 500, "ruc3.crl: скачать: HTTP 500")):
            sites.publish(ruc3, body, modified=published, status=status)
            n, ended = log_count(agent, line), log_count(agent, "configure eschf (sos)")
            configure(sim, did, "sos")
            wait_line(agent, line, n)
            wait_line(agent, "configure eschf (sos)", ended)  # and the operation has let go
            assert local.read_bytes() == old_body, name
            assert int(local.stat().st_mtime) == old, name

        # The full run: kit started, list refreshed, browser prepared, verdict.
        sites.publish(KIT, make_zip([("AvPKISetup(bel)/AvPKISetup2.exe", signed), ("readme.txt", b"x")]))
        sites.publish(ruc3, new_body, modified=published)
        n = log_count(agent, "configure eschf: ЭСЧФ: ")
        configure(sim, did, "full")
        wait_line(agent, "configure eschf: ЭСЧФ: ", n, timeout=150)
        log = agent.read_log()
        assert "configure: СОС: обновлено 1" in log, log[-3000:]
        verdict = [l for l in log.splitlines() if "configure eschf: ЭСЧФ: " in l][-1]
        assert ": готово" in verdict or (": частично — " in verdict and verdict.endswith(" · ЭЦП на носителе при входе")), verdict
        started = (journal / "avpkisetup.log").read_text("utf-8", "replace")
        assert started.startswith("--- avpkisetup\nself=") and "AvPKISetup(bel)" in started, started
        assert "IE mode" not in verdict, verdict  # the browser step is done
        assert '<open-in allow-redirect="true">IE11</open-in>' in site_list.read_text("utf-8", "replace")
        assert reboot_stamp.exists(), "the kit's install asks for a restart"
        assert local.read_bytes() == new_body
        assert local.stat().st_mtime > published  # dated by the check that found it the newest
        kit_gets = [r for r in sites.requests() if r["path"].startswith("/files/programs/")]
        assert kit_gets and all(r["ua"] == "OrvidAgent/avest-kit" for r in kit_gets)
        # The elevated half on its own, as the user's agent starts it through
        # the elevation prompt: it fetches the kit itself, and starts the
        # wizard from a folder it made among the administrators' own.
        helper_env = {"ORVID_FAKE_DIR": agent.host_path(journal)}
        (journal / "avpkisetup.log").unlink()
        code, out = agent.run("--orvid-kit-install", "AvToken", env=helper_env, timeout=120)
        assert code == 0, out
        # The helper logs among the administrators' own files; the running
        # agent's session.log keeps its lines.
        assert "main thin version=" in agent.read_log()
        helper_log = (agent.prefix / "drive_c" / "ProgramData" / "Orvid" / "staging" / "logs" /
                      "session.log").read_text("utf-8", "replace")
        assert "avest kit avtoken: " in helper_log and " signed by " in helper_log, helper_log
        started = (journal / "avpkisetup.log").read_text("utf-8", "replace")
        staging = "ProgramData\\Orvid\\staging\\avest-kit-"
        assert staging.lower() in started.lower() and "AvPKISetup(bel)" in started, started
        sites.publish(KIT, b"", status=500)
        (journal / "avpkisetup.log").unlink()
        code, out = agent.run("--orvid-kit-install", "avtoken", env=helper_env, timeout=120)
        assert code == 4, out  # the download's stage
        assert not (journal / "avpkisetup.log").exists()
        # The next heartbeat no longer lists the list as stale.
        t0 = time.time()
        wait_until(lambda: [r for r in sim.requests(HB) if r["time"] > t0 and
                            "resources_prep" in r["json"].get("inventory", {}) and
                            sos_issue(r["json"]["inventory"]["resources_prep"]) is None], 60,
                   "resources_prep without the stale list")
        quit_agent(agent, p)
    finally:
        sites.stop()
        ca.close()


@pytest.mark.skipif(not os.environ.get("DISPLAY"), reason="needs a display (Xvfb)")
def test_reboot_row_answers(win_agent, sim):
    """The reboot question after a kit install: "Позже" with no restart of
    ours cancels nothing; "Сейчас" schedules one through shutdown; "Позже"
    then cancels that one."""
    from fakes import calls, install_fakes
    from test_ui import d, start
    from ui_shot import client_rect, pin_display, probe, wait_visible

    box = win_agent
    pin_display(box, 96)
    install_fakes(box, ("shutdown",))
    stamp = box.prefix / "drive_c" / "ProgramData" / "Orvid" / "avest" / "pending.reboot"

    def ask():
        stamp.parent.mkdir(parents=True, exist_ok=True)
        stamp.write_text(f"{int(time.time())}\n")

    ask()
    p = start(box, sim, sim.add_binding())
    wait_visible(box)
    w = client_rect(box)[2]
    # The row sits below the header and the facts line; its two buttons end
    # at the right margin.
    row_y = d(12, 96) + d(16, 96) + d(1, 96) + d(15, 96) + d(2, 96) + d(14, 96)
    right = w - d(18, 96)
    now_x, later_x = right - d(50, 96), right - d(100, 96) - d(6, 96) - d(50, 96)

    def answer(x):
        time.sleep(1.0)  # the window repaints after a change a little later
        # A click that came before the row was laid out (a loaded machine
        # paints late) hit nothing and is made again; one that was taken
        # removed the stamp, so no button is pressed twice.
        for _ in range(5):
            probe(box, "click", x, row_y)
            try:
                wait_until(lambda: not stamp.exists(), 4, "the question answered")
                return
            except AssertionError:
                pass
        raise AssertionError("timed out waiting for the question answered")

    def show_again():
        ask()
        probe(box, "click", 100, row_y - d(4, 96))  # the first block's title: the window rebuilds

    answer(later_x)
    time.sleep(1.0)
    assert calls(box, "shutdown") == [], "nothing of ours to cancel"

    show_again()
    answer(now_x)
    wait_until(lambda: calls(box, "shutdown"), 20, "shutdown called")
    assert calls(box, "shutdown") == [["/r", "/t", "30", "/c", "Orvid Agent: перезагрузка для завершения настройки Авест/TLS"]]

    show_again()
    answer(later_x)
    wait_until(lambda: len(calls(box, "shutdown")) == 2, 20, "the restart cancelled")
    assert calls(box, "shutdown")[1] == ["/a"]
    quit_agent(box, p)
