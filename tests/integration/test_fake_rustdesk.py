"""The fake remote-desktop program itself, natively and under Wine: what the
agent meets in the real one must stay in the fake. The setup unpacks, writes
its stamp last, starts the unpacked copy and ends; an elevated start with no
arguments adds the hidden service helper; the first save rewrites the files
from memory (password sealed, plain ID dropped for its sealed form, unknown
keys gone, a broken file reset); a running server never re-reads and
overwrites, and saves RustDesk2.toml again on a later serial update; a UUID
mismatch gives a random ten-digit ID that is saved; --get-id answers without
a server; the pipe is one per machine. Its windows are checked in
test_connect_links.py."""

import json
import os
import re
import shutil
import subprocess
import time
from pathlib import Path

import pytest

from scenario import rd_journal, wait_until

ROOT = Path(__file__).resolve().parents[2]
WIN_FAKES = Path(os.environ.get("ORVID_WIN_FAKES", ROOT / "build" / "win" / "tests" / "fakes"))
NATIVE_FAKES = Path(os.environ.get("ORVID_NATIVE_FAKES", ROOT / "build" / "host" / "tests" / "fakes"))


class Fake:
    def __init__(self, agent):
        self.agent = agent
        src = WIN_FAKES / "rustdesk" / "fake_rustdesk.exe" if agent.kind == "win" else NATIVE_FAKES / "rustdesk" / "fake_rustdesk"
        assert src.exists(), src
        self.setup = agent.tmp / "rustdesk-setup.exe"
        shutil.copyfile(src, self.setup)
        os.chmod(self.setup, 0o755)
        self.image = agent.local / "rustdesk"
        self.cfg = agent.roaming / "RustDesk" / "config"
        self.control({})
        self.procs = []

    def control(self, switches):
        (self.agent.tmp / "rd-control.json").write_text(json.dumps(switches))

    def env(self, extra=None):
        a = self.agent
        e = {"ORVID_FAKE_RD_JOURNAL": a.host_path(a.tmp / "rd-journal.jsonl"),
             "ORVID_FAKE_RD_CONTROL": a.host_path(a.tmp / "rd-control.json")}
        e.update(extra or {})
        return a.env(e)

    def start(self, exe, *args, extra=None):
        cmd = (["wine"] if self.agent.kind == "win" else []) + [str(exe)] + list(args)
        # Its standard error, with Wine's own error lines, for a start that
        # goes wrong (the copy a setup starts writes there too under Wine).
        err = self.agent.tmp / f"rd-stderr-{len(self.procs)}.txt"
        env = self.env(dict({"WINEDEBUG": "-all,err+all"}, **(extra or {})))
        with open(err, "wb") as f:
            p = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=f)
        p.stderr_path = err
        self.procs.append(p)
        return p

    def run(self, exe, *args, extra=None, timeout=40):
        p = self.start(exe, *args, extra=extra)
        out, _ = p.communicate(timeout=timeout)
        return p.returncode, out.decode("utf-8", "replace")

    def unpack(self):
        seen = len(rd_journal(self.agent, "version"))
        rc, _ = self.run(self.setup, "--version")
        assert rc == 0, self.start_report()
        try:
            wait_until(lambda: len(rd_journal(self.agent, "version")) > seen or rd_journal(self.agent, "start-failed"),
                       30, "the unpacked copy's start")
        except AssertionError as e:
            raise AssertionError(f"{e}\n{self.start_report()}") from None
        assert not rd_journal(self.agent, "start-failed"), self.start_report()
        return self.image / "rustdesk.exe"

    def start_report(self):
        """What the setup journaled of the copies it started (process ID, exit
        code or still running), what each copy wrote and the setup's own
        standard error with Wine's error lines."""
        lines = []
        for role in ("started", "start-unanswered", "start-failed"):
            lines += [f"{role}: {j}" for j in rd_journal(self.agent, role)]
        for j in rd_journal(self.agent, "started"):
            out = j.get("output") or ""
            if out:
                path = Path(out[2:].replace("\\", "/")) if out[1:2] == ":" else Path(out)
                text = path.read_text("utf-8", "replace") if path.exists() else "(no file)"
                lines.append(f"copy {j.get('child_pid')} wrote: {text[-3000:]!r}")
        for p in self.procs:
            path = getattr(p, "stderr_path", None)
            if path and path.exists():
                lines.append(f"stderr of {p.args}: {path.read_text('utf-8', 'replace')[-3000:]!r}")
        return "\n".join(lines)

    def journal(self, role):
        return rd_journal(self.agent, role)

    def stop(self):
        self.control({"close": True})
        for p in self.procs:
            if not exited(p, 2):
                p.kill()
                exited(p, 10)


def exited(p, within):
    try:
        p.wait(timeout=within)
        return True
    except subprocess.TimeoutExpired:
        return False


@pytest.fixture
def fake(agent):
    f = Fake(agent)
    yield f
    f.stop()


def test_the_setup_unpacks_stamps_last_hands_over_and_ends(fake):
    exe = fake.unpack()
    copy = fake.journal("version")[-1]
    assert Path(copy["exe"].replace("\\", "/")).name == "rustdesk.exe" and "rustdesk" in copy["exe"].lower()
    meta = fake.image / "meta.toml"
    assert meta.exists() and (fake.image / "librustdesk.dll").exists() and exe.exists()
    assert meta.stat().st_mtime >= (fake.image / "data" / "app.so").stat().st_mtime >= exe.stat().st_mtime
    # Another build: the folder is cleared before it is written again.
    (fake.image / "stale.txt").write_text("x")
    meta.write_text("stamp = 'older-build'\n")
    fake.unpack()
    assert fake.journal("setup")[-1].get("cleared") is True
    assert not (fake.image / "stale.txt").exists() and "older-build" not in meta.read_text()
    # An elevated start with no arguments, not installed: the hidden helper first.
    assert exited(fake.start(fake.setup, extra={"ORVID_STANDIN_ELEVATED": "1"}), 30)
    main = wait_until(lambda: fake.journal("main"), 30, "the main window")[-1]
    assert main["portable_service"] is True
    helper = wait_until(lambda: fake.journal("portable-service"), 30, "the service helper")[-1]
    assert helper["argv"][0] == "--portable-service"


def test_a_servers_saves_rewrite_the_files_from_memory(fake):
    exe = fake.unpack()
    fake.cfg.mkdir(parents=True, exist_ok=True)
    (fake.cfg / "RustDesk.toml").write_text("id = 'ov4321'\npassword = 'Plain-Secret9'\nlegacy = 'x'\n")
    (fake.cfg / "RustDesk2.toml").write_text("relay-server = 'r.example'\nrendezvous_server = 'h.example'\n\n"
                                             "[options]\napprove-mode = 'click'\n")
    server = fake.start(exe, "--server")
    wait_until(lambda: fake.journal("server"), 30, "the server's start")
    one = (fake.cfg / "RustDesk.toml").read_text()
    two = (fake.cfg / "RustDesk2.toml").read_text()
    assert "\nid =" not in "\n" + one and "legacy" not in one, one
    assert "enc_id = '00" in one and "password = '00" in one and "Plain-Secret9" not in one, one
    assert "relay-server" not in two and "approve-mode = 'click'" in two and "rendezvous_server" in two, two
    sealed = [l for l in one.splitlines() if l.startswith("password")][0]

    # An edit while it runs is never read, and its next save (the salt a
    # --get-id asks for) puts the memory copy back.
    (fake.cfg / "RustDesk.toml").write_text(one.replace(sealed, "password = 'Other-Secret8'"))
    rc, out = fake.run(exe, "--get-id")
    assert rc == 0 and out.strip() == "ov4321", out
    assert fake.journal("get-id")[-1]["from"] == "server"
    now = wait_until(lambda: (lambda t: "salt = '" in t and t)((fake.cfg / "RustDesk.toml").read_text()), 20, "salt")
    assert sealed in now and "Other-Secret8" not in now, now
    server.kill()
    server.wait(timeout=20)

    # A file that does not parse: a new ID and no password.
    (fake.cfg / "RustDesk.toml").write_text(now + "password = 'twice'\n")
    fake.control({})
    server = fake.start(exe, "--server")
    s = wait_until(lambda: fake.journal("server")[1:], 30, "the second start")[-1]
    assert s.get("reset") is True and s["password_set"] is False and s["id"] != "ov4321", s


def test_get_id_answers_from_the_file_without_a_server(fake):
    exe = fake.unpack()
    rc, out = fake.run(exe, "--get-id")
    made = out.strip()
    assert rc == 0 and made.isdigit() and len(made) >= 9, (rc, out)
    assert "enc_id = '00" in (fake.cfg / "RustDesk.toml").read_text()
    rc, out = fake.run(exe, "--get-id")
    assert rc == 0 and out.strip() == made
    assert fake.journal("get-id")[-1]["from"] == "file"


def test_the_pipe_is_one_per_machine(agent, fake):
    exe = fake.unpack()
    first = fake.start(exe, "--server")
    wait_until(lambda: fake.journal("server"), 30, "the first server")
    # A second server of the same exe closes the first and ends itself.
    second = fake.start(exe, "--server")
    t0 = time.time()
    assert exited(second, 15) and exited(first, 15)
    assert second.returncode in (-1, 255) and first.returncode in (-1, 255)
    assert time.time() - t0 < 10
    assert fake.journal("server")[-1]["pipe"] == "busy"

    # Another RustDesk's server holds the pipe: ours ends, that one stays.
    other_dir = agent.tmp / "personal"
    other_dir.mkdir()
    other = other_dir / "rustdesk.exe"
    shutil.copyfile(exe, other)
    os.chmod(other, 0o755)
    shutil.copyfile(fake.image / "librustdesk.dll", other_dir / "librustdesk.dll")
    personal = fake.start(other, "--server")
    wait_until(lambda: len(fake.journal("server")) >= 3, 30, "the personal server")
    ours = fake.start(exe, "--server")
    assert exited(ours, 15) and ours.returncode in (-1, 255)
    assert not exited(personal, 2)


def test_a_uuid_mismatch_gives_a_random_ghost_id_that_is_saved(fake):
    exe = fake.unpack()
    fake.cfg.mkdir(parents=True, exist_ok=True)
    (fake.cfg / "RustDesk.toml").write_text("id = 'ov4321'\n")
    # The rendezvous server holds another machine's registration of the ID.
    fake.control({"uuid_mismatch": ["ov4321"]})
    server = fake.start(exe, "--server")
    s = wait_until(lambda: fake.journal("server"), 30, "the server")[-1]
    ghost = s["id"]
    assert s["uuid_mismatch"] == "ov4321" and ghost.isdigit() and 1000000000 <= int(ghost) <= 1999999999, s
    rc, out = fake.run(exe, "--get-id")
    assert rc == 0 and out.strip() == ghost
    server.kill()
    server.wait(timeout=20)
    # Saved: the file answers with it without a server, and it is kept at the next start.
    rc, out = fake.run(exe, "--get-id")
    assert rc == 0 and out.strip() == ghost and fake.journal("get-id")[-1]["from"] == "file"
    assert "ov4321" not in (fake.cfg / "RustDesk.toml").read_text()
    fake.start(exe, "--server")
    again = wait_until(lambda: fake.journal("server")[1:], 30, "the second start")[-1]
    assert again["id"] == ghost and "uuid_mismatch" not in again, again


def test_a_uuid_mismatch_comes_a_round_trip_after_the_start_or_later(fake):
    exe = fake.unpack()
    fake.cfg.mkdir(parents=True, exist_ok=True)
    (fake.cfg / "RustDesk.toml").write_text("id = 'ov4321'\n")
    # Until the rendezvous server answers, the server answers with the ID it loaded.
    fake.control({"uuid_mismatch": ["ov4321"], "rendezvous_ms": 8000})
    server = fake.start(exe, "--server")

    def served():
        rc, out = fake.run(exe, "--get-id")
        return rc == 0 and fake.journal("get-id")[-1]["from"] == "server" and out.strip()
    assert wait_until(served, 8, "the server's answer") == "ov4321"
    s = wait_until(lambda: fake.journal("server"), 30, "the server")[-1]
    ghost = s["id"]
    assert s["uuid_mismatch"] == "ov4321" and ghost != "ov4321", s
    server.kill()
    server.wait(timeout=20)
    # A later registration meets a mismatch that was not there at the start.
    (fake.cfg / "RustDesk.toml").write_text("id = 'ov5555'\n")
    fake.control({"rendezvous_ms": 200})
    fake.start(exe, "--server")
    wait_until(lambda: fake.journal("server")[1:], 30, "the second start")
    rc, out = fake.run(exe, "--get-id")
    assert rc == 0 and out.strip() == "ov5555", out
    fake.control({"uuid_mismatch": "ov5555", "rendezvous_ms": 200})
    late = wait_until(lambda: [e for e in fake.journal("event") if e.get("event") == "uuid_mismatch"], 30,
                      "the later mismatch")[-1]
    assert late["was"] == "ov5555" and late["id"].isdigit(), late
    rc, out = fake.run(exe, "--get-id")
    assert rc == 0 and out.strip() == late["id"]


def test_the_rendezvous_server_refuses_a_known_id_from_a_new_address_with_a_new_key(fake):
    exe = fake.unpack()
    fake.cfg.mkdir(parents=True, exist_ok=True)
    toml = fake.cfg / "RustDesk.toml"

    def start_and_stop(expect_ghost):
        n = len(fake.journal("server"))
        server = fake.start(exe, "--server")
        s = wait_until(lambda: fake.journal("server")[n:], 30, "the server")[-1]
        server.kill()
        server.wait(timeout=20)
        assert ("uuid_mismatch" in s) == expect_ghost, s
        return s

    toml.write_text("id = 'ov4321'\n")
    start_and_stop(False)
    key_pair = toml.read_text().split("key_pair = ", 1)[1].split("key_confirmed", 1)[0]
    assert len(re.findall(r"\d+", key_pair)) == 96, key_pair  # a made key pair: 64 and 32 bytes
    # Another address with the key it registered: the ID stays.
    fake.control({"ip": "198.51.100.7"})
    text = toml.read_text()
    toml.write_text("id = 'ov4321'\n" + text[text.index("key_pair"):])
    start_and_stop(False)
    # Another address again, and a new key: another machine's, says the server.
    fake.control({"ip": "203.0.113.5"})
    toml.write_text("id = 'ov4321'\n")
    s = start_and_stop(True)
    assert s["uuid_mismatch"] == "ov4321" and s["id"] != "ov4321", s


def test_a_late_get_id_line_comes_after_cmd_has_returned(agent, fake):
    if agent.kind != "win":
        pytest.skip("cmd is Windows' own")
    exe = fake.unpack()
    fake.control({"get_id_late": True})
    out_file = agent.tmp / "id.txt"
    batch = agent.tmp / "get-id.cmd"
    batch.write_text(f'"{agent.host_path(exe)}" --get-id > "{agent.host_path(out_file)}"\r\n')
    # Waited for as a process: Wine's own output pipe outlives cmd.
    cmd = fake.start("cmd.exe", "/C", agent.host_path(batch))
    assert exited(cmd, 20) and cmd.returncode == 0
    assert fake.journal("get-id")[-1].get("late") is True, fake.journal("get-id")
    assert out_file.exists() and out_file.read_text().strip() == "", "cmd returned after the line"
    line = wait_until(lambda: out_file.read_text().strip(), 20, "the late line")
    # Started directly, the line comes at once.
    rc, out = fake.run(exe, "--get-id")
    assert rc == 0 and out.strip() == line


def test_a_serial_update_saves_rustdesk2_later_over_an_edit(fake):
    exe = fake.unpack()
    fake.cfg.mkdir(parents=True, exist_ok=True)
    (fake.cfg / "RustDesk2.toml").write_text("rendezvous_server = 'h.example'\n\n[options]\napprove-mode = 'click'\n")
    fake.control({"serial_update_ms": 1500})
    fake.start(exe, "--server")
    wait_until(lambda: fake.journal("server"), 30, "the server")
    # An edit after the first save is put back by the later one.
    rd2 = fake.cfg / "RustDesk2.toml"
    rd2.write_text(rd2.read_text().replace("approve-mode = 'click'", "approve-mode = 'password'"))
    wait_until(lambda: [e for e in fake.journal("event") if e.get("event") == "saved"], 20, "the serial update")
    text = rd2.read_text()
    assert "approve-mode = 'click'" in text and "serial" in text, text


def test_a_main_window_hosts_the_server_and_gives_way(agent, fake):
    if agent.kind == "win" and not os.environ.get("DISPLAY"):
        pytest.skip("needs a display (Xvfb): without one Wine makes no windows")
    exe = fake.unpack()
    main = fake.start(exe)
    try:
        m = wait_until(lambda: fake.journal("main"), 30, "the main window")[-1]
    except AssertionError as e:
        # Whether the start ended, or still runs without a window, and what it
        # and Wine wrote.
        state = "still running" if main.poll() is None else f"ended with {main.returncode}"
        raise AssertionError(f"{e}: the start {state}\n{fake.start_report()}") from None
    assert m["in_process_server"] is True and m["id"], m
    # Its server registered, saved the files from memory and answers --get-id.
    assert "key_confirmed = true" in (fake.cfg / "RustDesk.toml").read_text()
    rc, out = fake.run(exe, "--get-id")
    assert rc == 0 and out.strip() == m["id"] and fake.journal("get-id")[-1]["from"] == "server", out
    # A second plain start restores the open one and ends with 1.
    second = fake.start(exe)
    assert exited(second, 30) and second.returncode == 1
    assert fake.journal("main")[-1]["restored"] == m["pid"]
    # A --server now sends Close: the main window ends with -1, and the new server too.
    server = fake.start(exe, "--server")
    assert exited(main, 15) and main.returncode in (-1, 255)
    assert exited(server, 15) and server.returncode in (-1, 255)
    assert fake.journal("server")[-1]["pipe"] == "busy"
    # A server that does start runs its side processes: the codec probe ends by itself.
    fake.control({"hwcodec_ms": 300})
    fake.start(exe, "--server")
    probe = wait_until(lambda: fake.journal("check-hwcodec"), 30, "the codec probe")[-1]
    assert probe["argv"] == ["--check-hwcodec-config"]
