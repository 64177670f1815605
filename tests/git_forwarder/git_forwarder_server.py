#!/usr/bin/env python3
"""Runs the host's git for the git.exe of the Windows test run (git_forwarder_windows.cpp).

    git_forwarder_server.py --wine-prefix PREFIX --port-file FILE

Listens on 127.0.0.1 at a port that the system picks and writes it, in decimal, to FILE once
connections are accepted. Each connection is one git invocation, served by a thread of its
own: the Windows paths among its arguments, its current directory and its GIT_* variables
become host paths through the prefix's drive mappings (PREFIX/dosdevices/<letter>:), and git
runs in a process group of its own. A connection that ends before git's exit status has been
sent (git.exe terminated, its job object closed) ends that process group. Paths in git's
output are left as the host's git writes them.

The server ends when its parent process does, or on SIGTERM, SIGINT or SIGHUP; the gits that
still run end with it. The frames are described at the top of git_forwarder_windows.cpp.
"""

import argparse
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

HEADER = struct.Struct(">cI")
CHUNK_SIZE = 64 * 1024
MAX_FRAME = 64 * 1024 * 1024
MAX_CONNECTIONS = 64
# How long a finished invocation waits for git.exe to close its end.
CLOSE_WAIT_SECONDS = 30
FATAL = 128  # git's own status for a fatal error

# A drive-letter path, also in the \\?\ form: C:\dir, c:/dir, \\?\C:\dir.
DRIVE_PATH = re.compile(r"(?:\\\\\?\\)?([A-Za-z]):[\\/](.*)", re.S)
# An argument that holds such a path: the path itself, NAME=PATH (--git-dir=PATH, the
# key=value of -c, a variable's value) or a file URL (file:///C:/dir).
ARGUMENT_WITH_PATH = re.compile(
    r"((?:[\w.-]+=)?)((?:file:///?)?)((?:\\\\\?\\)?[A-Za-z]:[\\/].*)", re.S)


def drive_roots(prefix):
    """Each drive letter of the prefix with the host directory it maps to."""
    devices = os.path.join(prefix, "dosdevices")
    roots = {}
    for name in os.listdir(devices):
        if len(name) == 2 and name[0].isalpha() and name[1] == ":":
            roots[name[0].lower()] = os.path.realpath(os.path.join(devices, name))
    return roots


class Translator:
    def __init__(self, roots):
        self.roots = roots

    def host_path(self, windows_path):
        """The host path for a drive-letter path, or None."""
        match = DRIVE_PATH.fullmatch(windows_path)
        if not match:
            return None
        root = self.roots.get(match[1].lower())
        if root is None:
            return None
        return root.rstrip("/") + "/" + match[2].replace("\\", "/")

    def argument(self, text):
        """The argument with the Windows path it holds made a host path; else unchanged."""
        match = ARGUMENT_WITH_PATH.fullmatch(text)
        if not match:
            return text
        host = self.host_path(match[3])
        if host is None:
            return text
        return match[1] + ("file://" if match[2] else "") + host


def receive_exactly(connection, size):
    data = bytearray()
    while len(data) < size:
        chunk = connection.recv(min(size - len(data), CHUNK_SIZE))
        if not chunk:
            return None
        data += chunk
    return bytes(data)


def receive_frame(connection):
    """(type, payload), or None when the connection ends or breaks."""
    try:
        header = receive_exactly(connection, HEADER.size)
        if header is None:
            return None
        kind, size = HEADER.unpack(header)
        if size > MAX_FRAME:
            return None
        payload = receive_exactly(connection, size)
        return None if payload is None else (kind, payload)
    except OSError:
        return None


class Running:
    """The process groups of the gits that run, for ending them with the server."""

    def __init__(self):
        self.lock = threading.Lock()
        self.groups = set()

    def add(self, pid):
        with self.lock:
            self.groups.add(pid)

    def remove(self, pid):
        with self.lock:
            self.groups.discard(pid)

    def end_all(self):
        with self.lock:
            for pid in self.groups:
                end_group(pid)


def end_group(pid):
    try:
        os.killpg(pid, signal.SIGKILL)
    except OSError:
        pass


class Invocation:
    """One connection: one git process."""

    def __init__(self, connection, translator, running):
        self.connection = connection
        self.translator = translator
        self.running = running
        self.send_lock = threading.Lock()
        self.state_lock = threading.Lock()
        self.process = None
        self.finished = False

    def send(self, kind, payload=b""):
        try:
            with self.send_lock:
                self.connection.sendall(HEADER.pack(kind, len(payload)) + payload)
        except OSError:
            pass  # the connection is gone; the input relay ends git

    def fail(self, message):
        self.send(b"R", ("git forwarder: " + message + "\n").encode())
        self.send(b"X", struct.pack(">i", FATAL))

    def read_request(self):
        arguments, directory, variables = [], None, {}
        while True:
            frame = receive_frame(self.connection)
            if frame is None:
                return None
            kind, payload = frame
            text = payload.decode("utf-8", "surrogateescape")
            if kind == b"A":
                arguments.append(self.translator.argument(text))
            elif kind == b"D":
                directory = text
            elif kind == b"E":
                name, _, value = text.partition("=")
                variables[name] = self.translator.argument(value)
            elif kind == b"G":
                return arguments, directory, variables

    def environment(self, variables):
        # The caller's GIT_* variables replace the server's own: one that the Windows side
        # removed must not come back from the host's environment.
        environment = {name: value for name, value in os.environ.items()
                       if not name.upper().startswith("GIT_")}
        environment.update(variables)
        return environment

    def relay_output(self, stream, kind):
        while True:
            data = os.read(stream.fileno(), CHUNK_SIZE)
            if not data:
                break
            self.send(kind, data)
        stream.close()

    def relay_input(self):
        """Standard input to git until its end; a connection that ends early ends git."""
        stdin = self.process.stdin
        while True:
            frame = receive_frame(self.connection)
            if frame is None:
                break
            kind, payload = frame
            if kind == b"I" and stdin is not None:
                try:
                    stdin.write(payload)
                    stdin.flush()
                except OSError:
                    stdin = None  # git closed its input; the rest is dropped
            elif kind == b"i" and stdin is not None:
                close_quietly(stdin)
                stdin = None
        if stdin is not None:
            close_quietly(stdin)
        with self.state_lock:
            if not self.finished:
                end_group(self.process.pid)

    def serve(self):
        request = self.read_request()
        if request is None:
            return
        arguments, directory, variables = request
        host_directory = self.translator.host_path(directory or "")
        if host_directory is None:
            self.fail("cannot map the directory " + repr(directory) + " to a host path")
            return
        try:
            self.process = subprocess.Popen(
                ["git", *arguments], cwd=host_directory, env=self.environment(variables),
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                start_new_session=True)
        except OSError as error:
            self.fail("cannot start git in " + host_directory + ": " + str(error))
            return
        self.running.add(self.process.pid)
        threads = [threading.Thread(target=self.relay_output, args=(self.process.stdout, b"O")),
                   threading.Thread(target=self.relay_output, args=(self.process.stderr, b"R")),
                   threading.Thread(target=self.relay_input, daemon=True)]
        for thread in threads:
            thread.start()
        for thread in threads[:2]:
            thread.join()
        status = self.process.wait()
        with self.state_lock:
            self.finished = True
        self.running.remove(self.process.pid)
        # As a shell reports it: 128 + the number of the signal that ended git.
        self.send(b"X", struct.pack(">i", status if status >= 0 else 128 - status))
        # Closing while input the client sent is still unread resets the connection, and on
        # Windows the reset can discard the exit status before git.exe reads it. So the
        # client closes first, once it has the status; the input relay sees that end.
        try:
            self.connection.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        threads[2].join(timeout=CLOSE_WAIT_SECONDS)


def close_quietly(stream):
    try:
        stream.close()
    except OSError:
        pass


def serve_connection(connection, translator, running, slots):
    try:
        connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        Invocation(connection, translator, running).serve()
    finally:
        connection.close()
        slots.release()


def write_port(path, port):
    temporary = path + ".tmp"
    with open(temporary, "w", encoding="ascii") as out:
        out.write(f"{port}\n")
    os.replace(temporary, path)


def main():
    parser = argparse.ArgumentParser(description="Runs the host's git for git.exe under Wine.")
    parser.add_argument("--wine-prefix", required=True)
    parser.add_argument("--port-file", required=True)
    options = parser.parse_args()

    translator = Translator(drive_roots(options.wine_prefix))
    running = Running()
    parent = os.getppid()

    def end(*_):
        running.end_all()
        os._exit(0)

    for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(number, end)

    def watch_parent():
        while os.getppid() == parent:
            time.sleep(1)
        end()

    threading.Thread(target=watch_parent, daemon=True).start()

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(MAX_CONNECTIONS)
    write_port(options.port_file, listener.getsockname()[1])

    slots = threading.BoundedSemaphore(MAX_CONNECTIONS)
    while True:
        slots.acquire()
        connection, _ = listener.accept()
        threading.Thread(target=serve_connection, args=(connection, translator, running, slots),
                         daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
