#!/usr/bin/env python3
"""Sends a signal to every process that carries a mark in its environment:

  demo-signal.py SIGNAL NAME=VALUE

scripts/demo ends its server this way rather than by a pid it noted: a
process that has ended leaves its pid (and its process group's number) to
the next process, which another program may start. Each process is held by
a pidfd first and its mark read only then, so that what is signalled is the
process whose mark was read, even where its pid comes round in between.
Exit status 0 when a process was signalled, 1 when none carries the mark, 2
on wrong arguments.
"""
import os
import signal
import sys


def marked(pid, mark):
    try:
        with open("/proc/%d/environ" % pid, "rb") as f:
            return mark in f.read().split(b"\0")
    except OSError:
        return False


def main(argv):
    if len(argv) != 2 or "=" not in argv[1]:
        print("usage: demo-signal.py SIGNAL NAME=VALUE", file=sys.stderr)
        return 2
    name = argv[0].upper()
    number = getattr(signal, name if name.startswith("SIG") else "SIG" + name, None)
    if not isinstance(number, int):
        print("demo-signal.py: no signal %s" % argv[0], file=sys.stderr)
        return 2
    mark = argv[1].encode()
    me = os.getpid()
    sent = False
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == me or not marked(int(entry), mark):
            continue
        try:
            fd = os.pidfd_open(int(entry))
        except OSError:
            continue  # ended meanwhile
        try:
            # The pid is held now: is it still the process that was read?
            if marked(int(entry), mark):
                signal.pidfd_send_signal(fd, number)
                sent = True
        except OSError:
            pass  # ended meanwhile
        finally:
            os.close(fd)
    return 0 if sent else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
