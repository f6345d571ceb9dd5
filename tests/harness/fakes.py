"""The fake helper programs that stand in for the system's opener and for osascript."""

# A fake helper program: records its arguments as one JSON line (and the sockets it inherited in
# <name>.calls.sockets), then behaves as the files beside
# it say (<name>.hang: sleep for good; <name>.stdout: print it; <name>.status: exit with it).
# /dev/fd lists the open descriptors on Linux and macOS alike.
FAKE_SCRIPT = r"""#!/bin/bash
export PATH=/usr/bin:/bin
here="$(cd "$(dirname "$0")" && pwd)"
name="$(basename "$0")"
/usr/bin/python3 -c '
import json, os, stat, sys
sockets = []
for fd in os.listdir("/dev/fd"):
    try:
        if stat.S_ISSOCK(os.fstat(int(fd)).st_mode):
            sockets.append(int(fd))
    except OSError:
        pass
with open(sys.argv[1] + ".sockets", "a") as f:
    f.write(json.dumps(sorted(sockets)) + "\n")
with open(sys.argv[1], "a", encoding="utf-8", errors="surrogateescape") as f:
    f.write(json.dumps(sys.argv[2:]) + "\n")
' "$here/$name.calls" "$@"
if [ -e "$here/$name.hang" ]; then
    echo $$ >> "$here/hung.pids"
    exec sleep 1000
fi
if [ -e "$here/$name.stdout" ]; then cat "$here/$name.stdout"; fi
if [ -e "$here/$name.kill" ]; then kill -"$(cat "$here/$name.kill")" $$; fi
exit "$(cat "$here/$name.status" 2>/dev/null || echo 0)"
"""


# A fake osascript standing in for System Events on macOS: keeps the login items in
# login-items.json beside it, answers the scripts the agent sends as System Events would (lists
# joined by ", "; errors as osascript's line on standard error ending in the error number, with
# status 1), records each call in osascript.calls and fails any other script. Files beside it
# change its behaviour: automation-denied fails every script as a denied Automation permission
# does (-1743); automation-pending holds every script while it exists (at most a minute), as
# macOS holds them while it asks the user whether the application may control System Events;
# delete-none-fails makes deleting every item of a name that has none fail as "Can't get" (-1728)
# instead of deleting nothing.
SYSTEM_EVENTS_SCRIPT = r"""#!/usr/bin/python3
import json, os, re, sys, time
here = os.path.dirname(os.path.abspath(__file__))
held_until = time.monotonic() + 60
while os.path.exists(os.path.join(here, "automation-pending")) and time.monotonic() < held_until:
    time.sleep(0.05)
store = os.path.join(here, "login-items.json")
items = json.load(open(store)) if os.path.exists(store) else []
with open(os.path.join(here, "osascript.calls"), "a") as f:
    f.write(json.dumps(sys.argv[1:]) + "\n")
STRING = r'"((?:[^"\\]|\\.)*)"'
def text(quoted):
    return re.sub(r"\\(.)", r"\1", quoted)
def fail(message, number):
    sys.stderr.write(f"0:{len(sys.argv[-1])}: execution error: {message} ({number})\n")
    sys.exit(1)
prefix = 'tell application "System Events" to '
if len(sys.argv) != 3 or sys.argv[1] != "-e" or not sys.argv[2].startswith(prefix):
    sys.exit(1)
if os.path.exists(os.path.join(here, "automation-denied")):
    fail("Not authorized to send Apple events to System Events.", -1743)
command = sys.argv[2][len(prefix):]
paths = re.fullmatch("get the path of every login item whose name is " + STRING, command)
delete_all = re.fullmatch("delete every login item whose name is " + STRING, command)
delete_one = re.fullmatch("delete login item " + STRING, command)
make = re.fullmatch(
    r"make login item at end with properties \{name:" + STRING + ",path:" + STRING + r",hidden:(true|false)\}",
    command,
)
if paths:
    print(", ".join(i["path"] for i in items if i["name"] == text(paths[1])))
elif command == "get the name of every login item":
    print(", ".join(i["name"] for i in items))
elif delete_all:
    name = text(delete_all[1])
    if name not in [i["name"] for i in items] and os.path.exists(os.path.join(here, "delete-none-fails")):
        fail(f'System Events got an error: Can\u2019t get every login item whose name = "{name}".', -1728)
    items = [i for i in items if i["name"] != name]
elif delete_one:  # deletes only the first item of the name
    names = [i["name"] for i in items]
    if text(delete_one[1]) not in names:
        fail(f'System Events got an error: Can\u2019t get login item "{text(delete_one[1])}".', -1728)
    del items[names.index(text(delete_one[1]))]
elif make:
    items.append({"name": text(make[1]), "path": text(make[2]), "hidden": make[3] == "true"})
else:
    sys.exit(1)
json.dump(items, open(store, "w"))
"""
