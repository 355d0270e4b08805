#!/usr/bin/python3
"""Calls every method of the agent's service as the main application would,
plus calls with wrong arguments, and prints one JSON object of the results:
method name -> answer, or "error:<D-Bus error name>".

usage: agent_service_client.py BUS_ADDRESS BUS_NAME FOLDER_UUID
"""
import json
import sys

import dbus

address, name, folder = sys.argv[1:4]
bus = dbus.bus.BusConnection(address)
path = "/org/vog/AgentService"
iface = "org.vog.AgentService"
proxy = bus.get_object(name, path, introspect=False)
results = {}


def call(key, method, *args, signature=None, timeout=25):
    try:
        # An explicit signature sends the arguments as given, even wrong ones.
        extra = {"signature": signature} if signature is not None else {}
        extra["timeout"] = timeout
        answer = proxy.get_dbus_method(method, iface)(*args, **extra)
        if isinstance(answer, dbus.Dictionary):
            answer = {str(k): float(v) for k, v in answer.items()}
        elif isinstance(answer, dbus.Boolean):
            answer = bool(answer)
        elif isinstance(answer, (dbus.UInt64, dbus.Int32)):
            answer = int(answer)
        elif isinstance(answer, dbus.String):
            answer = str(answer)
        results[key] = answer
    except dbus.DBusException as e:
        results[key] = "error:" + e.get_dbus_name()


introspection = dbus.Interface(proxy, "org.freedesktop.DBus.Introspectable").Introspect()
results["introspect"] = [m for m in ("agentIsBusy", "menubarIconRect", "vogAgentBusyDidChange",
                                     "bucketCommitterErrorCodeForBucketUUID") if m in introspection]

call("agentIsBusy", "agentIsBusy")
call("enforcementInProgress", "enforcementInProgress")
call("agentProgress", "agentProgress")
call("agentTotal", "agentTotal")
call("agentStatusMessage", "agentStatusMessage")
call("occurred", "bucketCommitterErrorOccurredForBucketUUID", folder)
call("domain", "bucketCommitterErrorDomainForBucketUUID", folder)
call("code", "bucketCommitterErrorCodeForBucketUUID", folder)
call("description", "bucketCommitterErrorDescriptionForBucketUUID", folder)
call("unknownOccurred", "bucketCommitterErrorOccurredForBucketUUID", "00000000-0000-0000-0000-000000000000")
call("unknownCode", "bucketCommitterErrorCodeForBucketUUID", "00000000-0000-0000-0000-000000000000")
call("menubarIconRect", "menubarIconRect")
call("restartBackupIfRunning", "restartBackupIfRunning")
call("stopBackup", "stopBackup")
call("vogAgentConfigDidChange", "vogAgentConfigDidChange")
call("backUpNowImmediate", "backUpNowImmediate")
# Wrong arguments: not a UUID, a path, a wrong type, a missing and an extra argument.
call("badShape", "bucketCommitterErrorOccurredForBucketUUID", "../../etc")
call("badShapeDomain", "bucketCommitterErrorDomainForBucketUUID", "not-a-uuid")
call("wrongType", "bucketCommitterErrorCodeForBucketUUID", dbus.Int32(7), signature="i")
call("missingArgument", "bucketCommitterErrorDescriptionForBucketUUID", signature="")
call("extraArgument", "agentIsBusy", "surplus", signature="s")
call("noSuchMethod", "formatDisk")
# One argument above the 63 MiB the bus library holds by default: refused,
# and the service goes on answering.
call("overLong", "bucketCommitterErrorDescriptionForBucketUUID", "0" * (64 * 1024 * 1024),
     timeout=60)
call("afterOverLong", "agentIsBusy")
call("terminateAgent", "terminateAgent")
print(json.dumps(results, sort_keys=True), flush=True)
