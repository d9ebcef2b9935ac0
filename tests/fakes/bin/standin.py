"""Shared body of the stand-ins for outside tools (systemctl, journalctl,
loginctl, gh, sudo, git, tailscale,
cloudflared, apt-get, dpkg, id, which).

The program gives its children a filtered environment, so a stand-in learns
what to do from files under $HOME/.fake-tools:

  <tool>.json   {"rules": [RULE, ...]}; the first rule that matches decides.
                RULE keys, all optional:
                  "args": [...]         the arguments must equal this list
                  "prefix": [...]       the arguments must start with it
                  "has": [...]          each of these words is an argument
                  "if_exists": PATH     only while PATH exists
                  "unless_exists": PATH only while PATH does not exist
                  "write": {PATH: TEXT} files written before answering
                  "remove": [PATH]      files removed before answering
                  "save_last_arg": PATH the file named by the last argument
                                        is copied to PATH (what an
                                        installer was given)
                  "unit": ACTION        the user unit named by the third
                                        argument is really run: "start",
                                        "stop", "restart" or "main-pid" (see
                                        user_units.py); a failing action's
                                        status replaces "exit"
                  "stdout", "stderr"    texts printed
                  "grandchild": true    first starts a sleeping child in the
                                        same process group and appends its
                                        pid to grandchildren.txt
                  "hang": true          then sleeps until killed
                  "signal": N           then ends itself with signal N
                                        (its default action, SIGINT too)
                  "exit"                exit status (default 0)
                  "exec": PROGRAM       after the files, the real PROGRAM
                                        runs in its place with the same
                                        arguments (a logging wrapper)
                No matching rule: exit 0 with no output.
  calls.jsonl   one line per run, appended: {"tool", "args", "env", "pid",
                "pgid", "stdin", "parent_pgid"} (the process group tells an attached
                run from a captured one; "stdin" is what descriptor 0 is).
"""

import json
import os
import sys


def _state_dir():
    return os.path.join(os.environ.get("HOME", "/nonexistent"), ".fake-tools")


def _record(tool, args):
    entry = {
        "tool": tool,
        "args": args,
        "env": dict(sorted(os.environ.items())),
        "pid": os.getpid(),
        "pgid": os.getpgrp(),
        "stdin": os.readlink("/proc/self/fd/0") if os.path.exists("/proc/self/fd/0") else None,
        "parent_pgid": os.getpgid(os.getppid()),
    }
    os.makedirs(_state_dir(), exist_ok=True)
    line = (json.dumps(entry) + "\n").encode()
    fd = os.open(os.path.join(_state_dir(), "calls.jsonl"), os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
    try:
        os.write(fd, line)
    finally:
        os.close(fd)


def _matches(rule, args):
    if "args" in rule and rule["args"] != args:
        return False
    if "prefix" in rule and args[: len(rule["prefix"])] != rule["prefix"]:
        return False
    if "if_exists" in rule and not os.path.exists(rule["if_exists"]):
        return False
    if "unless_exists" in rule and os.path.exists(rule["unless_exists"]):
        return False
    if "has" in rule and not all(word in args for word in rule["has"]):
        return False
    return True


def _start_grandchild():
    import subprocess

    child = subprocess.Popen(
        [sys.executable, "-c", "import time; time.sleep(3600)"],
        stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    with open(os.path.join(_state_dir(), "grandchildren.txt"), "a", encoding="utf-8") as f:
        f.write(f"{child.pid}\n")


def main(tool):
    args = sys.argv[1:]
    _record(tool, args)
    try:
        with open(os.path.join(_state_dir(), tool + ".json"), encoding="utf-8") as f:
            rules = json.load(f).get("rules", [])
    except FileNotFoundError:
        rules = []
    for rule in rules:
        if not _matches(rule, args):
            continue
        for path in rule.get("remove", []):
            try:
                os.remove(path)
            except FileNotFoundError:
                pass
        for path, text in rule.get("write", {}).items():
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        if "save_last_arg" in rule:
            import shutil

            shutil.copyfile(args[-1], rule["save_last_arg"])
        if "exec" in rule:
            os.execv(rule["exec"], [rule["exec"]] + args)
        if "unit" in rule:
            import user_units

            status = user_units.act(rule["unit"], args, _state_dir())
            if status != 0:
                sys.stdout.flush()
                sys.exit(status)
        if rule.get("grandchild"):
            _start_grandchild()
        sys.stdout.write(rule.get("stdout", ""))
        sys.stderr.write(rule.get("stderr", ""))
        sys.stdout.flush()
        sys.stderr.flush()
        if rule.get("hang"):
            import time

            while True:
                time.sleep(3600)
        if "signal" in rule:
            import signal

            if rule["signal"] not in (signal.SIGKILL, signal.SIGSTOP):
                signal.signal(rule["signal"], signal.SIG_DFL)  # Python turns SIGINT into an exception
            os.kill(os.getpid(), rule["signal"])
        sys.exit(rule.get("exit", 0))
    sys.exit(0)
