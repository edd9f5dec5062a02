#!/usr/bin/env bash
# Makes the revocation lists and CA certificates that the revocation-list
# tests read. Run it from anywhere; it rewrites the .der/.crl/.pem files
# beside itself (the keys live only in a temporary folder).
#
#   ca.der          the authority's CA certificate (CN=Test NCES Root CA)
#   other-ca.der    another authority's CA certificate (CN=Test Other CA)
#   v1.crl          v1 list (no extensions) of ca, DER, 2026-12-01 .. 2027-01-01
#   v2.crl          v2 list (crlNumber) of ca, DER, 2026-12-05 .. 2027-01-05
#   v2-newer.pem    v2 list of ca, PEM, 2026-12-09 .. 2027-01-09
#   future.crl      v2 list of ca, DER, 2049-01-01 .. 2049-02-01
#   foreign.crl     v2 list of other-ca, DER, 2026-12-09 .. 2027-01-09
#   badsig.crl      v2-newer with one byte of its signature changed, DER
#   no-next.crl     v2 list of ca, DER, 2026-12-09, without nextUpdate: openssl
#                   ca always writes one, so it is taken out of a list made by
#                   openssl ca -gencrl and the list is signed again with the CA key
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"

cat > ca.cnf <<'CNF'
[ca]
default_ca = ca_default
[ca_default]
dir = .
database = $dir/index.txt
new_certs_dir = $dir
certificate = $dir/cert.pem
private_key = $dir/key.pem
default_md = sha256
policy = any
[any]
commonName = supplied
[v2]
authorityKeyIdentifier = keyid:always
CNF

mkca() {  # name subject
  mkdir -p "$1"
  touch "$1/index.txt"
  echo 1000 > "$1/crlnumber"
  sed "s|^dir = .*|dir = $work/$1|" ca.cnf > "$1/ca.cnf"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1/key.pem" -out "$1/cert.pem" -subj "$2" \
    -days 20000 -set_serial 1 -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
    2>/dev/null
}
gencrl() {  # ca out.pem lastupdate nextupdate v1|v2
  local ext=()
  if [[ "$5" == v2 ]]; then ext=(-crlexts v2); else rm -f "$1/crlnumber"; fi
  openssl ca -config "$1/ca.cnf" -gencrl -crl_lastupdate "$3" -crl_nextupdate "$4" "${ext[@]}" -out "$2" 2>/dev/null
  [[ "$5" == v2 ]] || echo 1000 > "$1/crlnumber"
}
der() { openssl crl -in "$1" -outform DER -out "$2"; }

mkca ca "/CN=Test NCES Root CA"
mkca other "/CN=Test Other CA"
openssl x509 -in ca/cert.pem -outform DER -out "$here/ca.der"
openssl x509 -in other/cert.pem -outform DER -out "$here/other-ca.der"

gencrl ca v1.pem 20261201000000Z 20270101000000Z v1
der v1.pem "$here/v1.crl"
gencrl ca v2.pem 20261205000000Z 20270105000000Z v2
der v2.pem "$here/v2.crl"
gencrl ca newer.pem 20261209000000Z 20270109000000Z v2
cp newer.pem "$here/v2-newer.pem"
gencrl ca future.pem 20490101000000Z 20490201000000Z v2
der future.pem "$here/future.crl"
gencrl other foreign.pem 20261209000000Z 20270109000000Z v2
der foreign.pem "$here/foreign.crl"
der newer.pem newer.der
python3 - newer.der "$here/badsig.crl" <<'PY'
import sys
b = bytearray(open(sys.argv[1], "rb").read())
b[-10] ^= 0x01  # inside the signature value, the last element of the list
open(sys.argv[2], "wb").write(b)
PY

# A list without nextUpdate, re-signed.
gencrl ca nonext.pem 20261209000000Z 20270109000000Z v2
der nonext.pem nonext.der
python3 - nonext.der tbs.der sigalg.der <<'PY'
import sys
def tlv(b, i):
    tag = b[i]; n = b[i + 1]; j = i + 2
    if n & 0x80:
        k = n & 0x7F; n = int.from_bytes(b[j:j + k], "big"); j += k
    return tag, j, j + n  # tag, value start, end
def enc(tag, v):
    n = len(v)
    if n < 128: return bytes([tag, n]) + v
    l = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([tag, 0x80 | len(l)]) + l + v
b = open(sys.argv[1], "rb").read()
_, s, _ = tlv(b, 0)
_, ts, te = tlv(b, s)                 # tbsCertList
_, as_, ae = tlv(b, te)               # signatureAlgorithm
parts, i = [], ts
while i < te:
    tag, vs, ve = tlv(b, i); parts.append((tag, b[i:ve])); i = ve
# version, signature, issuer, thisUpdate, nextUpdate, ...: drop the second time
times = [k for k, (t, _) in enumerate(parts) if t in (0x17, 0x18)]
del parts[times[1]]
open(sys.argv[2], "wb").write(enc(0x30, b"".join(p for _, p in parts)))
open(sys.argv[3], "wb").write(b[te:ae])
PY
openssl dgst -sha256 -sign ca/key.pem -out sig.bin tbs.der
python3 - tbs.der sigalg.der sig.bin "$here/no-next.crl" <<'PY'
import sys
def enc(tag, v):
    n = len(v)
    if n < 128: return bytes([tag, n]) + v
    l = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([tag, 0x80 | len(l)]) + l + v
tbs, alg, sig = (open(p, "rb").read() for p in sys.argv[1:4])
open(sys.argv[4], "wb").write(enc(0x30, tbs + alg + enc(0x03, b"\0" + sig)))
PY

# Every list but the changed one verifies against its own CA.
for f in v1.crl v2.crl future.crl no-next.crl; do
  openssl crl -inform DER -in "$here/$f" -CAfile ca/cert.pem -noout 2>&1 | grep -q "verify OK"
done
openssl crl -in "$here/v2-newer.pem" -CAfile ca/cert.pem -noout 2>&1 | grep -q "verify OK"
openssl crl -inform DER -in "$here/foreign.crl" -CAfile other/cert.pem -noout 2>&1 | grep -q "verify OK"
! openssl crl -inform DER -in "$here/badsig.crl" -CAfile ca/cert.pem -noout 2>&1 | grep -q "verify OK"
openssl crl -inform DER -in "$here/no-next.crl" -noout -nextupdate | grep -q "NONE"
echo "fixtures written to $here"
