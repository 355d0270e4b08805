"""An SSH server with the SFTP subsystem that logs users in by password, for
the login paths sshd cannot offer without a system account that has a
password. Serves the local file system. Prints "PORT <n>" when ready and one
"AUTH <method> <ok|fail>" line per login attempt.

Modes: "both" offers keyboard-interactive (one password prompt) and
password; "password" offers the password method only; "two-prompts" asks
two questions in keyboard-interactive and offers password as well.
"""
import argparse
import asyncio
import sys

import asyncssh


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--mode", default="both", choices=["both", "password", "two-prompts"])
    args = parser.parse_args()

    def say(line):
        print(line, flush=True)

    class Server(asyncssh.SSHServer):
        def begin_auth(self, username):
            return True

        def password_auth_supported(self):
            return True

        def validate_password(self, username, password):
            ok = username == args.user and password == args.password
            say(f"AUTH password {'ok' if ok else 'fail'}")
            return ok

        def kbdint_auth_supported(self):
            return args.mode != "password"

        def get_kbdint_challenge(self, username, lang, submethods):
            prompts = [("Password: ", False)]
            if args.mode == "two-prompts":
                prompts.append(("Verification code: ", False))
            return "", "", "", prompts

        def validate_kbdint_response(self, username, responses):
            ok = username == args.user and list(responses) == [args.password]
            say(f"AUTH keyboard-interactive {'ok' if ok else 'fail'}")
            return ok

    async def run():
        key = asyncssh.generate_private_key("ssh-ed25519")
        server = await asyncssh.listen("127.0.0.1", 0, server_host_keys=[key], server_factory=Server,
                                       sftp_factory=True)
        say(f"PORT {server.sockets[0].getsockname()[1]}")
        await asyncio.Event().wait()

    asyncio.run(run())


if __name__ == "__main__":
    sys.exit(main())
