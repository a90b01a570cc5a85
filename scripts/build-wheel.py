#!/usr/bin/env python3
"""Builds the Python wheel of the client with the program inside, using only
the standard library (zipfile), so no build backend has to be fetched.

    build-wheel.py BINARY PLATFORM_TAG OUT_DIR

BINARY is copied to palimbra/_bin/palimbra; PLATFORM_TAG (for example
manylinux_2_34_x86_64) names what the binary needs from the system.
"""

from __future__ import annotations

import base64
import hashlib
import re
import sys
import zipfile
from pathlib import Path
from typing import List, Tuple

ROOT = Path(__file__).resolve().parent.parent
SRC = ROOT / "clients" / "python" / "src" / "palimbra"


def version() -> str:
    text = (SRC / "__init__.py").read_text()
    m = re.search(r'^__version__ = "([^"]+)"', text, re.M)
    assert m, "no __version__ in palimbra/__init__.py"
    return m.group(1)


def digest(data: bytes) -> str:
    return "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()


def main() -> int:
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    binary, tag, out_dir = Path(sys.argv[1]), sys.argv[2], Path(sys.argv[3])
    ver = version()
    dist_info = f"palimbra-{ver}.dist-info"
    files: List[Tuple[str, bytes, int]] = []
    for p in sorted(SRC.rglob("*")):
        if p.is_file() and "__pycache__" not in p.parts and "_bin" not in p.parts:
            files.append((f"palimbra/{p.relative_to(SRC).as_posix()}", p.read_bytes(), 0o644))
    files.append(("palimbra/_bin/palimbra", binary.read_bytes(), 0o755))
    readme = (ROOT / "clients" / "python" / "README.md")
    metadata = "\n".join([
        "Metadata-Version: 2.1",
        "Name: palimbra",
        f"Version: {ver}",
        "Summary: Typed client for the palimbra query generator, with the program inside",
        "Requires-Python: >=3.9",
        "Classifier: Programming Language :: Python :: 3",
        "Classifier: Operating System :: POSIX :: Linux",
        "Classifier: Typing :: Typed",
        "Description-Content-Type: text/markdown",
        "",
        readme.read_text() if readme.exists() else "",
    ])
    wheel = "\n".join([
        "Wheel-Version: 1.0",
        "Generator: palimbra build-wheel.py",
        "Root-Is-Purelib: false",
        f"Tag: py3-none-{tag}",
        "",
    ])
    files.append((f"{dist_info}/METADATA", metadata.encode(), 0o644))
    files.append((f"{dist_info}/WHEEL", wheel.encode(), 0o644))
    record = "".join(f"{name},{digest(data)},{len(data)}\n" for name, data, _ in files)
    record += f"{dist_info}/RECORD,,\n"
    files.append((f"{dist_info}/RECORD", record.encode(), 0o644))

    out_dir.mkdir(parents=True, exist_ok=True)
    out = out_dir / f"palimbra-{ver}-py3-none-{tag}.whl"
    with zipfile.ZipFile(out, "w", compression=zipfile.ZIP_DEFLATED) as z:
        for name, data, mode in files:
            info = zipfile.ZipInfo(name, date_time=(2026, 1, 1, 0, 0, 0))
            info.external_attr = (0o100000 | mode) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, data)
    print(out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
