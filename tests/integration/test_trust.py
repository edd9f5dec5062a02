"""What runs inside the agent when a user can write beside it: the installer
started from Downloads must not start a planted copy of a Windows tool, the
agent must not load a planted copy of a system DLL, and the product imports
at load time only DLLs that Windows always takes from the system folder."""

import re
import shutil
import subprocess

from conftest import WIN_EXE
from fakes import FAKES, calls, install_fakes
from scenario import wait_until
from test_install import bind, heartbeat_key, run_exe

# Windows 10/11 KnownDLLs (HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\KnownDLLs)
# and ntdll, which is always the system's own.
KNOWN_DLLS = {
    "advapi32", "clbcatq", "combase", "comdlg32", "coml2", "difxapi", "gdi32", "gdiplus", "imagehlp", "imm32",
    "kernel32", "kernelbase", "msctf", "msvcrt", "normaliz", "nsi", "ole32", "oleaut32", "psapi", "rpcrt4",
    "sechost", "setupapi", "shcore", "shell32", "shlwapi", "user32", "wldap32", "wow64", "wow64cpu", "wow64win",
    "ws2_32", "ntdll",
}
# What the agent needs of the others, and cryptsp, where Windows' ADVAPI32
# forwards its Crypt* provider functions; each is planted beside it below.
PLANTED_DLLS = ("version", "userenv", "wtsapi32", "wintrust", "crypt32", "bcrypt", "secur32", "mswsock", "winhttp",
                "cryptsp")
# ADVAPI32 exports that Windows forwards to DLLs outside KnownDLLs (cryptsp.dll,
# cryptbase.dll): a static import of one makes the loader search for that DLL
# beside the executable. Wine's ADVAPI32 implements them itself, so only the
# import table shows it.
FORWARDED = re.compile(r"^(Crypt(AcquireContext|ReleaseContext|GenKey|DeriveKey|DestroyKey|SetKeyParam|GetKeyParam|"
                       r"ExportKey|ImportKey|Encrypt|Decrypt|CreateHash|HashData|HashSessionKey|DestroyHash|"
                       r"SignHash|VerifySignature|GenRandom|GetUserKey|SetProvParam|GetProvParam|SetHashParam|"
                       r"GetHashParam|DuplicateKey|DuplicateHash|SetProvider|GetDefaultProvider|EnumProviders|"
                       r"EnumProviderTypes|ContextAddRef)\w*|SystemFunction03[26]|SystemFunction04[01])$")
PLANTED_TOOLS = ("schtasks", "powershell", "cmd")
SCALE = {"ORVID_TEST_TIME_SCALE": "0.1"}


def planted_marks(folder, suffix):
    return sorted(p.name for p in folder.iterdir() if p.name.lower().endswith(suffix))


def advapi32_imports(dump):
    """The function names objdump -p lists under ADVAPI32.dll."""
    names, inside = [], False
    for line in dump.splitlines():
        m = re.match(r"\s*DLL Name: (\S+)", line)
        if m:
            inside = m.group(1).lower() == "advapi32.dll"
            continue
        m = re.match(r"\s*[0-9a-f]+\s+(\d+\s+)?([A-Za-z_][\w@]*)$", line)
        if inside and m:
            names.append(m.group(2))
    return names


def test_product_imports_only_known_dlls_and_carries_its_manifest():
    dump = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", str(WIN_EXE)], capture_output=True, text=True,
                          check=True).stdout
    imports = {m.lower().removesuffix(".dll") for m in re.findall(r"DLL Name: (\S+)", dump)}
    assert "kernel32" in imports, dump[:2000]
    assert imports <= KNOWN_DLLS, sorted(imports - KNOWN_DLLS)
    forwarded = [n for n in advapi32_imports(dump) if FORWARDED.match(n)]
    assert forwarded == [], forwarded
    data = WIN_EXE.read_bytes()
    # The others are loaded on first use (GNU ld's delay imports leave the
    # directory entry empty, so objdump does not list them): by name.
    for dll in ("version", "crypt32", "bcrypt", "wintrust", "secur32", "winhttp"):
        assert f"{dll}.dll".encode() in data.lower(), dll

    start = data.find(b"<assembly")
    assert start >= 0, "no application manifest"
    manifest = data[start:data.find(b"</assembly>", start)].decode("utf-8")
    assert re.search(r'requestedExecutionLevel\s+level="asInvoker"', manifest), manifest
    assert "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}" in manifest, manifest  # Windows 10 and 11
    assert re.search(r"<dpiAwareness[^>]*>\s*PerMonitorV2", manifest), manifest
    # The tooltips need the common controls' version 6; Windows takes that
    # assembly from its own side-by-side store, never from beside the exe.
    assert re.search(r'name="Microsoft\.Windows\.Common-Controls"\s+version="6\.0\.0\.0"', manifest), manifest


def test_install_from_downloads_starts_no_planted_tool(win_agent, sim):
    box = win_agent
    install_fakes(box)
    # Let Wine run a planted cmd.exe as it would a program of its own (the
    # system's cmd stays Wine's).
    code, out = box.wine("reg", "add", r"HKCU\Software\Wine\DllOverrides", "/v", "cmd.exe", "/t", "REG_SZ",
                         "/d", "native,builtin", "/f")
    assert code == 0, out
    bind(box, sim)
    downloads = box.user_dir / "Downloads"
    downloads.mkdir(exist_ok=True)
    shutil.copyfile(WIN_EXE, downloads / "orvid-agent.exe")
    plant = FAKES / "planted_tool" / "planted_tool.exe"
    for folder in (downloads, box.tmp):  # beside the exe, and the working folder
        for tool in PLANTED_TOOLS:
            shutil.copyfile(plant, folder / f"{tool}.exe")
    # The plant runs when named by path: its mark is what the search would leave.
    code, out = box.wine(r"C:\users\%s\Downloads\schtasks.exe" % box.user_dir.name, "/probe")
    assert code == 0, out
    assert planted_marks(downloads, ".ran") == ["schtasks.exe.ran"]
    (downloads / "schtasks.exe.ran").unlink()

    code, out = run_exe(box, r"C:\users\%s\Downloads\orvid-agent.exe" % box.user_dir.name, "--install")
    for folder in (downloads, box.tmp):
        assert planted_marks(folder, ".ran") == [], folder
    assert code == 0, out
    # The tools ran, from the system folder.
    assert any("/Create" in c for c in calls(box, "schtasks")), calls(box, "schtasks")
    assert calls(box, "powershell")


def test_agent_loads_no_planted_dll_beside_it(win_agent, sim):
    box = win_agent
    b = bind(box, sim)
    folder = box.user_dir / "Downloads"
    folder.mkdir(exist_ok=True)
    shutil.copyfile(WIN_EXE, folder / "orvid-agent.exe")
    for dll in PLANTED_DLLS:
        shutil.copyfile(FAKES / "planted_dll" / "planted.dll", folder / f"{dll}.dll")
    # Told to prefer native DLLs, Wine takes a planted one as Windows would.
    overrides = "mscoree,mshtml=;" + ",".join(PLANTED_DLLS) + "=n,b"
    env = dict(SCALE, WINEDLLOVERRIDES=overrides)
    p = subprocess.Popen(["wine", r"C:\users\%s\Downloads\orvid-agent.exe" % box.user_dir.name], env=box.env(env),
                         cwd=str(folder), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    box.procs.append(p)
    # It starts, logs and binds: a heartbeat with its inventory (file
    # versions, the session, hashes and the stored secrets on the way).
    beat = lambda: heartbeat_key(sim, b["device_id"], "agent_install")  # noqa: E731
    wait_until(lambda: p.poll() is not None or beat(), 90, "a heartbeat with the inventory, or the agent's end")
    # Wine's own user32 imports version.dll (Windows' does not), so Wine loads
    # the planted one for itself before the agent runs; the agent's calls
    # still go to the system's copy, or it would have crashed on the first.
    assert planted_marks(folder, ".loaded") in ([], ["version.dll.loaded"])
    assert p.poll() is None, "the agent ended"
    assert beat() and box.read_log(), "no heartbeat or no session log"


def test_product_is_copied_to_the_page_file_when_run_from_a_share_or_a_stick():
    # IMAGE_FILE_REMOVABLE_RUN_FROM_SWAP | IMAGE_FILE_NET_RUN_FROM_SWAP: the loader
    # never reads a trimmed page of the image again from the medium it started from.
    data = WIN_EXE.read_bytes()
    pe = int.from_bytes(data[0x3C:0x40], "little")
    assert data[pe:pe + 4] == b"PE\0\0"
    characteristics = int.from_bytes(data[pe + 22:pe + 24], "little")
    assert characteristics & 0x0C00 == 0x0C00, hex(characteristics)
    dump = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", str(WIN_EXE)], capture_output=True, text=True,
                          check=True).stdout
    assert "copy to swap file if on removable media" in dump and "copy to swap file if on network media" in dump, \
        dump[:800]
