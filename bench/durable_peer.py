#!/usr/bin/env python3
"""The fast peer of the whole-run benchmarks: what a careful sysop would
write without tintmill, from Python's own zipfile, a few bundles at a time.

    durable_peer.py [-j JOBS] INBOUND

Every bundle of INBOUND (the names bench/sysop.sh finds) is read into
memory, the colour codes |00 to |15 of each of its packets become ANSI as
sysop.sh's perl makes them, and the new archive (deflate, level 6) takes
the bundle's place durably: written under a temporary name beside it,
flushed, renamed over it, and the directory flushed. JOBS bundles (4 by
default) are converted at a time, each in a process of its own.
"""
import argparse
import concurrent.futures
import io
import os
import re
import sys
import zipfile

# sysop.sh's globs *.mo? to *.su?, without case; a glob's * skips dot files,
# which also keeps the temporary archives out.
BUNDLE = re.compile(r"[^.].*\.(mo|tu|we|th|fr|sa|su).\Z", re.I | re.S)
CODE = re.compile(rb"\|(0[0-9]|1[0-5])")
FOREGROUND = (30, 34, 32, 36, 31, 35, 33, 37)
ANSI = {b"%02d" % n: b"\x1b[%d;%dm" % (n >= 8, FOREGROUND[n % 8])
        for n in range(16)}
PACKET_SUFFIX = ".pkt"
TEMPORARY = ".%s.%d.tmp"
LEVEL = 6


def converted_archive(data):
    out = io.BytesIO()
    with zipfile.ZipFile(io.BytesIO(data)) as old, \
            zipfile.ZipFile(out, "w") as new:
        for info in old.infolist():
            member = old.read(info)
            if info.filename.lower().endswith(PACKET_SUFFIX):
                member = CODE.sub(lambda m: ANSI[m.group(1)], member)
            fresh = zipfile.ZipInfo(info.filename, info.date_time)
            fresh.external_attr = info.external_attr
            new.writestr(fresh, member, zipfile.ZIP_DEFLATED, LEVEL)
    return out.getbuffer()


def convert(path):
    """Converts one bundle; returns what went wrong, or None."""
    directory, name = os.path.split(path)
    temporary = os.path.join(directory, TEMPORARY % (name, os.getpid()))
    try:
        with open(path, "rb") as f:
            archive = converted_archive(f.read())
            mode = os.fstat(f.fileno()).st_mode & 0o7777
        with open(temporary, "xb") as f:
            os.fchmod(f.fileno(), mode)
            f.write(archive)
            f.flush()
            os.fsync(f.fileno())
        os.rename(temporary, path)
        fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)
    except Exception as e:  # a broken bundle is left as it was
        if os.path.lexists(temporary):
            os.unlink(temporary)
        return "%s: %s" % (path, e)
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("-j", dest="jobs", type=int, default=4,
                        help="bundles converted at a time (4)")
    parser.add_argument("inbound")
    args = parser.parse_args()
    if args.jobs < 1:
        parser.error("-j wants at least 1")
    try:
        names = sorted(os.listdir(args.inbound))
    except OSError as e:
        sys.exit("durable_peer: %s" % e)
    bundles = [os.path.join(args.inbound, n) for n in names
               if BUNDLE.match(n)
               and os.path.isfile(os.path.join(args.inbound, n))]
    failed = False
    with concurrent.futures.ProcessPoolExecutor(args.jobs) as pool:
        for error in pool.map(convert, bundles):
            if error is not None:
                print("durable_peer: %s" % error, file=sys.stderr)
                failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
