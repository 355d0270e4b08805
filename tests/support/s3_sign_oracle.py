#!/usr/bin/env python3
"""Signature oracle: botocore's own S3 signers applied to requests described
one per line (JSON) on standard input; prints one Authorization value per line.

Each request: {"version": 4 or 1, "method", "url", "headers": [[name, value]...],
"region", "access_key", "secret_key", "timestamp": "yyyymmddThhmmssZ",
optional "derive_host": true to sign the Host that botocore derives from the URL}.
For version 4 the URL is built here from "endpoint", the unescaped "raw_path"
and "raw_query" pairs, escaped as AWS SDKs do; the payload hash is the
request's x-amz-content-sha256. Version 1 signs "url" as given.
"""
import json
import sys
from urllib.parse import quote, urlsplit

from botocore.auth import HmacV1Auth, S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
from botocore.compat import HTTPHeaders


def aws_url(req):
    """The URL as an AWS SDK writes it for the raw path and query pairs."""
    url = req["endpoint"] + quote(req["raw_path"], safe="/~")
    pairs = []
    for pair in req["raw_query"]:
        key = quote(pair[0], safe="-_.~")
        pairs.append(key + "=" + (quote(pair[1], safe="-_.~") if len(pair) > 1 else ""))
    if pairs:
        url += "?" + "&".join(pairs)
    return url


def sign_v4(req):
    creds = Credentials(req["access_key"], req["secret_key"])
    auth = S3SigV4Auth(creds, "s3", req["region"])
    request = AWSRequest(method=req["method"], url=aws_url(req))
    for name, value in req["headers"]:
        # With "derive_host" botocore writes the Host header from the URL itself.
        if req.get("derive_host") and name.lower() == "host":
            continue
        request.headers[name] = value
    request.context["timestamp"] = req["timestamp"]
    canonical = auth.canonical_request(request)
    string_to_sign = auth.string_to_sign(request, canonical)
    signature = auth.signature(string_to_sign, request)
    headers = auth.headers_to_sign(request)
    return "AWS4-HMAC-SHA256 Credential=%s/%s,SignedHeaders=%s,Signature=%s" % (
        req["access_key"], auth.scope(request)[len(req["access_key"]) + 1:],
        auth.signed_headers(headers), signature)


def sign_v1(req):
    auth = HmacV1Auth(Credentials(req["access_key"], req["secret_key"]))
    headers = HTTPHeaders()
    date = None
    for name, value in req["headers"]:
        if name.lower() == "date":
            date = value
        headers[name] = value
    auth._get_date = lambda: date
    signature = auth.get_signature(req["method"], urlsplit(req["url"]), headers)
    return "AWS %s:%s" % (req["access_key"], signature)


for line in sys.stdin:
    line = line.strip()
    if not line:
        continue
    req = json.loads(line)
    print(sign_v4(req) if req["version"] == 4 else sign_v1(req), flush=True)
