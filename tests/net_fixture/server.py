#!/usr/bin/python3
"""Loopback servers for the net package's tests.

Makes a test CA and a server certificate (localhost, proxied.test) with the
openssl CLI, serves one aiohttp app on two plain ports and one TLS port, runs a
small forward/CONNECT proxy that sends every request to 127.0.0.1, writes the
ports to DIR/ready.json and stops when DIR/stop appears (or after a while).
"""
import argparse
import asyncio
import json
import os
import ssl
import subprocess
import sys
import time
from collections import defaultdict

from aiohttp import web, WSMsgType

STATE = {
    "peers": defaultdict(set),   # tag -> {(port, peer)}
    "ws_close": {},              # tag -> close code the client sent
    "proxy": [],                 # proxied request lines
}


def make_certs(d, prefix="", ca_name="Orvid Net Test CA"):
    def run(*args):
        subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    ca_key, ca_pem = os.path.join(d, prefix + "ca.key"), os.path.join(d, prefix + "ca.pem")
    srv_key, srv_csr, srv_pem = (os.path.join(d, prefix + n) for n in ("server.key", "server.csr", "server.pem"))
    ext = os.path.join(d, prefix + "server.ext")
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca_pem, "-days", "2",
        "-subj", "/CN=" + ca_name, "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", srv_key, "-out", srv_csr, "-subj", "/CN=localhost")
    with open(ext, "w") as f:
        f.write("basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost,DNS:proxied.test\n")
    run("x509", "-req", "-in", srv_csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial", "-out", srv_pem,
        "-days", "2", "-extfile", ext)
    return srv_pem, srv_key


def record(request):
    tag = request.headers.get("X-Test-Tag", "")
    if tag:
        peer = request.transport.get_extra_info("peername") if request.transport else None
        STATE["peers"][tag].add((request.url.port, str(peer)))


async def echo(request):
    record(request)
    body = await request.read()
    return web.json_response({
        "method": request.method,
        "path": request.path,
        "query": request.query_string,
        "headers": {k.lower(): v for k, v in request.headers.items()},
        "body": body.decode("utf-8", "replace"),
        "host": request.host,
    })


async def big(request):
    n = int(request.query.get("n", "0"))
    if request.query.get("chunked"):
        resp = web.StreamResponse()
        resp.enable_chunked_encoding()
        await resp.prepare(request)
        chunk = b"x" * 65536
        left = n
        while left > 0:
            k = min(left, len(chunk))
            await resp.write(chunk[:k])
            left -= k
        await resp.write_eof()
        return resp
    return web.Response(body=b"x" * n)


async def trickle(request):
    # A body of n bytes in pieces, ms apart; with cut, the connection ends after cut bytes.
    n = int(request.query.get("n", "0"))
    ms = int(request.query.get("ms", "0"))
    cut = int(request.query.get("cut", "-1"))
    status = int(request.query.get("status", "200"))
    resp = web.StreamResponse(status=status)
    resp.content_length = n
    await resp.prepare(request)
    sent = 0
    while sent < n:
        k = min(n - sent, 16384)
        if 0 <= cut < sent + k:
            await resp.write(b"t" * (cut - sent))
            await asyncio.sleep(0.05)
            request.transport.close()
            return resp
        await resp.write(b"t" * k)
        sent += k
        if ms:
            await asyncio.sleep(ms / 1000)
    await resp.write_eof()
    return resp


async def redirect(request):
    record(request)
    code = int(request.query.get("code", "302"))
    raise {301: web.HTTPMovedPermanently, 302: web.HTTPFound, 303: web.HTTPSeeOther,
           307: web.HTTPTemporaryRedirect, 308: web.HTTPPermanentRedirect}[code](location=request.query["to"])


async def loop_redirect(request):
    return web.HTTPFound(location="/loop")


async def slow(request):
    await asyncio.sleep(int(request.query.get("ms", "1000")) / 1000)
    return web.Response(text="slow")


async def drop(request):
    record(request)
    transport = request.transport
    # Answer normally, then close the kept-alive connection behind the client's back.
    asyncio.get_running_loop().call_later(0.1, lambda: transport and transport.close())
    return web.Response(text="dropped soon")


SEEN_TRANSPORTS = set()


async def kill_on_reuse(request):
    # A second request on a kept-alive connection is dropped unanswered, the
    # way a server that timed the connection out at that moment behaves.
    record(request)
    t = request.transport
    if id(t) in SEEN_TRANSPORTS:
        t.abort()
        raise asyncio.CancelledError()
    SEEN_TRANSPORTS.add(id(t))
    return web.Response(text="first on this connection")


async def conns(request):
    return web.json_response({"count": len(STATE["peers"].get(request.query.get("tag", ""), set()))})


async def proxylog(request):
    return web.json_response(STATE["proxy"])


async def wsclose(request):
    return web.json_response({"code": STATE["ws_close"].get(request.query.get("tag", ""), 0)})


async def ws(request):
    mode = request.query.get("mode", "echo")
    tag = request.headers.get("X-Test-Tag", "")
    if mode == "deny":
        return web.Response(status=401, text='{"error":"unauthorized device"}')
    w = web.WebSocketResponse(autoping=True, max_msg_size=8 << 20)
    await w.prepare(request)
    if mode == "headers":
        await w.send_str(json.dumps({k.lower(): v for k, v in request.headers.items()}))
    if mode == "big":
        try:
            await w.send_str("y" * (2 << 20))
        except ConnectionError:
            return w  # the client refuses it and hangs up: that is the point
    if mode == "hello":
        await w.send_str('{"type":"hello"}')
    if mode == "badutf8":
        # a text frame whose bytes are not UTF-8, which send_str cannot make
        await w._writer.send(b'{"type":"\xff\xfe"}', binary=False)
    async for msg in w:
        if msg.type == WSMsgType.TEXT:
            await w.send_str(msg.data)
        elif msg.type == WSMsgType.BINARY:
            await w.send_bytes(msg.data)
        elif msg.type == WSMsgType.CLOSE:
            break
    STATE["ws_close"][tag] = w.close_code or 0
    return w


async def pipe(reader, writer):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            writer.write(data)
            await writer.drain()
    except Exception:
        pass
    finally:
        try:
            writer.close()
        except Exception:
            pass


async def proxy_conn(reader, writer):
    try:
        head = await reader.readuntil(b"\r\n\r\n")
    except Exception:
        writer.close()
        return
    lines = head.decode("latin-1").split("\r\n")
    method, target, version = lines[0].split(" ", 2)
    auth = any(l.lower().startswith("proxy-authorization:") for l in lines[1:])
    STATE["proxy"].append({"method": method, "target": target, "auth": auth})
    if method == "CONNECT":
        host, port = target.rsplit(":", 1)
        if host == "refused.test":
            writer.write(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
            await writer.drain()
            writer.close()
            return
        ur, uw = await asyncio.open_connection("127.0.0.1", int(port))
        writer.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
        await writer.drain()
    else:
        from urllib.parse import urlsplit
        u = urlsplit(target)
        ur, uw = await asyncio.open_connection("127.0.0.1", u.port or 80)
        origin = (u.path or "/") + ("?" + u.query if u.query else "")
        rest = "\r\n".join(l for l in lines[1:] if not l.lower().startswith("proxy-authorization:"))
        uw.write(f"{method} {origin} {version}\r\n{rest}".encode("latin-1"))
    await asyncio.gather(pipe(reader, uw), pipe(ur, writer))


async def main(d, lifetime):
    srv_pem, srv_key = make_certs(d)
    app = web.Application(client_max_size=16 << 20)
    app.add_routes([
        web.route("*", "/echo", echo), web.get("/big", big), web.get("/trickle", trickle), web.route("*", "/redirect", redirect),
        web.get("/loop", loop_redirect), web.get("/slow", slow), web.get("/drop", drop), web.route("*", "/kill-on-reuse", kill_on_reuse),
        web.get("/conns", conns), web.get("/proxylog", proxylog), web.get("/wsclose", wsclose),
        web.get("/ws", ws),
    ])
    runner = web.AppRunner(app, keepalive_timeout=60)
    await runner.setup()
    sites = {}
    for name in ("http", "http2"):
        s = web.TCPSite(runner, "127.0.0.1", 0)
        await s.start()
        sites[name] = s
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(srv_pem, srv_key)
    s = web.TCPSite(runner, "127.0.0.1", 0, ssl_context=ctx)
    await s.start()
    sites["https"] = s
    # Signed by a CA nobody trusts unless a test names its file.
    other_pem, other_key = make_certs(d, "other-", "Orvid Net Untrusted CA")
    octx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    octx.load_cert_chain(other_pem, other_key)
    s = web.TCPSite(runner, "127.0.0.1", 0, ssl_context=octx)
    await s.start()
    sites["https_other"] = s
    # TLS 1.3 only, as a hardened server may be.
    ctx13 = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx13.minimum_version = ssl.TLSVersion.TLSv1_3
    ctx13.load_cert_chain(srv_pem, srv_key)
    s = web.TCPSite(runner, "127.0.0.1", 0, ssl_context=ctx13)
    await s.start()
    sites["https13"] = s
    proxy = await asyncio.start_server(proxy_conn, "127.0.0.1", 0)
    ports = {n: s._server.sockets[0].getsockname()[1] for n, s in sites.items()}
    ports["proxy"] = proxy.sockets[0].getsockname()[1]
    tmp = os.path.join(d, "ready.tmp")
    with open(tmp, "w") as f:
        json.dump(ports, f)
    os.replace(tmp, os.path.join(d, "ready.json"))
    end = time.monotonic() + lifetime
    stop = os.path.join(d, "stop")
    while not os.path.exists(stop) and time.monotonic() < end:
        await asyncio.sleep(0.1)
    await runner.cleanup()


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--lifetime", type=float, default=300)
    a = ap.parse_args()
    try:
        asyncio.run(main(a.dir, a.lifetime))
    except Exception as e:  # visible to the test through the missing ready file
        with open(os.path.join(a.dir, "error.txt"), "w") as f:
            f.write(repr(e))
        sys.exit(1)
