#!/usr/bin/env python3
"""Independent check that a folder's head only ever moved forward.

Reads a folder's reflog and commits straight from an S3 endpoint (or the
local-folder destination) with the independent reader (restore_check.py),
sharing no code with the writer:

  head_history_check.py --s3 URL [--s3-key-id ID] | --local ROOT
                        --endpoint-path /bucket --computer UUID --bucket UUID
                        [--chain] [--commits-only] [--check COMMIT SOURCE]...

Every reflog entry that is not a rewrite and names an old head must move the
head to a descendant of that old head (of the nearest complete commit below
it, where the old head is a checkpoint, which is never a parent): the new
head's chain of parents, walked commit by commit, reaches it. A chain that ends, or a
commit that cannot be read, before it is reached is a failure. Each such
entry must also move the head to a descendant of the
head the entry before it (rewrite or not) moved to (of the nearest complete
commit before it, where that head was a checkpoint, which is never a
parent): an entry that records a late read as its old head cannot hide a
backup cut off the chain. Each
--check COMMIT (40 hex digits) SOURCE is then restored and compared with the
folder SOURCE as restore_check.py --commit does, over one reading of the
destination. With --commits-only, only that: the reflog is not read. With --chain, a line "chain SHA1..." names the head's chain,
newest first, as read straight from the destination.

The password comes from RESTORE_CHECK_PASSWORD, the S3 secret from
RESTORE_CHECK_S3_SECRET. Prints one line per finding and a summary line
"entries N moves-checked M commits-checked K"; exit status 0 when all
holds, 1 with failures, 2 when the check could not run.
"""
import argparse
import os
import plistlib
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import restore_check  # noqa: E402


def key_of(sha1):
    return {"sha1": sha1, "stretch": True, "storageType": 1, "compressed": False}


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    where = p.add_mutually_exclusive_group(required=True)
    where.add_argument("--s3")
    where.add_argument("--local", help="root folder of the local-folder destination")
    p.add_argument("--s3-key-id", default="testing")
    p.add_argument("--endpoint-path", required=True)
    p.add_argument("--computer", required=True)
    p.add_argument("--bucket", required=True)
    p.add_argument("--chain", action="store_true")
    p.add_argument("--commits-only", action="store_true")
    p.add_argument("--check", nargs=2, action="append", default=[], metavar=("COMMIT", "SOURCE"))
    a = p.parse_args(argv)
    password = os.environ.get("RESTORE_CHECK_PASSWORD")
    if password is None:
        print("head history check: no password (RESTORE_CHECK_PASSWORD)", file=sys.stderr)
        return 2
    try:
        dest = restore_check.LocalDestination(a.local) if a.local else \
            restore_check.S3Destination(a.s3, a.s3_key_id, os.environ.get("RESTORE_CHECK_S3_SECRET", "testing"))
        repo = restore_check.Repository(dest, a.endpoint_path, a.computer, a.bucket, password.encode("utf-8"))
        prefix = repo.prefix
        logs = "%s/%s/bucketdata/%s/refs/logs/master/" % (prefix, a.computer, a.bucket)
        entries = []
        for path in ([] if a.commits_only else dest.list(logs)):
            body = dest.get(path)
            if body is None:
                raise restore_check.SetupError("reflog entry %s listed but not found" % path)
            entries.append((path.rsplit("/", 1)[1], plistlib.loads(body)))
    except restore_check.SetupError as e:
        print("head history check could not run: %s" % e, file=sys.stderr)
        return 2

    failures = []
    parents = {}

    complete = {}

    def parent_of(sha1):
        if sha1 not in parents:
            commit = repo.commit(key_of(sha1))
            parents[sha1] = commit["parents"][0]["sha1"] if commit["parents"] else None
            complete[sha1] = bool(commit["isComplete"])
        return parents[sha1]

    def nearest_complete(sha1):
        at, steps = sha1, 0
        while at is not None and steps < 10000:
            parent_of(at)
            if complete[at]:
                return at
            at, steps = parents[at], steps + 1
        return None

    # What is wrong with the move of entry `name` from `old` to `new` where
    # `new` does not descend from `old`; None where it does.
    def not_descending(name, old, new, what):
        at, walked = new, []
        try:
            while at is not None and at != old:
                walked.append(at)
                at = parent_of(at)
        except restore_check.CheckError as e:
            return "reflog entry %s (%s -> %s): commit %s cannot be read: %s" % (name, old, new, walked[-1], e)
        if at != old:
            return "reflog entry %s moves the head from %s to %s, which does not descend from %s (its chain: %s)" % (
                name, old, new, what, " ".join(walked))
        return None

    def descends(name, old, new, what):
        problem = not_descending(name, old, new, what)
        if problem is not None:
            failures.append(problem)

    moves = 0
    previous = None
    for name, entry in sorted(entries, key=lambda e: int(e[0]) if e[0].isdigit() else -1):
        old, new = entry.get("oldHeadSHA1"), entry.get("newHeadSHA1")
        before, previous = previous, new
        if entry.get("isRewrite") or old is None:
            continue
        moves += 1
        problem = not_descending(name, old, new, "it")
        if problem is not None:
            # A checkpoint is never a parent: a move from one reaches the
            # nearest complete commit below it instead (below a first
            # backup's checkpoint there is none: the commit after it starts
            # the chain anew).
            try:
                target = nearest_complete(old)
            except restore_check.CheckError:
                target = old  # no checkpoint known: the finding stands
            if target is None:
                problem = None
            elif target != old:
                problem = not_descending(name, target, new,
                                         "the complete commit below the checkpoint it moved from (%s)" % old)
        if problem is not None:
            failures.append(problem)
        if before is not None and before != old:
            try:
                target = nearest_complete(before)
            except restore_check.CheckError as e:
                failures.append("reflog entry %s: the head before it, %s, cannot be read: %s" % (name, before, e))
                continue
            if target is not None:
                descends(name, target, new, "the head the entry before it moved to (%s)" % before)

    for sha1, source in a.check:
        checker = restore_check.Checker(repo, source, [], False)
        checker.mismatches.extend(repo.problems)
        try:
            checker.check_commit(key_of(sha1))
        except restore_check.CheckError as e:
            checker.mismatches.append(str(e))
        for mismatch in checker.mismatches:
            failures.append("commit %s: %s" % (sha1, mismatch))

    if a.chain:
        try:
            head = repo.head()
            at, chain = (head["sha1"] if head else None), []
            while at is not None and len(chain) < 100000:
                chain.append(at)
                at = parent_of(at)
            print("chain " + " ".join(chain))
        except restore_check.CheckError as e:
            failures.append("the head's chain cannot be read: %s" % e)

    for failure in failures:
        print(failure)
    print("entries %d moves-checked %d commits-checked %d" % (len(entries), moves, len(a.check)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
