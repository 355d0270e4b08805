#!/usr/bin/python3
"""A private desktop session for the agent's tests and screenshots.

Starts a private session bus and, on request, an X server (Xvfb), a fake
StatusNotifierWatcher (so that a tray icon registers), a fake
notification server (both from python3-dbusmock) and an unlocked
gnome-keyring (the Secret Service, keeping its files under $HOME). Prints
  BUS <address>
  DISPLAY :<n>        (with --display)
  PORT <n>            (the display number, 0 without one: the ready line)
and runs until it is terminated, then stops everything it started.
Debian's /usr/bin/python3 (python3-dbus, python3-dbusmock) runs it.
"""
import argparse
import os
import signal
import subprocess
import sys
import time

import dbus

children = []
STOPS = {signal.SIGTERM, signal.SIGINT}
# The signal that asked this session to stop. The handler only notes it:
# run from inside whatever the main flow was doing (a buffered write, a
# child's start), anything more could meet a lock that the main flow holds.
stop_asked = []


def note_stop(number, _frame):
    stop_asked.append(number)


def stop_if_asked():
    if stop_asked:
        stop()


def stop():
    for child in reversed(children):
        if child.poll() is None:
            child.terminate()
    for child in reversed(children):
        try:
            child.wait(timeout=3)
        except subprocess.TimeoutExpired:
            child.kill()
    sys.exit(0)


def wait_for_name(bus, name, timeout=10.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        stop_if_asked()
        if bus.name_has_owner(name):
            return
        time.sleep(0.05)
    raise SystemExit("desktop_session: %s did not appear" % name)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--display", action="store_true", help="start Xvfb")
    parser.add_argument("--tray", action="store_true", help="start a StatusNotifierWatcher")
    parser.add_argument("--notifications", action="store_true", help="start a notification server")
    parser.add_argument("--keyring", action="store_true", help="start an unlocked gnome-keyring")
    args = parser.parse_args()
    for number in STOPS:
        signal.signal(number, note_stop)

    bus_daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    children.append(bus_daemon)
    address = bus_daemon.stdout.readline().strip()
    if not address:
        raise SystemExit("desktop_session: no bus address")
    env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=address)
    env.pop("DISPLAY", None)

    display = 0
    if args.display:
        read_fd, write_fd = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-nolisten", "tcp", "-screen", "0",
                                 "1024x768x24"], pass_fds=(write_fd,), stderr=subprocess.DEVNULL)
        children.append(xvfb)
        os.close(write_fd)
        with os.fdopen(read_fd) as pipe:
            number = pipe.readline().strip()
        if not number:
            raise SystemExit("desktop_session: Xvfb did not start")
        display = int(number)
        env["DISPLAY"] = ":%d" % display

    bus = dbus.bus.BusConnection(address)
    if args.tray:
        children.append(subprocess.Popen(
            ["/usr/bin/python3", "-m", "dbusmock", "--session", "org.kde.StatusNotifierWatcher",
             "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher"], env=env,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        wait_for_name(bus, "org.kde.StatusNotifierWatcher")
        mock = dbus.Interface(bus.get_object("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher"),
                              "org.freedesktop.DBus.Mock")
        mock.AddMethod("org.kde.StatusNotifierWatcher", "RegisterStatusNotifierItem", "s", "", "")
        mock.AddMethod("org.kde.StatusNotifierWatcher", "RegisterStatusNotifierHost", "s", "", "")
        mock.AddProperty("org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered", dbus.Boolean(True))
        mock.AddProperty("org.kde.StatusNotifierWatcher", "ProtocolVersion", dbus.Int32(0))
        mock.AddProperty("org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems",
                         dbus.Array([], signature="s"))
    if args.notifications:
        children.append(subprocess.Popen(
            ["/usr/bin/python3", "-m", "dbusmock", "--session", "--template", "notification_daemon"], env=env,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        wait_for_name(bus, "org.freedesktop.Notifications")

    if args.keyring:
        keyring = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                                   env=env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        children.append(keyring)
        keyring.stdin.write(b"vogtestpass")
        keyring.stdin.close()
        wait_for_name(bus, "org.freedesktop.secrets")
        deadline = time.time() + 10
        while time.time() < deadline:
            stop_if_asked()
            try:
                props = dbus.Interface(bus.get_object("org.freedesktop.secrets",
                                                      "/org/freedesktop/secrets/collection/login"),
                                       "org.freedesktop.DBus.Properties")
                if not props.Get("org.freedesktop.Secret.Collection", "Locked"):
                    break
            except dbus.DBusException:
                pass
            time.sleep(0.05)
        else:
            raise SystemExit("desktop_session: the login keyring is not unlocked")

    stop_if_asked()
    print("BUS", address)
    if args.display:
        print("DISPLAY :%d" % display)
    print("PORT", display, flush=True)
    # From here on a stop is taken by the main flow: blocked, a signal waits
    # for sigwait; one that came before is in stop_asked.
    signal.pthread_sigmask(signal.SIG_BLOCK, STOPS)
    if not stop_asked:
        signal.sigwait(STOPS)
    stop()


if __name__ == "__main__":
    main()
