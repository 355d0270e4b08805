"""Runs a test peer as its child and ends every process below it when either
ends: the peer, or this keeper (TERM, INT or HUP, or the parent-death signal
that comes when the test program that started it ends, however it ends).

A peer such as sshd starts each session in a session and process group of
its own, out of reach of the peer's group and of the test program's
parent-death signal; a test that stops such a session (SIGSTOP, a stalled
server) would otherwise leave it stopped for good. As a subreaper the keeper
inherits the sessions whose server ended, and SIGKILL ends them stopped or
not.

Usage: peer_keeper.py COMMAND [ARG...]; exits with the peer's status.
"""

import ctypes
import os
import signal
import sys

PR_SET_PDEATHSIG = 1
PR_SET_CHILD_SUBREAPER = 36

libc = ctypes.CDLL(None, use_errno=True)


def below_me():
    """Every process below this one, zombies included."""
    parents = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as stat:
                line = stat.read()
        except OSError:
            continue
        fields = line[line.rfind(")") + 2:].split()
        parents.setdefault(int(fields[1]), []).append(int(name))
    found, work = [], [os.getpid()]
    while work:
        for child in parents.get(work.pop(), []):
            found.append(child)
            work.append(child)
    return found


def end_everything():
    while True:
        below = below_me()
        if not below:
            return
        for pid in below:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        try:
            os.waitpid(-1, 0)  # orphans of the killed come here as their parents go
        except ChildProcessError:
            pass


def on_signal(number, _frame):
    end_everything()
    os._exit(128 + number)


def main():
    for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(number, on_signal)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        sys.exit("peer_keeper: cannot become a subreaper")
    # Replaces the SIGKILL that the test program armed before the exec (which
    # covers the moment until here): the keeper must outlive its program long
    # enough to end what is below it.
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
    peer = os.fork()
    if peer == 0:
        # The peer itself dies with the keeper, even a keeper killed outright.
        libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
        for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGPIPE):
            signal.signal(number, signal.SIG_DFL)
        try:
            os.execvp(sys.argv[1], sys.argv[1:])
        finally:
            os._exit(127)
    while True:
        pid, status = os.waitpid(-1, 0)
        if pid == peer:
            break
    end_everything()
    sys.exit(os.WEXITSTATUS(status) if os.WIFEXITED(status) else 128 + os.WTERMSIG(status))


if __name__ == "__main__":
    main()
