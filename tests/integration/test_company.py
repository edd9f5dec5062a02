"""A company's IE-mode site list under Wine: a machine policy names the
company's own list, which already holds the portal hosts. Preparing a portal
leaves that list and its policy exactly as they were, writes every other
machine setting, and the portal counts as ready; so it does, with a warning,
when the list is on a web server the agent does not read. A list set as a
user policy is the company's too: no list of ours is named above it, a list
saved as UTF-16 is read, a list that serves one portal makes that portal ready
and the others not, and a company's user list policy is not hidden by a
machine one of ours."""

import json
import re
import sys
from pathlib import Path

from scenario import quit_agent, wait_until, write_binding
from test_resources import issues_by_id, place_avest, status_job
from test_workplace import configure, log_count, place_edge

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from platform_sim.sim_resources import PORTAL_PORTS  # noqa: E402

EDGE = r"HKLM\Software\Policies\Microsoft\Edge"
USER_EDGE = r"HKCU\Software\Policies\Microsoft\Edge"
USER_ENTERPRISE = r"HKCU\Software\Policies\Microsoft\Internet Explorer\Main\EnterpriseMode"
ENTERPRISE = r"HKLM\Software\Policies\Microsoft\Internet Explorer\Main\EnterpriseMode"
PROTOCOLS = r"HKLM\SYSTEM\CurrentControlSet\Control\SecurityProviders\SCHANNEL\Protocols"
# Machine settings besides the site list, as (key, value, data).
WRITTEN = [
    (EDGE, "InternetExplorerIntegrationReloadInIEModeAllowed", "0x1"),
    (EDGE + r"\PopupsAllowedForUrls", "1", None),
    (PROTOCOLS + r"\TLS 1.0\Client", "Enabled", "0x1"),
    (PROTOCOLS + r"\TLS 1.2\Client", "Enabled", "0x1"),
    (PROTOCOLS + r"\SSL 3.0\Client", "Enabled", "0x1"),
]
FAILED = "configure eschf (browser): "
FINISHED = "configure eschf (browser) finished"


def reg_value(agent, key, name):
    code, out = agent.wine("reg", "query", key, "/v", name)
    if code != 0:
        return None
    for line in out.splitlines():
        parts = line.split(None, 2)
        if len(parts) == 3 and parts[0] == name:
            return parts[2].strip()
    return None


def browser_configure(agent, sim, did):
    """One browser preparation, waited out to its end: a later registry edit
    by the test must not race the agent's own writes."""
    ended = log_count(agent, FINISHED) + log_count(agent, FAILED)
    configure(sim, did, "browser")
    wait_until(lambda: log_count(agent, FINISHED) + log_count(agent, FAILED) > ended, 90, "the browser preparation ended")


def portal_hosts(hosts, rid):
    return [h for h in hosts if int(h.split("/")[0].rsplit(":", 1)[1]) in PORTAL_PORTS[rid]]


def site_list(entries):
    """A company's v.2 list: (host, open-in) pairs."""
    body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<site-list version=\"5\">\r\n"
    body += "".join(f"<site url=\"{h}\"><compat-mode>IE8Enterprise</compat-mode><open-in>{o}</open-in></site>\r\n"
                    for h, o in entries)
    return (body + "</site-list>\r\n").encode("utf-8")


def rows_by_id(sim, did):
    return {r["id"]: r for r in status_job(sim, did)}


def all_written(agent):
    return all(reg_value(agent, k, v) is not None for k, v, _ in WRITTEN)


def test_company_site_list_is_left_alone_and_the_rest_is_written(win_agent, sim):
    agent = win_agent
    place_edge(agent)
    place_avest(agent)
    b = write_binding(agent, sim)
    p = agent.start("--autostart", env={"ORVID_TEST_QUIT_FILE": agent.host_path(agent.tmp / "quit.now"),
                                        "ORVID_TEST_BROWSER_LOG": agent.host_path(agent.tmp / "browser.log")})
    did = b["device_id"]

    # The agent's own list first: it names the portal hosts the company's must hold.
    own = agent.prefix / "drive_c" / "ProgramData" / "Orvid" / "edge-iemode" / "sites.xml"
    browser_configure(agent, sim, did)
    assert own.exists() and all_written(agent), agent.read_log()[-2000:]
    text = own.read_text("utf-8")
    assert '<open-in allow-redirect="true">IE11</open-in>' in text and "allow-redirect" not in text.split("<site ")[1].split(">")[0]
    assert reg_value(agent, EDGE, "DefaultPopupsSetting") is None
    hosts = re.findall(r'<site url="([^"]+)"', text)
    assert len(hosts) >= 3, text

    # Pop-ups for every site, as earlier agents allowed them beside their own list: removed.
    code, out = agent.wine("reg", "add", EDGE, "/v", "DefaultPopupsSetting", "/t", "REG_DWORD", "/d", "1", "/f")
    assert code == 0, out
    browser_configure(agent, sim, did)
    assert reg_value(agent, EDGE, "DefaultPopupsSetting") is None

    # The company's list and policy; every other machine setting undone.
    corp = agent.prefix / "drive_c" / "corp" / "sites.xml"
    corp.parent.mkdir(parents=True, exist_ok=True)
    body = "<site-list version=\"3\">\r\n<site url=\"http://erp.corp.example\"><compat-mode>IE11</compat-mode>" \
           "<open-in>IE11</open-in></site>\r\n"
    body += "".join(f"<site url=\"{h}\"><open-in>IE11</open-in></site>\r\n" for h in hosts) + "</site-list>"
    corp.write_bytes(body.encode("utf-8"))
    url = "file:///C:/corp/sites.xml"
    for key, name in ((EDGE, "InternetExplorerIntegrationSiteList"), (ENTERPRISE, "SiteList")):
        code, out = agent.wine("reg", "add", key, "/v", name, "/t", "REG_SZ", "/d", url, "/f")
        assert code == 0, out
    # The company's own pop-up setting beside its own list.
    code, out = agent.wine("reg", "add", EDGE, "/v", "DefaultPopupsSetting", "/t", "REG_DWORD", "/d", "1", "/f")
    assert code == 0, out
    for args in (("delete", PROTOCOLS, "/f"), ("delete", EDGE + r"\PopupsAllowedForUrls", "/f"),
                 ("delete", EDGE, "/v", "InternetExplorerIntegrationReloadInIEModeAllowed", "/f")):
        code, out = agent.wine("reg", *args)
        assert code == 0, out
    assert not all_written(agent)

    failed_before = log_count(agent, FAILED)
    browser_configure(agent, sim, did)
    assert log_count(agent, FAILED) == failed_before, agent.read_log()[-2000:]
    for key, name, data in WRITTEN:
        got = reg_value(agent, key, name)
        assert got is not None and (data is None or got == data), (key, name, got)
    assert corp.read_bytes() == body.encode("utf-8")
    assert reg_value(agent, EDGE, "InternetExplorerIntegrationSiteList") == url
    assert reg_value(agent, ENTERPRISE, "SiteList") == url
    assert reg_value(agent, EDGE, "DefaultPopupsSetting") == "0x1"

    eschf = [r for r in status_job(sim, did) if r["id"] == "eschf"][0]
    browser = issues_by_id(eschf).get("browser")
    assert browser is None or browser["ok"] is True, eschf
    assert eschf["ready"] is True, eschf

    # The company's list on a web server: not read, so not checked; the portal stays ready.
    web = "https://intranet.corp.example/ie/sites.xml"
    code, out = agent.wine("reg", "add", EDGE, "/v", "InternetExplorerIntegrationSiteList", "/t", "REG_SZ", "/d",
                           web, "/f")
    assert code == 0, out
    browser_configure(agent, sim, did)
    wait_until(lambda: log_count(agent, FAILED) > failed_before or
               issues_by_id([r for r in status_job(sim, did) if r["id"] == "eschf"][0]).get("browser"),
               90, "the web list reported")
    assert log_count(agent, FAILED) == failed_before, agent.read_log()[-2000:]
    eschf = [r for r in status_job(sim, did) if r["id"] == "eschf"][0]
    browser = issues_by_id(eschf)["browser"]
    assert browser["ok"] is False and browser["detail"].startswith("политика организации"), eschf
    assert eschf["ready"] is True and eschf["status"] == "warn", eschf
    assert reg_value(agent, EDGE, "InternetExplorerIntegrationSiteList") == web

    # The company's list as a user policy, holding every portal: it is the one
    # Edge reads, so no list of ours is named by a machine policy above it.
    for key, name in ((EDGE, "InternetExplorerIntegrationSiteList"), (ENTERPRISE, "SiteList")):
        code, out = agent.wine("reg", "delete", key, "/v", name, "/f")
        assert code == 0, out
    user_list = agent.prefix / "drive_c" / "corp" / "user-sites.xml"
    every = site_list([(h, "IE11") for h in hosts])
    user_list.write_bytes(every)
    user_url = "file:///C:/corp/user-sites.xml"
    code, out = agent.wine("reg", "add", USER_EDGE, "/v", "InternetExplorerIntegrationSiteList", "/t", "REG_SZ", "/d",
                           user_url, "/f")
    assert code == 0, out
    browser_configure(agent, sim, did)
    assert log_count(agent, FAILED) == failed_before, agent.read_log()[-2000:]
    assert reg_value(agent, EDGE, "InternetExplorerIntegrationSiteList") is None
    assert reg_value(agent, ENTERPRISE, "SiteList") is None
    assert reg_value(agent, USER_ENTERPRISE, "SiteList") is None
    assert reg_value(agent, USER_EDGE, "InternetExplorerIntegrationSiteList") == user_url
    assert user_list.read_bytes() == every
    rows = rows_by_id(sim, did)
    for rid in ("eschf", "fszn"):
        browser = issues_by_id(rows[rid]).get("browser")
        assert browser is None or browser["ok"] is True, rows[rid]
        assert rows[rid]["ready"] is True, rows[rid]

    # The same list saved by Windows PowerShell 5.1 (UTF-16LE with a mark, the
    # declaration still saying UTF-8): read as it is, every portal still served.
    wide = every.decode("utf-8").encode("utf-16-le")
    user_list.write_bytes(b"\xff\xfe" + wide)
    rows = rows_by_id(sim, did)
    for rid in ("eschf", "fszn"):
        browser = issues_by_id(rows[rid]).get("browser")
        assert browser is None or browser["ok"] is True, rows[rid]
        assert rows[rid]["ready"] is True, rows[rid]
    assert user_list.read_bytes() == b"\xff\xfe" + wide

    # A company's list policy set as a user policy: Edge reads a list policy
    # whole from the machine's scope when it is set there, so ours go beside
    # the company's entries in the user's and leave the machine's.
    popups = EDGE + r"\PopupsAllowedForUrls"
    user_popups = USER_EDGE + r"\PopupsAllowedForUrls"
    agent.wine("reg", "delete", user_popups, "/f")
    code, out = agent.wine("reg", "add", user_popups, "/v", "1", "/t", "REG_SZ", "/d", "[*.]intranet.corp.example", "/f")
    assert code == 0, out
    assert reg_value(agent, popups, "1") is not None
    browser_configure(agent, sim, did)
    assert log_count(agent, FAILED) == failed_before, agent.read_log()[-2000:]
    code, out = agent.wine("reg", "query", popups)
    assert code != 0, out
    assert reg_value(agent, user_popups, "1") == "[*.]intranet.corp.example"
    ours = [reg_value(agent, user_popups, str(i)) for i in range(2, 12)]
    ours = [v for v in ours if v is not None]
    assert sorted(ours) == sorted({h.split("/")[0] for h in hosts}), ours

    # The same list serving the social fund only, the VAT portal's hosts kept
    # out of IE mode: each portal is judged by its own hosts.
    only = site_list([(h, "IE11") for h in portal_hosts(hosts, "fszn")] +
                     [(h, "None") for h in portal_hosts(hosts, "eschf")])
    user_list.write_bytes(only)
    rows = rows_by_id(sim, did)
    assert rows["fszn"]["ready"] is True, rows["fszn"]
    browser = issues_by_id(rows["fszn"]).get("browser")
    assert browser is None or browser["ok"] is True, rows["fszn"]
    for rid in ("eschf", "mns"):
        browser = issues_by_id(rows[rid])["browser"]
        assert browser["ok"] is False and browser["detail"].startswith("политика организации"), rows[rid]
        assert rows[rid]["ready"] is False, rows[rid]
    assert user_list.read_bytes() == only
    quit_agent(agent, p)



ZONES = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings"
POLICY_ZONES = r"Software\Policies\Microsoft\Windows\CurrentVersion\Internet Settings"


def test_company_zone_policies_decide_the_portal_and_are_not_fought(win_agent, sim):
    """Security_zones_map_edit only closes the Sites dialog: the portal's
    hosts still go into the user's Trusted sites and the portal is ready. A
    company's policy that disables ActiveX in Trusted sites is left unwritten
    and keeps the portal from ready; so does a Site to Zone list that puts
    the portal's host in another zone."""
    agent = win_agent
    place_edge(agent)
    place_avest(agent)
    b = write_binding(agent, sim)
    p = agent.start("--autostart", env={"ORVID_TEST_QUIT_FILE": agent.host_path(agent.tmp / "quit.now"),
                                        "ORVID_TEST_BROWSER_LOG": agent.host_path(agent.tmp / "browser.log")})
    did = b["device_id"]
    # The portals of the simulator are 127.0.0.1 on ports of their own: one zone-map key.
    host_key = ZONES + r"\ZoneMap\Domains\0.1\0\127"
    failed_before = log_count(agent, FAILED)

    code, out = agent.wine("reg", "add", "HKCU\\" + POLICY_ZONES, "/v", "Security_zones_map_edit", "/t", "REG_DWORD",
                           "/d", "1", "/f")
    assert code == 0, out
    browser_configure(agent, sim, did)
    assert log_count(agent, FAILED) == failed_before, agent.read_log()[-2000:]
    assert reg_value(agent, host_key, "https") == "0x2"
    eschf = rows_by_id(sim, did)["eschf"]
    browser = issues_by_id(eschf).get("browser")
    assert browser is None or browser["ok"] is True, eschf
    assert eschf["ready"] is True, eschf

    # ActiveX disabled in Trusted sites by a computer policy: left to it, and named.
    code, out = agent.wine("reg", "delete", ZONES + r"\Zones\2", "/v", "1200", "/f")
    assert code == 0, out
    code, out = agent.wine("reg", "add", "HKLM\\" + POLICY_ZONES + r"\Zones\2", "/v", "1200", "/t", "REG_DWORD",
                           "/d", "3", "/f")
    assert code == 0, out
    browser_configure(agent, sim, did)
    assert reg_value(agent, ZONES + r"\Zones\2", "1200") is None
    assert reg_value(agent, ZONES + r"\Zones\2", "1201") == "0x0"
    eschf = rows_by_id(sim, did)["eschf"]
    browser = issues_by_id(eschf)["browser"]
    assert browser["ok"] is False and browser["detail"].startswith("политика организации"), eschf
    assert eschf["ready"] is False, eschf
    code, out = agent.wine("reg", "delete", "HKLM\\" + POLICY_ZONES + r"\Zones\2", "/f")
    assert code == 0, out

    # A Site to Zone list that puts the portal's host in the intranet zone.
    code, out = agent.wine("reg", "add", "HKLM\\" + POLICY_ZONES + r"\ZoneMapKey", "/v", "127.0.0.1", "/t", "REG_SZ",
                           "/d", "1", "/f")
    assert code == 0, out
    try:
        eschf = rows_by_id(sim, did)["eschf"]
        browser = issues_by_id(eschf)["browser"]
        assert browser["ok"] is False and browser["detail"].startswith("политика организации"), eschf
        assert eschf["ready"] is False, eschf
    finally:
        agent.wine("reg", "delete", "HKLM\\" + POLICY_ZONES + r"\ZoneMapKey", "/f")
        agent.wine("reg", "delete", "HKCU\\" + POLICY_ZONES, "/v", "Security_zones_map_edit", "/f")
    quit_agent(agent, p)
