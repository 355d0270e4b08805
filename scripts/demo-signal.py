#!/usr/bin/env python3
"""Sends a signal to every process that carries a mark in its environment,
or watches over a demo:

  demo-signal.py SIGNAL NAME=VALUE
  demo-signal.py --watchdog DEMO_GROUP STATE

scripts/demo ends its server this way rather than by a pid it noted: a
process that has ended leaves its pid (and its process group's number) to
the next process, which another program may start. Each process is held by
a pidfd first and its mark read only then, so that what is signalled is the
process whose mark was read, even where its pid comes round in between.
Exit status 0 when a process was signalled, 1 when none carries the mark, 2
on wrong arguments.

As the demo's watchdog it waits, started beforehand so that nothing is left
to load when it acts, until its standard input (a pipe whose writing end the
demo's own command holds) closes: the command was killed outright. Then it
marks the state (STATE/killed-outright), kills the server (the processes
that carry the mark in STATE/server.mark) and ends the demo's process group
as Ctrl-C would (TERM, and CONT for a suspended demo). It dies with the
demo's script, which is in that group: the group is the demo's for as long
as the watchdog lives.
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


def signal_marked(number, mark):
    """Whether a process that carries `mark` (bytes) was sent `number`."""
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
    return sent


def watchdog(group, state):
    while sys.stdin.buffer.read(4096):
        pass
    open(os.path.join(state, "killed-outright"), "w").close()
    try:
        with open(os.path.join(state, "server.mark"), "rb") as f:
            mark = f.read().strip()
    except OSError:
        mark = b""
    if mark:
        signal_marked(signal.SIGKILL, mark)
    for number in (signal.SIGTERM, signal.SIGCONT):
        try:
            os.killpg(group, number)
        except OSError:
            pass
    return 0


def main(argv):
    if len(argv) == 3 and argv[0] == "--watchdog":
        return watchdog(int(argv[1]), argv[2])
    if len(argv) != 2 or "=" not in argv[1]:
        print("usage: demo-signal.py SIGNAL NAME=VALUE | --watchdog DEMO_GROUP STATE", file=sys.stderr)
        return 2
    name = argv[0].upper()
    number = getattr(signal, name if name.startswith("SIG") else "SIG" + name, None)
    if not isinstance(number, int):
        print("demo-signal.py: no signal %s" % argv[0], file=sys.stderr)
        return 2
    sent = signal_marked(number, argv[1].encode())
    return 0 if sent else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
