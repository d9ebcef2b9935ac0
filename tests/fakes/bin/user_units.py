"""User units that really run, for the systemctl stand-in's "unit" rules.

start     runs the unit file's ExecStart (HOME/.config/systemd/user/UNIT)
          in a session of its own, with HOME, the unit's Environment and
          the test's .fake-tools/unit-env.json over it, UMask and "/" as
          working directory; its output goes to
          .fake-tools/UNIT.log. Its pid is kept in .fake-tools/UNIT.main and
          appended to .fake-tools/launched.jsonl ({"unit", "pid", "start"}).
          A unit whose main process lives is left alone.
stop      SIGTERM to the main process, then waits for its end (SIGKILL to its
          process group after STOP_LIMIT seconds).
restart   stop, then start.
main-pid  prints the main process's pid while it lives, else 0.

The stand-in does not wait for what it starts. Whoever reaps it (the nearest
subreaper, else init) decides when a zombie goes, so a zombie counts as ended.
"""

import json
import os
import signal
import subprocess
import sys
import time

STOP_LIMIT = 20.0


def _state_path(state_dir, unit, suffix):
    return os.path.join(state_dir, unit + suffix)


def _stat_fields(pid):
    """Fields of /proc/PID/stat from the state on, or None when it is gone."""
    try:
        with open("/proc/%d/stat" % pid, encoding="utf-8", errors="replace") as f:
            text = f.read()
    except (FileNotFoundError, ProcessLookupError):
        return None
    return text[text.rfind(")") + 2 :].split()


def _start_time(pid):
    fields = _stat_fields(pid)
    return None if fields is None else int(fields[19])


def _alive(main):
    fields = _stat_fields(main["pid"])
    return fields is not None and fields[0] not in ("Z", "X") and int(fields[19]) == main["start"]


def _read_main(state_dir, unit):
    try:
        with open(_state_path(state_dir, unit, ".main"), encoding="utf-8") as f:
            return json.load(f)
    except FileNotFoundError:
        return None


def _words(value):
    """systemd's splitting of a setting into words: quotes, C escapes, "%%"."""
    escapes = {"n": "\n", "r": "\r", "t": "\t", "\\": "\\", '"': '"', "'": "'"}
    words, word, quote, in_word, i = [], "", None, False, 0
    while i < len(value):
        c = value[i]
        if c == "\\" and i + 1 < len(value):
            i += 1
            if value[i] not in escapes:
                raise ValueError("unsupported escape \\" + value[i])
            word += escapes[value[i]]
            in_word = True
        elif c == "%":
            if value[i + 1 : i + 2] != "%":
                raise ValueError("unsupported specifier in " + value)
            i += 1
            word += "%"
            in_word = True
        elif quote is not None:
            if c == quote:
                quote = None
            else:
                word += c
        elif c in "\"'":
            quote = c
            in_word = True
        elif c.isspace():
            if in_word:
                words.append(word)
            word, in_word = "", False
        else:
            word += c
            in_word = True
        i += 1
    if quote is not None:
        raise ValueError("unterminated quote in " + value)
    if in_word:
        words.append(word)
    return words


def _service_section(path):
    """(ExecStart words, environment additions, umask or None)."""
    exec_start, env, umask, section = None, {}, None, None
    with open(path, encoding="utf-8") as f:
        for line in f.read().splitlines():
            line = line.strip()
            if not line or line[0] in "#;":
                continue
            if line.startswith("["):
                section = line
                continue
            if section != "[Service]" or "=" not in line:
                continue
            key, value = line.split("=", 1)
            if key == "ExecStart":
                exec_start = _words(value)
            elif key == "Environment":
                for assignment in _words(value):
                    name, _, text = assignment.partition("=")
                    env[name] = text
            elif key == "UMask":
                umask = int(value, 8)
    if not exec_start:
        raise ValueError("no ExecStart in " + path)
    return exec_start, env, umask


def _start(state_dir, unit):
    main = _read_main(state_dir, unit)
    if main is not None and _alive(main):
        return 0
    unit_file = os.path.join(os.environ.get("HOME", "/nonexistent"), ".config", "systemd", "user", unit)
    if not os.path.exists(unit_file):
        sys.stderr.write("Failed to start %s: Unit %s not found.\n" % (unit, unit))
        return 5
    argv, unit_env, umask = _service_section(unit_file)
    env = {"HOME": os.environ.get("HOME", "/")}
    if "XDG_RUNTIME_DIR" in os.environ:
        env["XDG_RUNTIME_DIR"] = os.environ["XDG_RUNTIME_DIR"]
    env.update(unit_env)
    try:
        with open(os.path.join(state_dir, "unit-env.json"), encoding="utf-8") as f:
            env.update(json.load(f))
    except FileNotFoundError:
        pass
    with open(_state_path(state_dir, unit, ".log"), "ab") as log:
        child = subprocess.Popen(
            argv,
            env=env,
            cwd="/",
            stdin=subprocess.DEVNULL,
            stdout=log,
            stderr=subprocess.STDOUT,
            start_new_session=True,
            umask=-1 if umask is None else umask,
        )
    main = {"unit": unit, "pid": child.pid, "start": _start_time(child.pid)}
    with open(_state_path(state_dir, unit, ".main"), "w", encoding="utf-8") as f:
        json.dump(main, f)
    with open(os.path.join(state_dir, "launched.jsonl"), "a", encoding="utf-8") as f:
        f.write(json.dumps(main) + "\n")
    child.returncode = 0  # not ours to wait for; keeps Popen from tracking it
    return 0


def _stop(state_dir, unit):
    main = _read_main(state_dir, unit)
    if main is None or not _alive(main):
        return 0
    try:
        os.kill(main["pid"], signal.SIGTERM)
    except ProcessLookupError:
        return 0  # ended meanwhile
    deadline = time.monotonic() + STOP_LIMIT
    while _alive(main):
        if time.monotonic() >= deadline:
            try:
                os.killpg(main["pid"], signal.SIGKILL)
            except ProcessLookupError:
                pass
            deadline = float("inf")
        time.sleep(0.02)
    return 0


def act(action, args, state_dir):
    """Runs the action on the unit named by the third argument (the fourth
    after "enable --now"); the exit status."""
    if len(args) < 3:
        sys.stderr.write("Too few arguments.\n")
        return 1
    unit = args[3] if args[1:3] == ["enable", "--now"] and len(args) > 3 else args[2]
    if action == "start":
        return _start(state_dir, unit)
    if action == "stop":
        return _stop(state_dir, unit)
    if action == "restart":
        return _stop(state_dir, unit) or _start(state_dir, unit)
    if action == "main-pid":
        main = _read_main(state_dir, unit)
        sys.stdout.write("%d\n" % (main["pid"] if main is not None and _alive(main) else 0))
        return 0
    sys.stderr.write("Unknown unit action %s.\n" % action)
    return 1
