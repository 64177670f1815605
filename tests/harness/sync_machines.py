#!/usr/bin/env python3
"""Simulated machines that keep their notes in one remote and sync them with ozk-sync.

Each machine is a clone of one bare remote with a home directory and a git identity of its
own. It appends numbered, checksummed lines to shared notes and to notes of its own, and runs
`ozk-sync sync BRANCH -C DIR -v` at random moments, many machines at once. Optionally each
sync is sent a signal at a random moment (the program, its process group or its whole tree of
processes), and a person keeps typing into the notes while the syncs run. At the end every
clone syncs until a whole pass changes nothing, and the outcome is checked:

  lost        a line written that is in neither origin's tip, nor a clone's working tree,
              nor a stash entry that some output of the program named
  duplicated  a line that origin's tip holds more than once
  markers     conflict marker lines in origin's tip
  cut         a line of the harness's form in origin's tip whose checksum does not match (a
              note that was committed cut short)
  wedged      a clone that still fails to sync at the end
  gave up     syncs that were neither killed nor interrupted and failed

It prints one summary line per figure and a JSON object at the end; the exit status is 0 when
no line is lost, duplicated, cut or marked, no clone is wedged and the give-up share stays at
or under --max-give-up (percent).

Every loop is bounded: --duration for the run, a time limit per sync, a bounded number of
settling passes.
"""

import argparse
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import zlib

SHARED_NOTES = ["home.md", "work.md", "ideas.md", "shopping.md"]
LINE = re.compile(r"^(m\d+):(\d+):([0-9a-f]{8}):(.*)$")
OBJECT_ID = re.compile(r"\b[0-9a-f]{40}\b")
MARKERS = ("<<<<<<<", ">>>>>>>", "|||||||", "=======")
SETTLING_PASSES = 6
SYNC_LIMIT_SECONDS = 120
KILL_SIGNALS = {"KILL": signal.SIGKILL, "TERM": signal.SIGTERM, "INT": signal.SIGINT,
                "HUP": signal.SIGHUP}
# Exit statuses of a run that was interrupted rather than failed (128 + SIGINT, SIGTERM,
# SIGHUP) or killed.
INTERRUPTED = {130, 143, 129, -9, -15, -2, -1, 137}


def checksum(machine, number, payload):
    return "%08x" % (zlib.crc32(("%s:%d:%s" % (machine, number, payload)).encode()) & 0xFFFFFFFF)


def line_text(machine, number):
    payload = "note line %d of %s" % (number, machine)
    return "%s:%d:%s:%s" % (machine, number, checksum(machine, number, payload), payload)


def git(args, cwd=None, env=None, check=True):
    result = subprocess.run(["git"] + args, cwd=cwd, env=env, capture_output=True)
    if check and result.returncode != 0:
        raise RuntimeError("git %s failed: %s" % (" ".join(args), result.stderr.decode()))
    return result.stdout.decode(errors="replace")


def descendants(pid):
    """The processes below `pid`, from /proc (Linux)."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(entry))
        except (OSError, IndexError):
            continue
    found, queue = [], [pid]
    while queue:
        for child in children.get(queue.pop(), []):
            found.append(child)
            queue.append(child)
    return found


class Machine:
    def __init__(self, index, top, remote, branch, program, rng):
        self.name = "m%d" % index
        self.dir = os.path.join(top, self.name, "notes")
        self.home = os.path.join(top, self.name, "home")
        self.program = program
        self.branch = branch
        self.rng = rng
        self.next_line = 0
        self.written = set()
        self.named_objects = set()
        self.lock = threading.Lock()  # the notes' files, between the writer and the machine
        os.makedirs(self.home)
        git(["clone", "-q", remote, self.dir])
        git(["config", "user.name", "Machine %d" % index], cwd=self.dir)
        git(["config", "user.email", "%s@example.com" % self.name], cwd=self.dir)
        git(["config", "gc.auto", "0"], cwd=self.dir)
        self.env = dict(os.environ, OZK_HOME=self.home, HOME=self.home)
        self.env.pop("GIT_DIR", None)

    def append_lines(self, count):
        for _ in range(count):
            note = self.rng.choice(SHARED_NOTES + ["own-%s.md" % self.name])
            if self.rng.random() < 0.03:
                note = "new-%s-%d.md" % (self.name, self.next_line)
            text = line_text(self.name, self.next_line)
            self.next_line += 1
            with self.lock:
                with open(os.path.join(self.dir, note), "a") as out:
                    out.write(text + "\n")
                self.written.add(text)

    def sync(self, kill=None, delay=0.0):
        """Runs one sync; `kill` is (signal, target) sent after `delay` seconds. Returns the
        exit status and whether a signal was sent before the program ended."""
        process = subprocess.Popen(
            [self.program, "sync", self.branch, "-C", self.dir, "-v",
             "--timeout", str(SYNC_LIMIT_SECONDS)],
            env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            start_new_session=True)
        sent = False
        if kill is not None:
            try:
                process.wait(timeout=delay)
            except subprocess.TimeoutExpired:
                sent = self.send(process.pid, *kill)
        try:
            out, err = process.communicate(timeout=SYNC_LIMIT_SECONDS * 3)
        except subprocess.TimeoutExpired:
            process.kill()
            out, err = process.communicate()
        text = (out + err).decode(errors="replace")
        self.named_objects.update(OBJECT_ID.findall(text))
        return process.returncode, sent, text

    @staticmethod
    def send(pid, number, target):
        try:
            if target == "program":
                os.kill(pid, number)
            elif target == "group":
                os.killpg(pid, number)
            else:
                for each in [pid] + descendants(pid):
                    try:
                        os.kill(each, number)
                    except ProcessLookupError:
                        pass
            return True
        except ProcessLookupError:
            return False

    def kept_text(self):
        """The working tree's notes and every named stash entry's files."""
        text = []
        for root, dirs, files in os.walk(self.dir):
            dirs[:] = [d for d in dirs if d != ".git"]
            for name in files:
                try:
                    with open(os.path.join(root, name), errors="replace") as note:
                        text.append(note.read())
                except OSError:
                    pass
        for object_id in self.named_objects:
            kind = git(["cat-file", "-t", object_id], cwd=self.dir, check=False).strip()
            if kind != "commit":
                continue
            for commit in [object_id, object_id + "^3"]:
                listed = git(["ls-tree", "-r", "--name-only", commit], cwd=self.dir, check=False)
                for name in listed.splitlines():
                    text.append(git(["show", "%s:%s" % (commit, name)], cwd=self.dir,
                                    check=False))
        return "\n".join(text)


def tip_lines(remote, branch):
    lines = []
    for name in git(["ls-tree", "-r", "--name-only", branch], cwd=remote).splitlines():
        lines.extend(git(["show", "%s:%s" % (branch, name)], cwd=remote).splitlines())
    return lines


def run(options):
    rng = random.Random(options.seed)
    top = tempfile.mkdtemp(prefix="ozk-machines-", dir=options.workdir)
    remote = os.path.join(top, "remote.git")
    git(["init", "-q", "--bare", "-b", options.branch, remote])
    git(["config", "gc.auto", "0"], cwd=remote)
    seed = os.path.join(top, "seed")
    git(["clone", "-q", remote, seed])
    git(["switch", "-q", "-c", options.branch], cwd=seed, check=False)
    for note in SHARED_NOTES:
        with open(os.path.join(seed, note), "w") as out:
            out.write("# %s\n" % note)
    git(["add", "-A"], cwd=seed)
    git(["-c", "user.name=Seed", "-c", "user.email=seed@example.com", "commit", "-qm", "notes"],
        cwd=seed)
    git(["push", "-q", "origin", options.branch], cwd=seed)

    machines = [Machine(i, top, remote, options.branch, options.program,
                        random.Random(rng.random())) for i in range(options.machines)]
    stats = {"syncs": 0, "killed": 0, "interrupted": 0, "gave_up": 0}
    failures = []
    stats_lock = threading.Lock()
    stop = threading.Event()
    deadline = time.monotonic() + options.duration

    def machine_loop(machine):
        while time.monotonic() < deadline:
            machine.append_lines(machine.rng.randint(1, 4))
            kill = None
            if options.kill and machine.rng.random() < options.kill_share:
                number = KILL_SIGNALS[machine.rng.choice(options.signals)]
                kill = ((number, machine.rng.choice(options.kill_targets)),
                        machine.rng.uniform(0.0, options.kill_window))
            status, sent, text = machine.sync(*(kill or (None, 0.0)))
            with stats_lock:
                stats["syncs"] += 1
                if sent:
                    stats["killed"] += 1
                elif status in INTERRUPTED:
                    stats["interrupted"] += 1
                elif status != 0:
                    stats["gave_up"] += 1
                    failures.append(text.strip().splitlines()[-1:] if text.strip() else [])
            time.sleep(machine.rng.uniform(0.0, options.pause))

    def writer_loop(machine):
        while not stop.is_set():
            machine.append_lines(1)
            stop.wait(machine.rng.uniform(0.005, 0.05))

    threads = [threading.Thread(target=machine_loop, args=(m,)) for m in machines]
    writers = [threading.Thread(target=writer_loop, args=(m,)) for m in machines] \
        if options.writers else []
    for thread in threads + writers:
        thread.start()
    for thread in threads:
        thread.join()
    stop.set()
    for thread in writers:
        thread.join()

    wedged = set()
    for _ in range(SETTLING_PASSES):
        before = git(["rev-parse", options.branch], cwd=remote).strip()
        wedged = set()
        for machine in machines:
            status, _, text = machine.sync()
            if status != 0:
                wedged.add(machine.name)
        after = git(["rev-parse", options.branch], cwd=remote).strip()
        if before == after and not wedged:
            break

    lines = tip_lines(remote, options.branch)
    in_tip = {}
    cut = 0
    markers = 0
    for line in lines:
        if line.startswith(MARKERS):
            markers += 1
            continue
        match = LINE.match(line)
        if not match:
            continue
        machine, number, sum_, payload = match.groups()
        if checksum(machine, int(number), payload) != sum_:
            cut += 1
            continue
        in_tip[line] = in_tip.get(line, 0) + 1
    lost = 0
    lost_lines = []
    written = 0
    for machine in machines:
        kept = None
        written += len(machine.written)
        for line in machine.written:
            if line in in_tip:
                continue
            if kept is None:
                kept = machine.kept_text()
            if line not in kept:
                lost += 1
                lost_lines.append(line)
    duplicated = sum(count - 1 for count in in_tip.values() if count > 1)
    counted = stats["syncs"] - stats["killed"] - stats["interrupted"]
    gave_up_share = 100.0 * stats["gave_up"] / counted if counted else 0.0
    result = dict(stats, machines=options.machines, seed=options.seed, written=written,
                  lost=lost, duplicated=duplicated, markers=markers, cut=cut,
                  wedged=sorted(wedged), gave_up_percent=round(gave_up_share, 2),
                  failures=failures[:5])
    for key in ("written", "lost", "duplicated", "markers", "cut", "syncs", "killed",
                "interrupted", "gave_up"):
        print("%-12s %s" % (key, result[key]))
    print("gave up %%   %.2f" % gave_up_share)
    print("wedged      %s" % (", ".join(sorted(wedged)) or "none"))
    print(json.dumps(result))
    if options.keep:
        with open(os.path.join(top, "lost.txt"), "w") as out:
            out.write("".join(line + "\n" for line in sorted(lost_lines)))
        print("kept in %s (lost lines in lost.txt)" % top)
    else:
        shutil.rmtree(top, ignore_errors=True)
    sound = not (lost or duplicated or markers or cut or wedged)
    return 0 if sound and gave_up_share <= options.max_give_up else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--program", required=True, help="the ozk-sync program to run")
    parser.add_argument("--machines", type=int, default=3)
    parser.add_argument("--duration", type=float, default=20.0, help="seconds of syncing")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--branch", default="main")
    parser.add_argument("--pause", type=float, default=0.5,
                        help="longest pause between one machine's syncs, in seconds")
    parser.add_argument("--kill", action="store_true", help="send signals to syncs")
    parser.add_argument("--kill-share", type=float, default=0.5,
                        help="the share of syncs that get a signal")
    parser.add_argument("--kill-window", type=float, default=0.3,
                        help="the signal comes within this many seconds of the start")
    parser.add_argument("--signals", type=lambda s: s.split(","), default=["KILL", "TERM", "INT"])
    parser.add_argument("--kill-targets", type=lambda s: s.split(","),
                        default=["program", "group", "tree"])
    parser.add_argument("--writers", action="store_true",
                        help="a person keeps typing into the notes while the syncs run")
    parser.add_argument("--max-give-up", type=float, default=2.0,
                        help="the largest share of failed syncs that passes, in percent")
    parser.add_argument("--workdir", default=None)
    parser.add_argument("--keep", action="store_true", help="keep the repositories")
    options = parser.parse_args()
    if shutil.which("git") is None:
        print("skip: git not on PATH", file=sys.stderr)
        return 0
    return run(options)


if __name__ == "__main__":
    sys.exit(main())
