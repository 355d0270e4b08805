#!/usr/bin/env python3
"""moto_server as the S3 tests start it (same arguments), with one mend.

moto picks the emulated service of a signed request from the credential
scope of its Authorization header, which it finds by splitting the text
after the first space at "/". A signature version 2 header
("AWS <key>:<base64 signature>") has no scope, but when its signature
happens to hold exactly four "/" the split succeeds, moto takes a piece of
the signature for the service name, finds no such service and answers 500 to
every copy of that request (about one signature in 1400 does it). A retry
that comes within the same second carries the same Date and so the same
signature, and fails the same way. Such a request is sent here to moto's own
default service, S3, as moto does for every other version 2 signature.
Needs moto in the python3 that runs it.
"""
from moto.moto_server.werkzeug_app import DomainDispatcherApplication
from moto.server import main

infer_by_scope = DomainDispatcherApplication.infer_service_region_host


def infer_service_region_host(self, environ, path):
    if environ.get("HTTP_AUTHORIZATION", "").startswith("AWS "):
        return None  # no credential scope: moto's default service (S3)
    return infer_by_scope(self, environ, path)


DomainDispatcherApplication.infer_service_region_host = infer_service_region_host

if __name__ == "__main__":
    main()
