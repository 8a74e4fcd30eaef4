#!/usr/bin/env python3
"""Resident memory against the number of "/files" sockets: SOCKETS sockets
each send one write of a PROFILE-sized message to a path the program
refuses, then SOCKETS panels each send three stale writes against a profile
of that size and read none of the conflicts. Prints the peak resident
memory (VmHWM) after each, and the bound it should stay below (twice the
folder plus 128 MiB). A figure, not a test: run it against two builds to
compare. Loopback only; the program claims 127.0.0.1:4456, so run it in a
private network namespace:

  unshare -n sh -c 'ip link set lo up && exec "$@"' sh \\
    python3 bench/socket_memory.py BINARY [SOCKETS] [PROFILE_MIB] [ADDRESS_SPACE_MIB]
"""
import os
import pathlib
import shutil
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests/e2e"))
os.environ["KELVANE_BIN"] = os.path.abspath(sys.argv[1])
import files_support as fs  # noqa: E402
import kelvane as k  # noqa: E402
import test_load  # noqa: E402


def main():
    sockets = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    size = (int(sys.argv[3]) if len(sys.argv) > 3 else 47) << 20
    prefix = ()
    if len(sys.argv) > 4:
        prefix = ("prlimit", f"--as={int(sys.argv[4]) << 20}", "--")
    work = pathlib.Path(tempfile.mkdtemp(prefix="kelvane-sockets-"))
    program = None
    try:
        profiles = work / "Kelvane Overlay Profiles" / "big"
        profiles.mkdir(parents=True)
        data = b'{"pad":"' + b"p" * (size - 10) + b'"}'
        (profiles / "p.json").write_bytes(data)
        program = fs.Program(work, prefix)
        pid = program.proc.pid
        fs.run(fs.prime())
        print(f"sockets {sockets}, profile {size >> 20} MiB, start "
              f"{k.resident(pid)[1] >> 20} MiB, bound {(2 * size + (128 << 20)) >> 20} MiB")
        try:
            replies = test_load.refused_big_writes(sockets, size)
            answered = sum(r.startswith('{"error"') for r in replies)
            print(f"refused writes: peak {k.resident(pid)[1] >> 20} MiB, "
                  f"{answered} of {sockets} answered")
        except (OSError, AssertionError) as err:
            print(f"refused writes: failed ({err}), peak "
                  f"{k.resident(pid)[1] >> 20 if program.proc.poll() is None else 'n/a'}")
        if program.proc.poll() is not None:
            print(f"the program ended with {program.proc.returncode}")
            return
        panels = test_load.stale_writes_unread(sockets, "big/p.json", 3)
        baseline = len(os.listdir(f"/proc/{pid}/fd")) - sockets
        end = time.monotonic() + 300
        while program.proc.poll() is None and time.monotonic() < end:
            if len(os.listdir(f"/proc/{pid}/fd")) <= baseline:
                break
            time.sleep(0.2)
        if program.proc.poll() is not None:
            print(f"unread conflicts: the program ended with {program.proc.returncode}")
            return
        print(f"unread conflicts: peak {k.resident(pid)[1] >> 20} MiB")
        for panel in panels:
            panel.close()
    finally:
        if program is not None:
            program.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
