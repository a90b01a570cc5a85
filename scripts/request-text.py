#!/usr/bin/env python3
"""Writes src/request-text.ld, the link order of the code a request runs.

    python3 scripts/request-text.py [BUILD_DIR]

BUILD_DIR (default build-bench) holds a Release `palimbra` and the link map
the build writes beside it (`palimbra.map`). Each typical request (the
handshake, a generate for every back end, a validate with findings) is run
single-stepped (scripts/trace-text.c, about half a minute a request), every
executed address is found among the link map's input sections, and the
sections that come from system libraries (the C library, the C++ runtime,
libgcc, the start files) are listed, those most requests run first, and
then the few of the program's own that its profile-guided build left among
the code no training request ran.

Why only those: the profile-guided build already puts the program's own
code that the training requests run into .text.hot and the rest into
.text.unlikely, and the script puts that hot code first. The system
libraries are not built with a profile, so what a request runs of them is
scattered over a megabyte and a half: before this list, it alone cost about
fifteen of the twenty-five code faults of a typical generate. Their members
change only with the toolchain; a name that no longer exists matches nothing
and costs only its share of the benefit, so regenerate after a compiler or C
library upgrade (and after a change that calls new library functions).

The string functions come in variants the C library picks at start for the
processor it runs on; the traced ones are this machine's, and the AVX2
siblings are listed too, for the processors without AVX-512.

With valgrind installed, the same requests also run under its lackey tool,
whose trace of data addresses names the zero-initialised variables they
touch; those are put together at the start of .bss. Without it the .bss
order is left to the linker.
"""
import bisect
import collections
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REQUESTS = [
    "examples/version.json",
    "examples/generate-orders.json",
    "bench/training/generate-sql.json",
    "bench/training/generate-mysql.json",
    "bench/training/generate-mongo.json",
    "bench/training/generate-elasticsearch.json",
    "bench/training/validate-10-findings.json",
]
OUT = os.path.join(ROOT, "src", "request-text.ld")

HEADER = """\
/* The code a typical request runs, placed together at the start of the
 * program's text so that it is faulted in with as few page faults as its
 * size allows: the profile-guided build's hot code first, then the parts
 * of the system libraries it calls (see scripts/request-text.py, which
 * writes this file from a traced run; do not edit the list by hand).
 * Anything not named here keeps the linker's own placement. */
SECTIONS
{
  .text.request :
  {
    *(.text.startup .text.startup.*)
    *(.text.hot .text.hot.*)
    *.ltrans.o(.text .text.[!u]*)
"""
TEXT_END = """\
  }
}
INSERT BEFORE .text;
"""
BSS_HEAD = """\
/* The zero-initialised variables a typical request touches, together at
 * the start of .bss (traced with valgrind's lackey). */
SECTIONS
{
  .bss.request (NOLOAD) :
  {
"""
BSS_END = """\
  }
}
INSERT BEFORE .bss;
"""
RODATA_HEAD = """\
/* The read-only data a typical request reads, together at the start of
 * .rodata (traced with valgrind's lackey), after all of the program's own
 * texts: the linker shares a text's tail with any longer text of the same
 * output section, so a key such as "ast" can end up inside a library's
 * message unless every literal of the program sits among the hot ones. */
SECTIONS
{
  .rodata.request :
  {
    *.ltrans.o(.rodata.*.str* .rodata.str*)
"""
RODATA_END = """\
  }
}
INSERT BEFORE .rodata;
"""


def input_sections(map_path, kind):
    """(address, size, section, object) of every input section of the output
    section `kind` (".text" or ".bss"), including the ones this script's
    own output sections took."""
    lines = open(map_path, encoding="utf-8", errors="replace").read().splitlines()
    out = []
    inside = False
    i = 0
    one_line = re.compile(r"^ (\.\S+)\s+(0x[0-9a-f]+)\s+(0x[0-9a-f]+)\s+(\S.*)$")
    name_only = re.compile(r"^ (\.\S+)\s*$")
    rest = re.compile(r"^\s+(0x[0-9a-f]+)\s+(0x[0-9a-f]+)\s+(\S.*)$")
    head = re.compile(r"^%s(\.request)?(\s|$)" % re.escape(kind))
    while i < len(lines):
        line = lines[i]
        if head.match(line):
            inside = True
        elif re.match(r"^\.\S", line):
            inside = False
        elif inside:
            m = one_line.match(line)
            if m:
                out.append((int(m.group(2), 16), int(m.group(3), 16), m.group(1), m.group(4)))
            else:
                m = name_only.match(line)
                n = rest.match(lines[i + 1]) if m and i + 1 < len(lines) else None
                if n:
                    out.append((int(n.group(1), 16), int(n.group(2), 16), m.group(1), n.group(3)))
                    i += 1
        i += 1
    return sorted(s for s in out if s[1] > 0 and s[2].startswith(kind))


def own(obj):
    return ".ltrans" in obj or "/CMakeFiles/" in obj or "libpal_" in obj


def member_pattern(section, obj):
    """The pattern naming one section of one archive member or start file."""
    m = re.search(r"([^/]+\.a)\(([^)]+)\)$", obj)
    if m:
        return "*%s:%s(%s)" % (m.group(1), m.group(2), section)
    return "*%s(%s)" % (os.path.basename(obj), section)


def data_pattern(section, obj):
    """The pattern for one variable's section (.bss or .rodata): by name for
    the program's own (one section each), by member for the libraries'."""
    if own(obj):
        # The program's texts are all listed ahead of the traced data.
        if section.startswith(".rodata.") and ".str" in section:
            return None
        # Constants the compiler pooled without a variable's name are
        # matched in the program's own objects only (a few KiB).
        if re.fullmatch(r"\.(bss|rodata)(\.(cst|str)\d+(\.\d+)?)?", section):
            return "*.ltrans.o(%s)" % section
        return "*(%s*)" % re.sub(r"\.(lto_priv|constprop|isra|part)(\.\d+)?", "", section)
    return member_pattern(section, obj)


def pattern(section, obj):
    """The linker-script pattern for one executed section: a system
    library's, or one of the program's own that the profile-guided build
    placed among the code no training request ran; None for the rest of the
    program's own code, which the hot sections above already hold."""
    if own(obj):
        if not section.startswith(".text.unlikely."):
            return None
        # The profile leaves a few blocks a request does run in the unlikely
        # part (counts from the instrumented build do not always carry over),
        # and each costs a fault far from the rest. The name without the
        # suffixes of compiler-made copies, so that a rebuild still matches.
        stem = re.sub(r"\.(lto_priv|constprop|isra|part|cold)(\.\d+)?", "", section)
        return "*(%s*)" % stem
    return member_pattern(section, obj)


def avx2_siblings(pat):
    """Patterns for the AVX2 variants of a traced AVX-512 string function."""
    m = re.match(r"^\*libc\.a:([a-z0-9_]+)-(evex|avx512)[^(]*\.o\(", pat)
    if not m:
        return []
    fn = m.group(1)
    return ["*libc.a:%s-avx2.o(.text .text.*)" % fn, "*libc.a:%s-avx2-[!r]*.o(.text .text.*)" % fn,
            "*libc.a:%s-avx-[!r]*.o(.text .text.*)" % fn]


def covered(sections, traces):
    """For each section index that any trace touched, the set of traces."""
    starts = [s[0] for s in sections]
    runs = collections.defaultdict(set)
    for k, addrs in enumerate(traces):
        for a in addrs:
            j = bisect.bisect_right(starts, a) - 1
            if j >= 0 and a < sections[j][0] + sections[j][1]:
                runs[j].add(k)
    return runs


def data_trace(binary, request):
    """The data addresses one run of the request reads or writes, from
    valgrind's lackey (the ptrace tracer sees only instructions)."""
    with tempfile.NamedTemporaryFile("r") as log:
        subprocess.run(["valgrind", "--tool=lackey", "--trace-mem=yes", "--log-file=" + log.name, binary, "--request",
                        request], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        out = []
        for line in log:
            m = re.match(r"^ [LSM] ([0-9a-f]+),", line)
            if m:
                out.append(int(m.group(1), 16))
        return out


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build-bench"))
    binary = os.path.join(build, "palimbra")
    map_path = binary + ".map"
    for p in (binary, map_path):
        if not os.path.exists(p):
            sys.exit("request-text: %s not found (build it with scripts/build.sh bench)" % p)
    sections = input_sections(map_path, ".text")
    bss = input_sections(map_path, ".bss")
    rodata = input_sections(map_path, ".rodata")
    requests = [os.path.join(ROOT, r) for r in REQUESTS]
    with tempfile.TemporaryDirectory() as tmp:
        tracer = os.path.join(tmp, "trace-text")
        subprocess.run(["cc", "-O2", os.path.join(ROOT, "scripts", "trace-text.c"), "-o", tracer], check=True)

        def trace(k):
            out = os.path.join(tmp, "trace%d" % k)
            subprocess.run([tracer, out, binary, "--request", requests[k]], check=True)
            return [int(line, 16) for line in open(out)]

        with concurrent.futures.ThreadPoolExecutor(max_workers=len(REQUESTS)) as pool:
            traces = list(pool.map(trace, range(len(REQUESTS))))
            data = list(pool.map(lambda r: data_trace(binary, r), requests)) if shutil.which("valgrind") else []
    runs = covered(sections, traces)
    lines = []
    size = own_size = 0
    order = sorted(runs, key=lambda j: (-len(runs[j]), sections[j][0]))
    # System libraries first, then the program's stray blocks.
    for j in [j for j in order if not own(sections[j][3])] + [j for j in order if own(sections[j][3])]:
        addr, n, section, obj = sections[j]
        pat = pattern(section, obj)
        if pat is None:
            continue
        if own(obj):
            own_size += n
        else:
            size += n
        for p in [pat] + avx2_siblings(pat):
            if p not in lines:
                lines.append(p)
    # The zero-initialised variables a request touches are scattered over
    # the 34 KiB of .bss among those nothing touches; together they fit in
    # two pages, and each page touched is a fault.
    def touched(kind_sections):
        found = []
        total = 0
        runs = covered(kind_sections, data)
        for j in sorted(runs, key=lambda j: (-len(runs[j]), kind_sections[j][0])):
            addr, n, section, obj = kind_sections[j]
            total += n
            p = data_pattern(section, obj)
            if p is not None and p not in found:
                found.append(p)
        return found, total

    bss_lines, bss_size = touched(bss)
    # Read-only data likewise: its pages are faulted in sixteen at a time,
    # but what a request reads is spread over 640 KiB of tables and texts.
    rodata_lines, rodata_size = touched(rodata)
    # The kernel reads some of the C library's texts itself (the path of
    # /proc/self/exe, for one), which the trace cannot see: the text pools
    # of every library member whose code is listed come along.
    members = {(m.group(1), m.group(2)) for m in (re.match(r"^\*([^:]+\.a):([^()*]+)\(", p) for p in lines) if m}
    for addr, n, section, obj in rodata:
        m = re.search(r"([^/]+\.a)\(([^)]+)\)$", obj)
        if m and (m.group(1), m.group(2)) in members and section.startswith(".rodata.str"):
            p = member_pattern(section, obj)
            if p not in rodata_lines:
                rodata_lines.append(p)
                rodata_size += n
    with open(OUT, "w") as f:
        f.write(HEADER)
        for p in lines:
            f.write("    %s\n" % p)
        f.write(TEXT_END)
        if bss_lines:
            f.write(BSS_HEAD)
            for p in bss_lines:
                f.write("    %s\n" % p)
            f.write(BSS_END)
        if rodata_lines:
            f.write(RODATA_HEAD)
            for p in rodata_lines:
                f.write("    %s\n" % p)
            f.write(RODATA_END)
    print("request-text: %d patterns (%d bytes of system libraries, %d of the program's unlikely code), "
          "%d of .bss (%d bytes), %d of .rodata (%d bytes)%s, written to %s" %
          (len(lines), size, own_size, len(bss_lines), bss_size, len(rodata_lines), rodata_size,
           "" if data else " (no valgrind: data left as is)", os.path.relpath(OUT, ROOT)))


if __name__ == "__main__":
    main()
