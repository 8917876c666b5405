#!/usr/bin/env python3
"""Runs the example sessions of README.md against a running sandbox service and compares what
every command prints with what the README shows, so the guide cannot drift from the tool.

    check_readme.py REPO BUILD_DIR TOKEN_FILE

scripts/check-readme starts the sandbox (scripts/sandbox-env) and runs this with the sandbox's
settings in the environment (QUILLMARK_SHEETS_ENDPOINT, QUILLMARK_CREDENTIALS) and TOKEN_FILE,
the token cache the sandbox accepts.

An example is an HTML comment followed by a console block:

  <!-- example: NAME [token=valid|none|revoked] [exit=N] [typed=WORD]... -->
  ```console
  $ quillmark -mode bet365
  ...output...
  2                         <- a line equal to a typed= word: fed to standard input
  ...output...
  ```

Examples run in README order, in one scratch folder holding a copy of examples/, against one
sandbox, so an example sees what the ones before it left in the spreadsheets. Each "$ " line
runs in bash with the built quillmark first on PATH (under the name quillmark) and do-nothing
xdg-open and open commands, so no browser opens. Output is standard output and standard error
together, as a terminal shows them. token= sets ./quillmark-token.json before the example:
valid (the default) writes the sandbox's token cache, none removes the file, revoked writes a
token the service refuses. exit= is the status the block's last command must end with (0 by
default; every earlier command must end with 0).

Before comparing, both sides have their varying parts masked: the date and time of log lines,
the values of client_id, state and dateto in addresses, and RFC 3339 times (a token's expiry);
the sandbox's consent page and revocation endpoint read as Google's. A typed word with state= in it gets
the state of the authorization address that the run printed, as a user's browser would.
"""

import difflib
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading

if len(sys.argv) != 4:
    sys.exit("usage: check_readme.py REPO BUILD_DIR TOKEN_FILE")
repo, build, token_path = sys.argv[1], sys.argv[2], sys.argv[3]
readme_path = os.path.join(repo, "README.md")

# Longest a single command may run before it is taken as stuck (waiting for input it was not
# given). A guard against hanging, not a measure of speed.
STUCK_AFTER_SECONDS = 120

MARKER = re.compile(r"<!--\s*example:\s*(.*?)\s*-->")
BLOCK = re.compile(r"\s*```console\n(.*?)^```", re.S | re.M)
MASKS = [
    (re.compile(r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}"), "YYYY/MM/DD hh:mm:ss"),
    # The sandbox's consent page stands for Google's in the addresses a sign-in prints.
    (re.compile(r"http://127\.0\.0\.1:\d+/o/oauth2/auth\?"), "https://accounts.google.com/o/oauth2/auth?"),
    # ... and its revocation endpoint for Google's.
    (re.compile(r"http://127\.0\.0\.1:\d+/revoke\b"), "https://oauth2.googleapis.com/revoke"),
    # The expiry of a token, which follows the time of the run.
    (re.compile(r"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(?:\.\d+)?(?:Z|[+-]\d{2}:\d{2})"),
     "YYYY-MM-DDThh:mm:ssZ"),
    (re.compile(r"([?&](?:client_id|state|dateto)=)[^&\s]*"), r"\1..."),
]
STATE = re.compile(r"[?&]state=([^&\s]*)")
REVOKED_TOKEN = ('{"access_token":"ya29.revoked-by-the-user","token_type":"Bearer",'
                 '"expiry":"2099-01-01T00:00:00Z"}\n')


class Example:
    def __init__(self, name, line, options, body):
        self.name = name
        self.line = line
        self.token = options.get("token", ["valid"])[-1]
        self.exit = int(options.get("exit", ["0"])[-1])
        self.typed = list(options.get("typed", []))
        self.commands = []  # (command, expected output, words typed)
        current = None
        for text in body.splitlines():
            if text.startswith("$ "):
                current = [text[2:], [], []]
                self.commands.append(current)
            elif current is None:
                raise ValueError(f"README.md:{line}: example {name}: output before any '$ ' line")
            elif self.typed and text == self.typed[0]:
                current[2].append(self.typed.pop(0))
            else:
                current[1].append(text)
        if self.typed:
            raise ValueError(f"README.md:{line}: example {name}: typed word not in the block: "
                             f"{self.typed[0]}")
        if not self.commands:
            raise ValueError(f"README.md:{line}: example {name}: no '$ ' line")
        if self.token not in ("valid", "none", "revoked"):
            raise ValueError(f"README.md:{line}: example {name}: unknown token={self.token}")


def read_examples(text):
    examples = []
    for marker in MARKER.finditer(text):
        line = text.count("\n", 0, marker.start()) + 1
        words = marker.group(1).split()
        if not words:
            raise ValueError(f"README.md:{line}: example without a name")
        options = {}
        for word in words[1:]:
            key, sep, value = word.partition("=")
            if not sep:
                raise ValueError(f"README.md:{line}: example {words[0]}: bad option {word}")
            options.setdefault(key, []).append(value)
        block = BLOCK.match(text, marker.end())
        if not block:
            raise ValueError(f"README.md:{line}: example {words[0]}: no ```console block follows")
        examples.append(Example(words[0], line, options, block.group(1)))
    if not examples:
        raise ValueError("README.md holds no example")
    return examples


def mask(text):
    for pattern, replacement in MASKS:
        text = pattern.sub(replacement, text)
    return text


def shown(text):
    """Lines for a diff, with blanks at line ends made visible: they are part of the output."""
    return [re.sub(r" +$", lambda m: "~" * len(m.group(0)), line) + "\n"
            for line in text.splitlines()]


def run(command, typed, cwd, env):
    """Runs one command line; returns (status, output) with the typed words as its input."""
    process = subprocess.Popen(["bash", "-c", command], cwd=cwd, env=env,
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT)
    guard = threading.Timer(STUCK_AFTER_SECONDS, process.kill)
    guard.start()
    try:
        output = b""
        if any("state=" in word for word in typed):
            # The address to paste must carry the state of this run's authorization address.
            state = None
            while state is None:
                line = process.stdout.readline()
                if not line:
                    break
                output += line
                found = STATE.search(line.decode("utf-8", "replace"))
                if found:
                    state = found.group(1)
            if state is not None:
                typed = [STATE.sub(lambda m: m.group(0)[0] + "state=" + state, word)
                         for word in typed]
        try:
            process.stdin.write("".join(word + "\n" for word in typed).encode())
            process.stdin.close()
        except BrokenPipeError:
            pass
        output += process.stdout.read()
        status = process.wait()
    finally:
        guard.cancel()
    if status == -signal.SIGKILL:
        output += b"\n[check-readme: stopped after %d seconds]\n" % STUCK_AFTER_SECONDS
    return status, output.decode("utf-8", "replace")


def set_token(kind, folder, ready_token):
    path = os.path.join(folder, "quillmark-token.json")
    if os.path.exists(path):
        os.remove(path)
    if kind == "none":
        return
    descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(descriptor, "w") as token_file:
        token_file.write(REVOKED_TOKEN if kind == "revoked" else ready_token)


def main():
    with open(readme_path, encoding="utf-8") as readme:
        examples = read_examples(readme.read())

    with open(token_path, encoding="utf-8") as token_file:
        ready_token = token_file.read()

    scratch = tempfile.mkdtemp(prefix="check-readme.")
    failures = 0
    try:
        tools = os.path.join(scratch, "bin")
        folder = os.path.join(scratch, "run")
        os.mkdir(tools)
        os.mkdir(folder)
        os.symlink(os.path.join(build, "quillmark"), os.path.join(tools, "quillmark"))
        for browser in ("xdg-open", "open"):
            path = os.path.join(tools, browser)
            with open(path, "w") as stub:
                stub.write("#!/bin/sh\nexit 0\n")
            os.chmod(path, 0o755)
        shutil.copytree(os.path.join(repo, "examples"), os.path.join(folder, "examples"))

        env = dict(os.environ)
        env["PATH"] = tools + os.pathsep + env.get("PATH", "/usr/bin:/bin")
        env["LC_ALL"] = "C"

        for example in examples:
            set_token(example.token, folder, ready_token)
            problems = []
            for index, (command, expected_lines, typed) in enumerate(example.commands):
                status, actual = run(command, typed, folder, env)
                expected = "".join(line + "\n" for line in expected_lines)
                last = index == len(example.commands) - 1
                want_status = example.exit if last else 0
                if mask(actual) != mask(expected):
                    diff = difflib.unified_diff(
                        shown(mask(expected)), shown(mask(actual)),
                        "README.md", "actual output (blanks at line ends shown as ~)")
                    problems.append(f"$ {command}\n" + "".join(diff))
                if status != want_status:
                    problems.append(f"$ {command}\nexit status {status}, README expects "
                                    f"{want_status}\n")
            if problems:
                failures += 1
                print(f"FAIL {example.name} (README.md:{example.line})")
                for problem in problems:
                    sys.stdout.write(problem if problem.endswith("\n") else problem + "\n")
            else:
                print(f"ok   {example.name}")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    if failures:
        print(f"check-readme: {failures} example(s) of README.md differ from the tool's output")
        return 1
    print("check-readme: every example of README.md matches the tool's output")
    return 0


try:
    sys.exit(main())
except ValueError as error:
    print(f"check-readme: {error}", file=sys.stderr)
    sys.exit(1)
