#!/usr/bin/env bash
# Makes the archives with Cyrillic entry names that the ZIP reader's tests
# read; rewrites the .zip files beside itself. Each holds Папка/Файл.txt
# ("hi\n") as the tool named writes it:
#   infozip.zip        Info-ZIP zip under a UTF-8 locale (UTF-8 bytes, no flag)
#   python.zip         Python's zipfile (UTF-8 bytes, flag bit 11)
#   oem.zip            code page 866 bytes without the flag, as Windows' own
#                      archiver writes on a Russian Windows (Python's zipfile,
#                      the name bytes then put in place)
#   unicode-extra.zip  an ASCII name with Info-ZIP's Unicode path field
#                      (0x7075) carrying the UTF-8 name (Python's zipfile)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir Папка
printf 'hi\n' > Папка/Файл.txt
rm -f "$here/infozip.zip"
LC_ALL=C.UTF-8 zip -q -X "$here/infozip.zip" Папка/Файл.txt
python3 - "$here" <<'PY'
import struct, sys, zipfile, zlib
here = sys.argv[1]
name = "Папка/Файл.txt"
with zipfile.ZipFile(here + "/python.zip", "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr(name, "hi\n")

oem = name.encode("cp866")
placeholder = b"A" * 5 + b"/" + b"B" * 4 + b".txt"
assert len(placeholder) == len(oem)
with zipfile.ZipFile(work := "oem.tmp", "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr(placeholder.decode(), "hi\n")
data = open(work, "rb").read()
assert data.count(placeholder) == 2
open(here + "/oem.zip", "wb").write(data.replace(placeholder, oem))

ascii_name = "Papka/Fajl.txt"
utf8 = name.encode()
field = struct.pack("<HHBI", 0x7075, 5 + len(utf8), 1, zlib.crc32(ascii_name.encode())) + utf8
info = zipfile.ZipInfo(ascii_name, (2026, 12, 1, 0, 0, 0))
info.compress_type = zipfile.ZIP_DEFLATED
info.extra = field
with zipfile.ZipFile(here + "/unicode-extra.zip", "w") as z:
    z.writestr(info, "hi\n")
PY
echo "fixtures written to $here"
