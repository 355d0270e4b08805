#!/usr/bin/env python3
"""Makes a user with an allow-everything policy in a moto_server started with
INITIAL_NO_AUTH_ACTION_COUNT=3 and prints its access key and secret, one per
line. Usage: moto_iam_key.py ENDPOINT"""
import json
import sys

import boto3

iam = boto3.client("iam", endpoint_url=sys.argv[1], region_name="us-east-1",
                   aws_access_key_id="bootstrap", aws_secret_access_key="bootstrap")
iam.create_user(UserName="vog")
key = iam.create_access_key(UserName="vog")["AccessKey"]
iam.put_user_policy(UserName="vog", PolicyName="all", PolicyDocument=json.dumps({
    "Version": "2012-10-17",
    "Statement": [{"Effect": "Allow", "Action": "*", "Resource": "*"}]}))
print(key["AccessKeyId"])
print(key["SecretAccessKey"])
