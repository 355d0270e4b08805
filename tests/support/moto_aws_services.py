#!/usr/bin/env python3
"""moto's SNS, SQS and Glacier emulation on one loopback port, reached the way
the clients reach a test host given by AWS_HOST: "/aws/sns", "/aws/sqs" and
"/aws/glacier" in front of the service's own paths. Paths without that prefix
are queue URLs that the emulated SQS handed out ("/<account>/<queue>").
Prints "PORT <n>" when ready. Usage: moto_aws_services.py [PORT]"""
import re
import sys

from moto.moto_server.werkzeug_app import create_backend_app
from werkzeug.serving import make_server

PREFIX = re.compile(r"^/aws/(sns|sqs|glacier)(?=/|$)")
apps = {}


def app_for(service):
    if service not in apps:
        apps[service] = create_backend_app(service)
    return apps[service]


def strip_prefix(path):
    return PREFIX.sub("", path, count=1) or "/"


def dispatch(environ, start_response):
    match = PREFIX.match(environ.get("PATH_INFO", ""))
    service = match.group(1) if match else "sqs"
    if match:
        environ["PATH_INFO"] = strip_prefix(environ["PATH_INFO"])
        # moto also reads the undecoded request line.
        for key in ("RAW_URI", "REQUEST_URI"):
            if key in environ:
                environ[key] = strip_prefix(environ[key])
    if service == "sqs" and not environ.get("CONTENT_TYPE"):
        # moto picks SQS's JSON protocol unless told the request is a query;
        # the service itself takes query-protocol GETs as they are.
        environ["CONTENT_TYPE"] = "application/x-www-form-urlencoded"
    return app_for(service)(environ, start_response)


def main():
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 0
    for service in ("sns", "sqs", "glacier"):
        app_for(service)
    server = make_server("127.0.0.1", port, dispatch, threaded=True)
    print(f"PORT {server.port}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
