"""Scenario harness: runs the real agent (cross-built under Wine, or the native
build with the stand-in OS layer) in a private sandbox, next to the platform
simulator on loopback."""

import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests"))

import wine_stacks  # noqa: E402 (found through the path above)

# Engineers with private build folders point these elsewhere.
WIN_EXE = Path(os.environ.get("ORVID_WIN_EXE", ROOT / "build" / "win" / "apps" / "agent" / "orvid-agent.exe"))
NATIVE_EXE = Path(os.environ.get("ORVID_NATIVE_EXE", ROOT / "build" / "host" / "apps" / "agent" / "orvid-agent"))


def _wine_base_prefix() -> Path:
    return Path(os.environ.get("ORVID_WINE_BASE_PREFIX", ROOT / "build" / "wine" / "prefix"))


def clone_prefix(dest: Path) -> Path:
    """A private prefix: hard links for the bulk, real copies of what Wine
    rewrites in place, so the shared base stays untouched."""
    base = _wine_base_prefix()
    if not (base / "system.reg").exists():
        raise RuntimeError(f"no initialised Wine prefix at {base}; run scripts/test or scripts/run")
    subprocess.run(["cp", "-al", str(base), str(dest)], check=True)
    # The user profile is where the agent writes: a real copy, so that no
    # scenario writes through a link into the base or into another scenario,
    # and without what the unit tests left in the base's profile.
    users = dest / "drive_c" / "users"
    shutil.rmtree(users)
    shutil.copytree(base / "drive_c" / "users", users, symlinks=True)
    for leftover in users.glob("*/AppData/*/Orvid"):
        shutil.rmtree(leftover)
    # A machine without the agent, whatever the unit tests left in the base;
    # and nothing the agent rewrites in place may be a link into the base.
    for machine_wide in ("Program Files/Orvid", "ProgramData/Orvid"):
        shutil.rmtree(dest / "drive_c" / machine_wide, ignore_errors=True)
    # Desktop, Downloads and the like link to the Linux home: what a scenario
    # writes there (shortcuts, a downloaded agent) stays in the sandbox.
    for link in users.glob("*/*"):
        if link.is_symlink():
            link.unlink()
            link.mkdir()
    for reg in dest.glob("*.reg"):
        data = reg.read_bytes()
        reg.unlink()
        reg.write_bytes(data)
    # Names the base's running server: the clone must start its own.
    (dest / "wineserver").unlink(missing_ok=True)
    return dest


class Sandbox:
    """One agent world: its folders, its environment and how to start it."""

    kind = "?"

    def __init__(self, tmp: Path):
        self.tmp = tmp
        self.procs = []

    # Overridden by the two kinds.
    def env(self, extra=None):
        raise NotImplementedError

    def command(self, args):
        raise NotImplementedError

    @property
    def roaming(self) -> Path:
        raise NotImplementedError

    @property
    def local(self) -> Path:
        raise NotImplementedError

    @property
    def orvid_dir(self) -> Path:
        return self.roaming / "Orvid"

    @property
    def log_dir(self) -> Path:
        return self.orvid_dir / "logs"

    def start(self, *args, env=None):
        # Output goes to a file of its own: nothing need drain it, a process
        # the agent starts cannot hold it open, and what an agent that ended
        # early wrote (its entry line, Wine's error lines) stays to be read.
        out = self.tmp / f"agent-output-{len(self.procs)}.txt"
        with open(out, "wb") as f:
            p = subprocess.Popen(self.command(list(args)), env=self.env(self.process_env(env)), cwd=str(self.tmp),
                                 stdin=subprocess.DEVNULL, stdout=f, stderr=subprocess.STDOUT)
        p.output_path = out
        self.procs.append(p)
        return p

    def process_env(self, env):
        # A test build then says on standard error that it reached main.
        return dict({"ORVID_TEST_ENTRY_LINE": "1"}, **(env or {}))

    def run(self, *args, env=None, timeout=30):
        # A pipe here: its end of file waits for every process that holds it,
        # the helpers the run started too, as the callers expect.
        p = subprocess.Popen(self.command(list(args)), env=self.env(env), cwd=str(self.tmp),
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.procs.append(p)
        out, _ = p.communicate(timeout=timeout)
        return p.returncode, out.decode("utf-8", "replace")

    def host_path(self, p: Path) -> str:
        """The path as the agent sees it."""
        return str(p)

    def read_log(self, name="session.log") -> str:
        p = self.log_dir / name
        return p.read_text("utf-8", "replace") if p.exists() else ""

    def wait_for_log(self, needle, name="session.log", timeout=20.0) -> str:
        deadline = time.time() + timeout
        text = ""
        while time.time() < deadline:
            text = self.read_log(name)
            if needle in text:
                return text
            time.sleep(0.1)
        raise AssertionError(f"{needle!r} not in {name} after {timeout}s; log:\n{text[-4000:]}")

    def diagnose(self) -> str:
        """What a failed scenario leaves behind: each agent process's state and
        the end of its output."""
        lines = []
        for i, p in enumerate(self.procs):
            state = "running" if p.poll() is None else f"exit {p.returncode}"
            lines.append(f"agent process {i} (pid {p.pid}): {state}")
            out = _pending_output(p)
            crash = wine_stacks.compact(out, WIN_EXE) if "Unhandled exception:" in out else []
            lines += ["  " + l for l in crash]
            tail = out.splitlines()[-12:]
            if p.poll() is not None:
                # An agent that ended: Wine's own error lines say what the
                # loader or the runtime met before the log could.
                errs = [l for l in out.splitlines() if ":err:" in l or l.startswith("err:")]
                lines += ["  wine | " + l[:200] for l in errs[-40:] if l not in tail]
            for l in tail:
                lines.append("  | " + l[:200])
        try:
            log = self.read_log()
        except Exception:  # noqa: BLE001  (a sandbox without a log yet)
            log = ""
        if log:
            lines.append("session.log, last lines:")
            lines += ["  | " + l[:200] for l in log.splitlines()[-25:]]
        return "\n".join(lines)

    def stop_all(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                try:
                    p.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    pass


class WineSandbox(Sandbox):
    kind = "win"

    def __init__(self, tmp: Path):
        super().__init__(tmp)
        self.prefix = clone_prefix(tmp / "prefix")
        users = [u for u in (self.prefix / "drive_c" / "users").iterdir() if u.name != "Public"]
        self.user_dir = users[0]
        self._base_env = dict(os.environ)
        self._base_env.update({
            "WINEPREFIX": str(self.prefix),
            "WINEDEBUG": "-all",
            "WINEDLLOVERRIDES": "mscoree,mshtml=",
            "WINEARCH": "win64",
        })
        # The prefix's server and services start as every prefix of the
        # checkout does, detached from our pipes. Its desktop too: started by an agent, the desktop process would
        # inherit the agent's output and hold our pipe open after it exits.
        subprocess.run(["bash", "-c", 'source "$1" && orvid_wine_start && orvid_desktop_hold', "bash",
                        str(ROOT / "scripts" / "wine-env")],
                       env=self._base_env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=180)

    def env(self, extra=None):
        e = dict(self._base_env)
        e.update(extra or {})
        return e

    def command(self, args):
        return ["wine", str(WIN_EXE)] + args

    def wine(self, *args, timeout=60):
        r = subprocess.run(["wine"] + list(args), env=self.env(), stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=timeout)
        return r.returncode, r.stdout.decode("utf-8", "replace") + r.stderr.decode("utf-8", "replace")

    def host_path(self, p: Path) -> str:
        # Wine maps the Linux root as drive Z:.
        return "Z:" + str(Path(p).resolve()).replace("/", "\\")

    @property
    def roaming(self) -> Path:
        return self.user_dir / "AppData" / "Roaming"

    @property
    def local(self) -> Path:
        return self.user_dir / "AppData" / "Local"

    def process_env(self, env):
        # Wine's error lines of the agent's own process go to its output file.
        return dict({"WINEDEBUG": "-all,err+all"}, **super().process_env(env))

    def diagnose(self) -> str:
        text = super().diagnose()
        if any(p.poll() is None for p in self.procs):
            text += "\n" + self.thread_stacks()
        return text

    def thread_stacks(self) -> str:
        """One line per thread of each running agent, from Wine's debugger."""
        return "\n".join(wine_stacks.running(WIN_EXE, self.env()))

    def stop_all(self):
        super().stop_all()
        subprocess.run(["wineserver", "-k"], env=self._base_env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class NativeSandbox(Sandbox):
    kind = "native"

    def __init__(self, tmp: Path):
        super().__init__(tmp)
        for d in ("roaming", "local", "temp", "standin", "programfiles", "programdata"):
            (tmp / d).mkdir(parents=True, exist_ok=True)

    def env(self, extra=None):
        e = dict(os.environ)
        e.update({
            "APPDATA": str(self.tmp / "roaming"),
            "LOCALAPPDATA": str(self.tmp / "local"),
            "TEMP": str(self.tmp / "temp"),
            "TMP": str(self.tmp / "temp"),
            "ProgramFiles": str(self.tmp / "programfiles"),
            "ProgramData": str(self.tmp / "programdata"),
            "ORVID_STANDIN_ROOT": str(self.tmp / "standin"),
            "ASAN_OPTIONS": "detect_leaks=0",
        })
        e.update(extra or {})
        return e

    def command(self, args):
        return [str(self._exe())] + args

    def _exe(self) -> Path:
        """The agent under a path of this sandbox's own: it stops every other
        process of its image, and a scenario running beside this one must not
        count as one of them."""
        exe = self.tmp / "bin" / NATIVE_EXE.name
        if not exe.exists():
            exe.parent.mkdir(parents=True, exist_ok=True)
            try:
                os.link(NATIVE_EXE, exe)
            except OSError:
                shutil.copy2(NATIVE_EXE, exe)
        return exe

    @property
    def roaming(self) -> Path:
        return self.tmp / "roaming"

    @property
    def local(self) -> Path:
        return self.tmp / "local"


def _pending_output(p) -> str:
    """What the process has written so far, without waiting for more."""
    path = getattr(p, "output_path", None)
    if path is not None:
        try:
            return path.read_bytes().decode("utf-8", "replace")
        except OSError:
            return ""
    f = p.stdout
    if f is None or f.closed:
        return ""
    try:
        os.set_blocking(f.fileno(), False)
        data = f.read()
    except (OSError, ValueError):
        return ""
    return data.decode("utf-8", "replace") if data else ""


def _available(kind):
    return (WIN_EXE if kind == "win" else NATIVE_EXE).exists()


def pytest_configure(config):
    """Scenarios may run in parallel (pytest -n N). Each worker then gets an X
    display of its own: the window scenarios read pixels off the whole screen,
    and another worker's windows must not be in the picture."""
    config.addinivalue_line("markers", "alone: measures time or threads, so runs when no other scenario does")
    if not os.environ.get("PYTEST_XDIST_WORKER") or not os.environ.get("DISPLAY") or not shutil.which("Xvfb"):
        return
    r, w = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                            pass_fds=(w,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    os.close(w)
    with os.fdopen(r) as f:
        number = f.readline().strip()
    if not number.isdigit():
        proc.kill()
        raise RuntimeError("Xvfb did not report its display")
    os.environ["DISPLAY"] = ":" + number
    config._orvid_xvfb = proc


def pytest_unconfigure(config):
    proc = getattr(config, "_orvid_xvfb", None)
    if proc is not None:
        proc.terminate()
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """A failed scenario reports what its agents and the simulator were doing."""
    outcome = yield
    rep = outcome.get_result()
    if rep.when != "call" or not rep.failed or not hasattr(rep.longrepr, "addsection"):
        return
    parts = []
    sim = item.funcargs.get("sim")
    if sim is not None:
        try:
            reqs = sim.requests()
            t0 = reqs[0]["time"] if reqs else 0
            seen = [f"{r['time'] - t0:6.1f}s {r['method']} {r['path']}" for r in reqs[-12:]]
            parts.append(f"simulator: {len(reqs)} requests, last:\n  " + "\n  ".join(seen))
        except Exception as e:  # the simulator itself may be what failed
            parts.append(f"simulator: no request log ({e})")
    for name in ("agent", "win_agent"):
        box = item.funcargs.get(name)
        if box is not None:
            parts.append(box.diagnose())
    rep.longrepr.addsection("scenario diagnostics", "\n".join(parts))


@pytest.fixture(params=["win", "native"])
def agent(request, tmp_path):
    """A sandbox for each agent build; scenarios run against both."""
    kind = request.param
    if not _available(kind):
        pytest.fail(f"{kind} agent not built")
    box = WineSandbox(tmp_path) if kind == "win" else NativeSandbox(tmp_path)
    yield box
    box.stop_all()


@pytest.fixture
def win_agent(tmp_path):
    if not _available("win"):
        pytest.fail("win agent not built")
    box = WineSandbox(tmp_path)
    yield box
    box.stop_all()


@pytest.fixture
def sim():
    """The platform simulator on a free loopback port."""
    from platform_sim.client import SimProcess  # noqa: WPS433 (provided by the simulator package)
    s = SimProcess()
    s.start()
    yield s
    s.stop()
