#!/usr/bin/env python3
"""The git forwarder's server on the host: path translation, a relayed git invocation, and
that a connection which drops ends git and what it started. Run by ctest on Linux; speaks
the frames of git_forwarder_windows.cpp as git.exe would."""

import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import git_forwarder_server as server  # noqa: E402

GUARD_SECONDS = 3  # generous: only a broken server gets near it


def frame(kind, payload=b""):
    return server.HEADER.pack(kind, len(payload)) + payload


class Prefix:
    """A Wine prefix's drive mappings: c: -> ../drive_c, z: -> /."""

    def __init__(self, root):
        self.path = os.path.join(root, "prefix")
        os.makedirs(os.path.join(self.path, "drive_c"))
        os.makedirs(os.path.join(self.path, "dosdevices"))
        os.symlink("../drive_c", os.path.join(self.path, "dosdevices", "c:"))
        os.symlink("/", os.path.join(self.path, "dosdevices", "z:"))
        os.symlink("/dev/ttyS0", os.path.join(self.path, "dosdevices", "com1"))


class TranslationTest(unittest.TestCase):
    def setUp(self):
        self.temp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.temp)
        prefix = Prefix(self.temp)
        self.drive_c = os.path.realpath(os.path.join(prefix.path, "drive_c"))
        self.translator = server.Translator(server.drive_roots(prefix.path))

    def test_arguments(self):
        c = self.drive_c
        cases = [
            (r"Z:\tmp\repo", "/tmp/repo"),
            ("z:/tmp/repo", "/tmp/repo"),
            (r"C:\users\me\Temp\w", c + "/users/me/Temp/w"),
            (r"\\?\Z:\tmp\long", "/tmp/long"),
            (r"--git-dir=Z:\tmp\r\.git", "--git-dir=/tmp/r/.git"),
            (r"core.hooksPath=C:\hooks", "core.hooksPath=" + c + "/hooks"),
            ("file:///Z:/tmp/remote.git", "file:///tmp/remote.git"),
            ("file://C:/r.git", "file://" + c + "/r.git"),
            # Not a path of a known drive, or no path at all: unchanged.
            (r"Q:\nowhere", r"Q:\nowhere"),
            (r"sub\file.txt", r"sub\file.txt"),
            ("refs/remotes/origin/main", "refs/remotes/origin/main"),
            ("C:", "C:"),
            ("-C", "-C"),
            ("a message with Z:\\ inside", "a message with Z:\\ inside"),
        ]
        for windows, host in cases:
            with self.subTest(windows=windows):
                self.assertEqual(self.translator.argument(windows), host)

    def test_directories(self):
        self.assertEqual(self.translator.host_path("Z:\\"), "/")
        self.assertEqual(self.translator.host_path("C:\\users"), self.drive_c + "/users")
        self.assertIsNone(self.translator.host_path("relative\\dir"))
        self.assertIsNone(self.translator.host_path("Q:\\x"))


@unittest.skipIf(shutil.which("git") is None, "git not on PATH")
class ServerTest(unittest.TestCase):
    def setUp(self):
        self.temp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.temp, True)
        prefix = Prefix(self.temp)
        port_file = os.path.join(self.temp, "port")
        self.server = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "git_forwarder_server.py"),
             "--wine-prefix", prefix.path, "--port-file", port_file])
        self.addCleanup(self.stop_server)
        deadline = time.monotonic() + GUARD_SECONDS
        while not os.path.exists(port_file):
            self.assertIsNone(self.server.poll(), "the server ended")
            self.assertLess(time.monotonic(), deadline, "no port file")
            time.sleep(0.05)
        with open(port_file, encoding="ascii") as text:
            self.port = int(text.read())

    def stop_server(self):
        self.server.terminate()
        self.server.wait(GUARD_SECONDS)

    def connect(self, args, directory, variables=(), stdin=None):
        connection = socket.create_connection(("127.0.0.1", self.port), GUARD_SECONDS)
        request = b"".join(frame(b"A", a.encode()) for a in args)
        request += frame(b"D", directory.encode())
        request += b"".join(frame(b"E", v.encode()) for v in variables)
        request += frame(b"G")
        if stdin is not None:
            request += frame(b"I", stdin) + frame(b"i")
        connection.sendall(request)
        return connection

    def collect(self, connection):
        """(stdout, stderr, exit status) of one invocation."""
        out, err = b"", b""
        while True:
            received = server.receive_frame(connection)
            self.assertIsNotNone(received, "the connection ended before the exit status")
            kind, payload = received
            if kind == b"O":
                out += payload
            elif kind == b"R":
                err += payload
            elif kind == b"X":
                connection.close()
                return out, err, struct.unpack(">i", payload)[0]

    def windows_path(self, host_path):
        return "Z:" + host_path.replace("/", "\\")

    def test_relays_input_outputs_and_exit_status(self):
        hashed = self.collect(self.connect(["hash-object", "--stdin"], "Z:\\", stdin=b"x\n"))
        expected = subprocess.run(["git", "hash-object", "--stdin"], input=b"x\n",
                                  capture_output=True, check=True).stdout
        self.assertEqual(hashed, (expected, b"", 0))

        repo = os.path.join(self.temp, "repo")
        subprocess.run(["git", "init", "-q", repo], check=True)
        out, err, status = self.collect(self.connect(
            ["rev-parse", "--verify", "nosuch"], self.windows_path(repo)))
        self.assertEqual((out, status), (b"", 128))
        self.assertIn(b"fatal", err)

    def test_git_variables_replace_the_servers_own(self):
        config = os.path.join(self.temp, "global.config")
        with open(config, "w", encoding="ascii") as text:
            text.write("[ozk]\n\tprobe = from-the-caller\n")
        out, _, status = self.collect(self.connect(
            ["config", "--global", "ozk.probe"], "Z:\\",
            ["GIT_CONFIG_GLOBAL=" + self.windows_path(config)]))
        self.assertEqual((out, status), (b"from-the-caller\n", 0))

    def test_a_dropped_connection_ends_git_and_its_descendants(self):
        pid_file = os.path.join(self.temp, "pid")
        connection = self.connect(
            ["-c", "alias.hang=!echo $$ > " + pid_file + "; exec sleep 600", "hang"], "Z:\\")
        deadline = time.monotonic() + GUARD_SECONDS
        while not os.path.exists(pid_file) or os.path.getsize(pid_file) == 0:
            self.assertLess(time.monotonic(), deadline, "the alias never ran")
            time.sleep(0.05)
        with open(pid_file, encoding="ascii") as text:
            pid = int(text.read())
        connection.close()
        while process_exists(pid):
            self.assertLess(time.monotonic(), deadline, f"process {pid} outlived the connection")
            time.sleep(0.05)


def process_exists(pid):
    """Whether the process is there and not a zombie."""
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


if __name__ == "__main__":
    unittest.main()
