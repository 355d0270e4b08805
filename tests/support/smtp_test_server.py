#!/usr/bin/python3
"""SMTP test server (aiosmtpd, Debian's python3) for the e-mail report.

Listens on 127.0.0.1 on a free port and prints "PORT <n>".  With --cert/--key
it offers STARTTLS; with --user/--password it requires AUTH (PLAIN or LOGIN,
only after STARTTLS) with exactly that login.  Prints "EHLO" for every
greeting and, for every message received, one line "MESSAGE <json>" with the
envelope, whether TLS was on, the login used, the headers and the decoded
HTML body.
"""
import argparse
import json
import socket
import ssl
import sys
import time
from email import message_from_bytes
from email.header import decode_header, make_header

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword


class Handler:
    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        print("EHLO", flush=True)
        session.host_name = hostname
        return responses

    async def handle_DATA(self, server, session, envelope):
        message = message_from_bytes(envelope.original_content)
        body = message.get_payload(decode=True) or b""
        login = getattr(session, "auth_data", None)
        print("MESSAGE " + json.dumps({
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "tls": session.ssl is not None,
            "login": login.decode() if isinstance(login, bytes) else login,
            "headers": {k: str(make_header(decode_header(v))) for k, v in message.items()},
            "raw_headers": [[k, v] for k, v in message.items()],
            "html": body.decode("utf-8", "replace"),
        }), flush=True)
        return "250 OK"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--user")
    ap.add_argument("--password")
    args = ap.parse_args()

    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()

    kwargs = {"auth_require_tls": True}
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        kwargs["tls_context"] = ctx
    if args.user:
        def authenticator(server, session, envelope, mechanism, auth_data):
            ok = (isinstance(auth_data, LoginPassword) and auth_data.login.decode() == args.user
                  and auth_data.password.decode() == args.password)
            if not ok:
                return AuthResult(success=False, handled=False)  # the server answers 535
            return AuthResult(success=True, auth_data=auth_data.login.decode())
        kwargs["auth_required"] = True
        kwargs["authenticator"] = authenticator
    controller = Controller(Handler(), hostname="127.0.0.1", port=port, **kwargs)
    controller.start()
    print("PORT %d" % port, flush=True)
    try:
        while True:
            time.sleep(3600)
    finally:
        controller.stop()


if __name__ == "__main__":
    main()
