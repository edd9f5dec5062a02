"""The web cabinet's bind page as the simulator serves it: the address a
pairing names, with a button that confirms the pairing as a signed-in user
would. scripts/run opens it (or confirms by itself) so a newcomer sees the
agent bind."""

import html

from aiohttp import web


def add_routes(sim, router):
    router.add_get("/cabinet/bind/{pid}", lambda request: bind_page(sim, request))
    router.add_post("/cabinet/bind/{pid}", lambda request: bind_confirm(sim, request))


def _page(title, body, status=200):
    text = ("<!doctype html><html lang=\"ru\"><head><meta charset=\"utf-8\">"
            f"<title>{html.escape(title)}</title></head><body>"
            f"<h1>{html.escape(title)}</h1>{body}</body></html>")
    return web.Response(status=status, text=text, content_type="text/html")


async def bind_page(sim, request):
    pid = request.match_info["pid"]
    p = sim.state.pairings.get(pid)
    if p is None:
        return _page("Привязка не найдена", "<p>Код привязки неизвестен или устарел.</p>", status=404)
    host = html.escape(p.get("hostname") or "компьютер")
    if p["confirmed"] is not None:
        return _page("ПК привязан", f"<p>{host} уже привязан к кабинету.</p>")
    return _page("Привязать ПК",
                 f"<p>Компьютер {host} просит привязку к вашему кабинету.</p>"
                 f"<form method=\"post\" action=\"/cabinet/bind/{html.escape(pid)}\">"
                 "<button type=\"submit\">Подтвердить привязку</button></form>")


async def bind_confirm(sim, request):
    pid = request.match_info["pid"]
    p = sim.state.pairings.get(pid)
    if p is None:
        return _page("Привязка не найдена", "<p>Код привязки неизвестен или устарел.</p>", status=404)
    if p["confirmed"] is None:
        p["confirmed"] = sim.state.add_binding(fingerprint=p["fingerprint"], email="owner@example.test")
    return _page("ПК привязан", "<p>Готово: агент получит привязку при следующем опросе.</p>")
