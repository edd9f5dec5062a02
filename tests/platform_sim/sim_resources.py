"""The outside sites of the workplace resources on loopback: the certification
centre's main and download sites and the tax portal's site, on the ports the
test build points them at. They publish revocation lists (with Last-Modified,
HEAD and one-byte ranges) and the crypto kits' archives, and answer as a test
scripts them.

    sites = ResourceSites().start()
    sites.publish("/files/sertifikaty/ruc3.crl", der_bytes, modified=ts)
    sites.publish("/ca/mns-ca.crl", b"", status=500)    # every GET fails
    sites.publish("/x.crl", body, modified=ts, head=405)  # HEAD refused, ranged GET answers
    gate = threading.Event()
    sites.publish("/kit.zip", body, hold=gate)  # half the body, the rest once gate is set
    ...
    sites.stop()

Also a certification authority of its own (openssl) that issues genuine,
signed revocation lists dated as a test asks, a small maker of well-formed but
unsigned CRLs in DER (as an attacker on the way could send), and a maker of
ZIP archives.

The ports are fixed (the test build names them), so the sites of one
scenario at a time: start() waits for another scenario's sites to stop.
"""
import email.utils
import fcntl
import io
import os
import subprocess
import tempfile
import threading
import time
import zipfile
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CC_SITE = 18499
CC_DOWNLOAD = 18500
TAX_SITE = 18497
# The ports of each live portal's site-list hosts, as the test build names them.
PORTAL_PORTS = {"eschf": (18491,), "fszn": (18492, 18493), "mns": (18495, 18496, 18497)}
PORTS_LOCK = "/tmp/orvid-resource-sites.lock"


def _der(tag, body):
    n = len(body)
    if n < 0x80:
        head = bytes([tag, n])
    elif n < 0x100:
        head = bytes([tag, 0x81, n])
    elif n < 0x10000:
        head = bytes([tag, 0x82, n >> 8, n & 0xFF])
    else:
        head = bytes([tag, 0x83, n >> 16, (n >> 8) & 0xFF, n & 0xFF])
    return head + body


class TestAuthority:
    """A CA made with openssl; crl() gives a list it signed (DER)."""

    __test__ = False  # a helper, not a test class

    _CNF = """[ca]
default_ca = d
[d]
dir = {dir}
database = $dir/index.txt
new_certs_dir = $dir
certificate = $dir/cert.pem
private_key = $dir/key.pem
default_md = sha256
crlnumber = $dir/crlnumber
policy = any
[any]
commonName = supplied
[v2]
authorityKeyIdentifier = keyid:always
"""

    def __init__(self, name="Test NCES Root CA"):
        self._tmp = tempfile.TemporaryDirectory(prefix="orvid-ca-")
        d = self._tmp.name
        open(os.path.join(d, "index.txt"), "w").close()
        with open(os.path.join(d, "crlnumber"), "w") as f:
            f.write("1000\n")
        with open(os.path.join(d, "ca.cnf"), "w") as f:
            f.write(self._CNF.format(dir=d))
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/key.pem",
                        "-out", d + "/cert.pem", "-subj", "/CN=" + name, "-days", "3650", "-set_serial", "1",
                        "-addext", "basicConstraints=critical,CA:TRUE",
                        "-addext", "keyUsage=critical,keyCertSign,cRLSign"],
                       check=True, capture_output=True)
        self.cert_der = subprocess.run(["openssl", "x509", "-in", d + "/cert.pem", "-outform", "DER"],
                                       check=True, capture_output=True).stdout

    def crl(self, this_update, next_update=None):
        """A v2 list of this CA issued at the UNIX time this_update, due at
        next_update (this_update + 30 days when not given)."""
        d = self._tmp.name
        fmt = lambda t: time.strftime("%Y%m%d%H%M%SZ", time.gmtime(t))
        nxt = next_update if next_update is not None else this_update + 30 * 86400
        pem = subprocess.run(["openssl", "ca", "-config", d + "/ca.cnf", "-gencrl", "-crlexts", "v2",
                              "-crl_lastupdate", fmt(this_update), "-crl_nextupdate", fmt(nxt)],
                             check=True, capture_output=True).stdout
        return subprocess.run(["openssl", "crl", "-outform", "DER"], input=pem,
                              check=True, capture_output=True).stdout

    def close(self):
        self._tmp.cleanup()


def crl_der(this_update):
    """A well-formed CRL nobody signed, whose thisUpdate is the given UNIX
    time (UTCTime)."""
    import time
    t = time.strftime("%y%m%d%H%M%SZ", time.gmtime(this_update)).encode()
    alg = _der(0x30, _der(0x06, b"\x2a\x86\x48\x86\xf7\x0d\x01\x01\x0b") + b"\x05\x00")
    issuer = _der(0x30, _der(0x31, _der(0x30, _der(0x06, b"\x55\x04\x03") + _der(0x0C, b"Test CA"))))
    tbs = _der(0x30, _der(0x02, b"\x01") + alg + issuer + _der(0x17, t) + _der(0x17, b"300101000000Z"))
    return _der(0x30, tbs + alg + _der(0x03, b"\x00" + b"\x5a" * 64))


def make_zip(entries):
    """entries: (name, bytes) pairs, names written as given."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in entries:
            info = zipfile.ZipInfo(name)
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, data)
    return buf.getvalue()


class ResourceSites:
    def __init__(self):
        self.lock = threading.Lock()
        self.routes = {}  # (port, path) -> dict(body, modified, head, status)
        self.log = []
        self.servers = []
        self._ports_lock = None

    def publish(self, path, body=b"", modified=None, head=200, status=200, port=None, hold=None):
        """Serves body at path on the port that owns it (default: by path).
        With hold (a threading.Event) a GET sends the headers and the first
        half of the body, then the rest once hold is set."""
        with self.lock:
            self.routes[(port or self._port_for(path), path)] = {
                "body": body, "modified": modified, "head": head, "status": status, "hold": hold}

    def unpublish_all(self):
        with self.lock:
            self.routes.clear()

    def requests(self, path=None):
        with self.lock:
            return [r for r in self.log if path is None or r["path"] == path]

    @staticmethod
    def _port_for(path):
        if path.startswith("/ca/"):
            return TAX_SITE
        if path.startswith("/wp-content/"):
            return CC_SITE
        return CC_DOWNLOAD

    def start(self):
        sites = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def _route(self):
                port = self.server.server_address[1]
                with sites.lock:
                    sites.log.append({"port": port, "method": self.command, "path": self.path,
                                      "range": self.headers.get("Range"), "ua": self.headers.get("User-Agent")})
                    return sites.routes.get((port, self.path))

            def _plain(self, code, text=b"no"):
                self.send_response(code)
                self.send_header("Content-Length", str(len(text)))
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(text)

            def _headers(self, r, code, length):
                self.send_response(code)
                if r["modified"] is not None:
                    self.send_header("Last-Modified", email.utils.formatdate(r["modified"], usegmt=True))
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Length", str(length))
                self.end_headers()

            def do_HEAD(self):
                r = self._route()
                if r is None:
                    return self._plain(404)
                if r["head"] != 200:
                    return self._plain(r["head"])
                self._headers(r, 200, len(r["body"]))

            def do_GET(self):
                r = self._route()
                if r is None:
                    return self._plain(404)
                if r["status"] != 200:
                    return self._plain(r["status"], b"<html>scripted failure</html>")
                body = r["body"]
                if self.headers.get("Range") == "bytes=0-0" and body:
                    self._headers(r, 206, 1)
                    self.wfile.write(body[:1])
                    return
                self._headers(r, 200, len(body))
                if r.get("hold") is not None:
                    half = len(body) // 2
                    self.wfile.write(body[:half])
                    self.wfile.flush()
                    r["hold"].wait(300)
                    body = body[half:]
                self.wfile.write(body)

        lock = open(PORTS_LOCK, "a")
        deadline = time.time() + 900
        while True:
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                if time.time() > deadline:
                    lock.close()
                    raise RuntimeError("the resource sites' ports stay taken by another scenario")
                time.sleep(0.5)
        self._ports_lock = lock
        for port in (CC_SITE, CC_DOWNLOAD, TAX_SITE):
            srv = ThreadingHTTPServer(("127.0.0.1", port), Handler)
            srv.daemon_threads = True
            threading.Thread(target=srv.serve_forever, daemon=True).start()
            self.servers.append(srv)
        return self

    def stop(self):
        for s in self.servers:
            s.shutdown()
            s.server_close()
        self.servers.clear()
        if self._ports_lock is not None:
            self._ports_lock.close()  # the lock goes with the file
            self._ports_lock = None
