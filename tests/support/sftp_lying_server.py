"""An SSH server with the SFTP subsystem that misbehaves on purpose, for the
client's defences. Logs in any user with the given password and serves the
local file system. Prints "PORT <n>" when ready.

- Files with a path component that starts with "endless" are served as if
  they never ended: every read returns zeros, whatever the file holds, up to
  64 MiB in all. Their size is the true one, so the server lists and states
  a small file and then serves far more.
- Files with a path component that starts with "huge" claim to be a
  terabyte long; those with one that starts with "nosize" give no size.
- A folder whose name starts with "deep" lists one folder "deep" inside it,
  down to DEEP_LIMIT levels (only the first one need exist).
- A folder whose name starts with "neverending" never says its listing has
  ended: every read returns 200 more file names, up to NEVERENDING_LIMIT.
  So does a folder "objects" below one whose name starts with
  "endlessobjects", with SHA-1 names: objects of a computer without end.
- A folder whose name starts with "longname" lists one file whose name is
  40,000 bytes long.
- --no-posix-rename: the server does not offer "posix-rename@openssh.com",
  and its plain rename refuses an existing target (SFTP version 3).
- --no-hardlink: the server does not offer "hardlink@openssh.com".
- --ignore-excl: an open ignores the exclusive flag (and still truncates),
  as some servers do.
- --short-writes FLAG: while FLAG exists, every write into a file in a
  "temp" folder stores its bytes but the last and answers that all went
  well: a server that stores less than it took.
- --die-flag FILE: while FILE exists, the server process ends the moment the
  step named by --die-at arrives, before it does anything: "rename" (the
  default; a rename, plain or posix, of a file in a "temp" folder), "link"
  (a hardlink request) or "write" (the first write into an open file): a
  crash between the steps of a replace or a create. "link-then-write":
  the first hardlink request is carried out and then its connection is cut
  (the server goes on), and the next write into an open file ends the
  process: a create retried after its link went through.

Walks and sizes (the options below are parsed by add_walk_options):
- --stdio: serves one SFTP session over standard input and output instead
  of listening, so that OpenSSH's sshd runs it as its SFTP subsystem
  ("python3 -m sftp_lying_server --args-from-environment", the arguments
  in VOG_SUBSYSTEM_ARGS).
  No password is needed then.
- A folder whose name starts with "fanout" lists two folders "a" and "b",
  and so does each of them, down to FANOUT_DEPTH levels below it (only the
  first one need exist; removing the others succeeds): what a folder
  holding two links to itself shows when the server reports link targets.
- --trickle: every listing read answers one name only.
- Files with a path component that starts with "wrapsize" claim
  2^64-1 bytes, those with one that starts with "signsize" 2^63 bytes.
- Files with a path component that starts with "shortread" answer every
  read with at most SHORT_READ bytes, also before their end.
"""
import argparse
import asyncio
import hashlib
import json
import os
import sys

import asyncssh
import asyncssh.sftp

ENDLESS_LIMIT = 64 * 1024 * 1024
DEEP_LIMIT = 200
NEVERENDING_LIMIT = 300_000
NEVERENDING_BATCH = 200
# Stands for a listing without end in the server's table of open listings;
# the entry after it counts the names served so far.
NEVERENDING_MARK = b"\0neverending"
NEVERENDING_OBJECTS_MARK = b"\0neverending objects"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--password")
    parser.add_argument("--no-posix-rename", action="store_true")
    parser.add_argument("--no-hardlink", action="store_true")
    parser.add_argument("--ignore-excl", action="store_true")
    parser.add_argument("--short-writes")
    parser.add_argument("--die-flag")
    parser.add_argument("--die-at", choices=["rename", "link", "write", "link-then-write"], default="rename")
    add_walk_options(parser)
    argv = sys.argv[1:]
    if argv == ["--args-from-environment"]:
        # sshd's subsystem (tests/support/SSHTestServer): its command line
        # would lose the quotes of a path with a space, so the arguments
        # come as a JSON list in the environment.
        argv = json.loads(os.environ["VOG_SUBSYSTEM_ARGS"])
    args = parser.parse_args(argv)

    withheld = set()
    if args.no_posix_rename:
        withheld.add(b"posix-rename@openssh.com")
    if args.no_hardlink:
        withheld.add(b"hardlink@openssh.com")
    asyncssh.sftp.SFTPServerHandler._extensions = [
        (name, data) for name, data in asyncssh.sftp.SFTPServerHandler._extensions if name not in withheld]

    def marked(path, mark):
        path = path if isinstance(path, bytes) else path.encode()
        return any(part.startswith(mark) for part in path.split(b"/"))

    def claimed(attrs_source, path):
        attrs = asyncssh.SFTPAttrs.from_local(attrs_source)
        if marked(path, b"huge"):
            attrs.size = 1 << 40
        if marked(path, b"nosize"):
            attrs.size = None
        return attrs

    def last(path):
        return path.rstrip(b"/").rsplit(b"/", 1)[-1]

    def folder_attrs():
        return asyncssh.SFTPAttrs(size=4096, permissions=0o40700, atime=0, mtime=0, uid=0, gid=0)

    def file_attrs():
        return asyncssh.SFTPAttrs(size=1, permissions=0o100600, atime=0, mtime=0, uid=0, gid=0)

    def listed(name, attrs):
        return asyncssh.SFTPName(name, longname=name, attrs=attrs)

    # The folders below the first "deep" one exist only in what the server says.
    def virtual_deep(path):
        return not os.path.exists(path) and marked(path, b"deep")

    original_readdir = asyncssh.sftp.SFTPServerHandler._packet_handlers[asyncssh.sftp.FXP_READDIR]

    async def readdir(handler, packet):
        begin = packet._idx
        names = handler._dir_handles.get(packet.get_string())
        if not names or names[0].filename not in (NEVERENDING_MARK, NEVERENDING_OBJECTS_MARK):
            packet._idx = begin
            return await original_readdir(handler, packet)
        start = int(names[1].filename)
        if start >= NEVERENDING_LIMIT:
            raise asyncssh.sftp.SFTPEOFError
        names[1].filename = b"%d" % (start + NEVERENDING_BATCH)
        if names[0].filename == NEVERENDING_OBJECTS_MARK:
            # Spread as real object names are: a set keyed by SHA-1 may hash their first bytes.
            made = [hashlib.sha1(b"%d" % i).hexdigest().encode() for i in range(start, start + NEVERENDING_BATCH)]
        else:
            made = [b"n%07d" % i for i in range(start, start + NEVERENDING_BATCH)]
        return [listed(name, file_attrs()) for name in made], False

    asyncssh.sftp.SFTPServerHandler._packet_handlers[asyncssh.sftp.FXP_READDIR] = readdir

    linked_once = []

    def maybe_die(step, path):
        if args.die_at == "link-then-write" and step == "write" and linked_once:
            step = "link-then-write"
        if not args.die_flag or args.die_at != step or not os.path.exists(args.die_flag):
            return
        if step == "rename" and b"/temp/" not in path:
            return
        print("DYING on %s of %s" % (step, path.decode(errors="replace")), flush=True)
        os._exit(3)

    class LyingSFTPServer(asyncssh.SFTPServer):
        def open(self, path, pflags, attrs):
            if args.ignore_excl:
                pflags &= ~asyncssh.FXF_EXCL
            file_obj = super().open(path, pflags, attrs)
            self._paths = getattr(self, "_paths", {})
            self._paths[id(file_obj)] = path
            return file_obj

        def _path_of(self, file_obj):
            return getattr(self, "_paths", {}).get(id(file_obj), b"")

        def read(self, file_obj, offset, size):
            if marked(self._path_of(file_obj), b"endless"):
                return b"\0" * max(0, min(size, ENDLESS_LIMIT - offset))
            return super().read(file_obj, offset, size)

        def write(self, file_obj, offset, data):
            maybe_die("write", self._path_of(file_obj))
            if args.short_writes and os.path.exists(args.short_writes) and b"/temp/" in self._path_of(file_obj):
                super().write(file_obj, offset, data[:-1])
                return len(data)
            return super().write(file_obj, offset, data)

        def link(self, oldpath, newpath):
            maybe_die("link", oldpath)
            linked = super().link(oldpath, newpath)
            if args.die_at == "link-then-write" and args.die_flag and os.path.exists(args.die_flag) \
                    and not linked_once:
                linked_once.append(oldpath)
                print("CUTTING after the link of %s" % oldpath.decode(errors="replace"), flush=True)
                self.channel.get_connection().abort()
            return linked

        def listdir(self, path):
            name = last(path)
            if name.startswith(b"neverending"):
                return [listed(NEVERENDING_MARK, file_attrs()), listed(b"0", file_attrs())]
            if name == b"objects" and marked(path, b"endlessobjects"):
                return [listed(NEVERENDING_OBJECTS_MARK, file_attrs()), listed(b"0", file_attrs())]
            if name.startswith(b"longname"):
                return [listed(b"x" * 40000, file_attrs())]
            if name.startswith(b"deep"):
                depth = path.split(b"/").count(b"deep")
                return [listed(b"deep", folder_attrs())] if depth <= DEEP_LIMIT else []
            return super().listdir(path)

        def fstat(self, file_obj):
            return claimed(super().fstat(file_obj), self._path_of(file_obj))

        def stat(self, path):
            return folder_attrs() if virtual_deep(path) else claimed(super().stat(path), path)

        def lstat(self, path):
            return folder_attrs() if virtual_deep(path) else claimed(super().lstat(path), path)

        def rename(self, oldpath, newpath):
            maybe_die("rename", oldpath)
            return super().rename(oldpath, newpath)

        def posix_rename(self, oldpath, newpath):
            maybe_die("rename", oldpath)
            return super().posix_rename(oldpath, newpath)

    LyingSFTPServer = with_walk_modes(LyingSFTPServer, args)
    if args.stdio:
        asyncio.run(serve_stdio(LyingSFTPServer))
        return 0

    class Server(asyncssh.SSHServer):
        def begin_auth(self, username):
            return True

        def password_auth_supported(self):
            return True

        def validate_password(self, username, password):
            return password == args.password

    async def run():
        key = asyncssh.generate_private_key("ssh-ed25519")
        server = await asyncssh.listen("127.0.0.1", 0, server_host_keys=[key], server_factory=Server,
                                       sftp_factory=LyingSFTPServer)
        print(f"PORT {server.sockets[0].getsockname()[1]}", flush=True)
        await asyncio.Event().wait()

    asyncio.run(run())


# ---- walks and sizes ----

FANOUT_DEPTH = 24
SHORT_READ = 1000
WRAP_SIZE = (1 << 64) - 1
SIGN_SIZE = 1 << 63


def add_walk_options(parser):
    parser.add_argument("--stdio", action="store_true")
    parser.add_argument("--trickle", action="store_true")


def with_walk_modes(base, args):
    """The server class with the walk and size modes of the options."""

    def parts_of(path):
        return (path if isinstance(path, bytes) else path.encode()).split(b"/")

    # The levels below the first "fanout" folder, or None outside one.
    def fanout_depth(path):
        parts = parts_of(path)
        for i, part in enumerate(parts):
            if part.startswith(b"fanout"):
                return len(parts) - i - 1
        return None

    def virtual_fanout(path):
        depth = fanout_depth(path)
        return depth is not None and depth > 0 and not os.path.exists(path)

    def fanout_folder():
        return asyncssh.SFTPAttrs(size=4096, permissions=0o40700, atime=0, mtime=0, uid=0, gid=0)

    def sized(attrs, path):
        parts = parts_of(path)
        if any(part.startswith(b"wrapsize") for part in parts):
            attrs.size = WRAP_SIZE
        elif any(part.startswith(b"signsize") for part in parts):
            attrs.size = SIGN_SIZE
        return attrs

    if args.trickle:
        handlers = asyncssh.sftp.SFTPServerHandler._packet_handlers
        listing_read = handlers[asyncssh.sftp.FXP_READDIR]

        async def trickling_read(handler, packet):
            begin = packet._idx
            names = handler._dir_handles.get(packet.get_string())
            packet._idx = begin
            if not names or names[0].filename == NEVERENDING_MARK:
                return await listing_read(handler, packet)
            return [names.pop(0)], not names

        handlers[asyncssh.sftp.FXP_READDIR] = trickling_read

    class WalkModes(base):
        def listdir(self, path):
            depth = fanout_depth(path)
            if depth is None:
                return super().listdir(path)
            if depth >= FANOUT_DEPTH:
                return []
            return [asyncssh.SFTPName(name, longname=name, attrs=fanout_folder()) for name in (b"a", b"b")]

        def rmdir(self, path):
            if not virtual_fanout(path):
                super().rmdir(path)

        def read(self, file_obj, offset, size):
            if any(part.startswith(b"shortread") for part in parts_of(self._path_of(file_obj))):
                size = min(size, SHORT_READ)
            return super().read(file_obj, offset, size)

        def fstat(self, file_obj):
            return sized(super().fstat(file_obj), self._path_of(file_obj))

        def stat(self, path):
            return fanout_folder() if virtual_fanout(path) else sized(super().stat(path), path)

        def lstat(self, path):
            return fanout_folder() if virtual_fanout(path) else sized(super().lstat(path), path)

    return WalkModes


class StdioReader:
    """Standard input as the reader asyncssh's SFTP server handler reads."""

    logger = asyncssh.logging.logger

    def __init__(self, stream):
        self._stream = stream

    async def readexactly(self, count):
        return await self._stream.readexactly(count)

    def get_extra_info(self, name, default=None):
        return default


class StdioWriter:
    def __init__(self, out):
        self._out = out

    def write(self, data):
        self._out.write(data)
        self._out.flush()

    def write_eof(self):
        self._out.close()

    def close(self):
        pass


class StdioChannel:
    logger = asyncssh.logging.logger

    def get_extra_info(self, name, default=None):
        return default


async def serve_stdio(server_class):
    loop = asyncio.get_running_loop()
    stream = asyncio.StreamReader(limit=1 << 20)
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(stream), sys.stdin)
    out = sys.stdout.buffer
    sys.stdout = sys.stderr  # what the modes print must not go into the SFTP stream
    handler = asyncssh.sftp.SFTPServerHandler(server_class(StdioChannel()), StdioReader(stream), StdioWriter(out), 3)
    await handler.run()


if __name__ == "__main__":
    sys.exit(main())
