"""Remote-desktop endpoints of the simulator: platform-allocated IDs and the
public server settings, with control routes for their variants.

Variants of /api/public/rustdesk-config (404, non-JSON, missing keys, hostile
hosts) go through /_sim/script like every other scripted answer; the routes
here change what the unscripted answer holds.
"""
import json
import secrets

from aiohttp import web


def new_rd_id(taken):
    """An ID of the platform's form: "ov" and a number of at least 1000."""
    while True:
        rid = "ov%d" % (100000 + secrets.randbelow(900000))
        if rid not in taken:
            return rid


async def allocate_rd_id(sim, request):
    b, err = sim.device_of(request, need_id=False)
    if err is not None:
        return err
    st = sim.state
    did = b["device_id"]
    if did in st.rd_ids:
        return sim_json(sim, {"rustdesk_id": st.rd_ids[did], "allocated": False})
    rid = new_rd_id(set(st.rd_ids.values()))
    st.rd_ids[did] = rid
    return sim_json(sim, {"rustdesk_id": rid, "allocated": True})


def sim_json(sim, obj, status=200):
    # compact, as the platform writes it
    return web.json_response(obj, status=status, dumps=lambda o: json.dumps(o, separators=(",", ":")))


async def ctl_rustdesk_config(sim, request):
    """POST a JSON object: its keys replace those of the public settings
    (a key set to null is removed)."""
    body = await request.json()
    if not isinstance(body, dict):
        return web.json_response({"error": "object expected"}, status=400)
    cfg = sim.state.rustdesk_config
    for k, v in body.items():
        if v is None:
            cfg.pop(k, None)
        else:
            cfg[k] = v
    return web.json_response({"ok": True, "rustdesk_config": cfg})


async def ctl_rd_ids(sim, request):
    """POST {"device_id": ..., "rustdesk_id": ...}: the ID the platform hands out for that device."""
    body = await request.json()
    sim.state.rd_ids[body["device_id"]] = body["rustdesk_id"]
    return web.json_response({"ok": True})


def install(sim, router):
    router.add_post("/api/agent/allocate-rd-id", lambda r: allocate_rd_id(sim, r))
    router.add_post("/_sim/rustdesk/config", lambda r: ctl_rustdesk_config(sim, r))
    router.add_post("/_sim/rustdesk/ids", lambda r: ctl_rd_ids(sim, r))
