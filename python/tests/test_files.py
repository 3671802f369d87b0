"""The package's one file writer: whole files, devices and FIFOs in place, no link followed, no debris."""
import errno
import io
import json
import os
import pwd
import re
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np
import pytest

import grendlock
from conftest import BUILD, write_png
from grendlock._files import write_output

ENV = dict(os.environ, PYTHONPATH=os.path.join(BUILD, "python"))
ENV.pop("PYTHONUNBUFFERED", None)  # buffered, as a user's: the console's lines must be flushed first
TEXT = "name,value\nb\udce9,1\n"  # a surrogate-escaped name: written as its byte
BYTES = b"name,value\nb\xe9,1\n"


def child(code, *args, timeout=30):
    """Runs `code` in a fresh interpreter with the package on its path; its status and standard error."""
    done = subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True, text=True, env=ENV,
                          stdin=subprocess.DEVNULL, timeout=timeout)
    return done.returncode, done.stderr


def temporaries(directory):
    return sorted(n for n in os.listdir(directory) if n.startswith(".grendlock-"))


def umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


REPLACED = [
    # what stands at the target beforehand, the mode the new file must have
    ("nothing", lambda t, victim: None, lambda: 0o666 & ~umask()),
    ("regular file", lambda t, victim: (t.write_text("old, and longer than the new text\n" * 9), t.chmod(0o604)),
     lambda: 0o604),
    ("link to a file", lambda t, victim: os.symlink(victim, t), lambda: 0o666 & ~umask()),
    ("dangling link", lambda t, victim: os.symlink(t.parent / "absent", t), lambda: 0o666 & ~umask()),
]


@pytest.mark.parametrize("what, plant, mode", REPLACED, ids=[r[0] for r in REPLACED])
def test_the_target_is_replaced_whole_and_a_link_there_never_followed(tmp_path, what, plant, mode):
    victim = tmp_path / "victim"
    victim.write_text("keep")
    victim.chmod(0o600)
    target = tmp_path / "out.csv"
    plant(target, victim)
    write_output(target, TEXT)
    assert not target.is_symlink() and target.read_bytes() == BYTES
    assert stat.S_IMODE(target.stat().st_mode) == mode()
    assert (victim.read_text(), stat.S_IMODE(victim.stat().st_mode)) == ("keep", 0o600)
    assert not (tmp_path / "absent").exists() and temporaries(tmp_path) == []


def test_links_in_the_directory_part_are_followed(tmp_path):
    (tmp_path / "real").mkdir()
    os.symlink(tmp_path / "real", tmp_path / "named")
    write_output(tmp_path / "named" / "t.json", b"{}\n")
    assert (tmp_path / "real" / "t.json").read_bytes() == b"{}\n"


def refused(tmp_path):
    (tmp_path / "dir").mkdir()
    server = socket.socket(socket.AF_UNIX)
    server.bind(str(tmp_path / "sock"))  # bound, never listening
    return server


@pytest.mark.parametrize("name, error", [("dir", errno.EISDIR), ("dir/", errno.EISDIR), ("sock", errno.ECONNREFUSED),
                                         ("missing/t.csv", errno.ENOENT), ("victim/t.csv", errno.ENOTDIR)])
def test_what_cannot_be_written_is_refused_with_the_targets_path(tmp_path, name, error):
    (tmp_path / "victim").write_text("keep")
    with refused(tmp_path):
        target = os.path.join(tmp_path, name)
        with pytest.raises(OSError) as raised:
            write_output(target, TEXT)
        assert (raised.value.errno, raised.value.filename) == (error, target)
        assert stat.S_ISSOCK(os.lstat(tmp_path / "sock").st_mode) and (tmp_path / "dir").is_dir()
    assert sorted(os.listdir(tmp_path)) == ["dir", "sock", "victim"]


WRITE_AS_GIVEN = """
import errno, sys
from grendlock._files import write_output
try:
    write_output(sys.argv[1], "new\\n")
except PermissionError as e:
    sys.exit(0 if (e.errno, e.filename) == (errno.EACCES, sys.argv[1]) else 3)
sys.exit(4)
"""


def test_a_file_the_user_may_not_write_is_not_replaced(tmp_path):
    # In a folder the user may write, a file the user may not: the new one could be renamed over it, and
    # must not. Root may write any file, so as root the write runs as nobody.
    user = {}
    directory = tmp_path
    if os.geteuid() == 0:
        try:
            nobody = pwd.getpwnam("nobody")
        except KeyError:
            pytest.skip("this runs as root, and there is no user nobody to write as")
        user = dict(user=nobody.pw_uid, group=nobody.pw_gid, extra_groups=[])
        directory = tempfile.mkdtemp()  # pytest's own folders are closed to other users
    try:
        target = os.path.join(directory, "out.csv")
        with open(target, "w") as f:
            f.write("old\n")
        os.chmod(target, 0o444)
        if user:
            os.chown(directory, user["user"], user["group"])
            os.chown(target, user["user"], user["group"])
        done = subprocess.run([sys.executable, "-c", WRITE_AS_GIVEN, target], capture_output=True, text=True,
                              env=ENV, stdin=subprocess.DEVNULL, timeout=30, **user)
        if "ModuleNotFoundError" in done.stderr:
            pytest.skip(f"user nobody can't import the package of {BUILD}: {done.stderr.splitlines()[-1]}")
        assert done.returncode == 0, (done.returncode, done.stderr)
        with open(target) as f:
            assert f.read() == "old\n"
        assert temporaries(directory) == []
    finally:
        if user:
            shutil.rmtree(directory)


def test_an_encoding_failure_cuts_nothing(tmp_path):
    target = tmp_path / "t.csv"
    target.write_text("old\n")
    with pytest.raises(UnicodeEncodeError):
        write_output(target, "\ud800")  # a lone surrogate that no name decodes to
    assert target.read_text() == "old\n" and temporaries(tmp_path) == []


def pieces_of(rng):
    """Text and bytes pieces of every length from none to 64 KiB, more of them than one writev takes."""
    pieces = []
    for k in range(300):
        size = int(rng.integers(0, 3)) * int(rng.integers(0, 65536)) if k % 7 else 0
        data = bytes(rng.integers(0, 128, size, dtype=np.uint8))
        pieces.append(data.decode("ascii") if k % 2 else data)
    return pieces


def test_pieces_are_written_one_after_another_whole(tmp_path):
    pieces = pieces_of(np.random.default_rng(3))
    expected = b"".join(p.encode("ascii") if isinstance(p, str) else p for p in pieces)
    target = tmp_path / "report.html"
    target.write_text("old\n")
    write_output(target, pieces)
    assert target.read_bytes() == expected and temporaries(tmp_path) == []
    with pytest.raises(UnicodeEncodeError):  # the last piece fails: nothing is opened
        write_output(target, pieces[:5] + ["\ud800"])
    assert target.read_bytes() == expected and temporaries(tmp_path) == []
    write_output(target, [])
    assert target.read_bytes() == b""


def test_content_is_written_as_its_bytes_or_refused_never_as_zeros(tmp_path):
    # A buffer is its bytes, whatever its type; a piece that is no text and no buffer (a number:
    # bytes(97) would be 97 zero bytes) is refused before anything is opened.
    import array

    target = tmp_path / "out"
    for content in (np.frombuffer(b"abc", np.uint8), array.array("B", b"abc"), bytearray(b"abc"), memoryview(b"abc"),
                    [b"a", bytearray(b"b"), memoryview(b"c")], (p for p in ("a", b"", b"bc"))):
        write_output(target, content)
        assert target.read_bytes() == b"abc", type(content)
    target.write_text("old\n")
    for content in ([97, 98, 99], [b"a", 3], [None]):
        with pytest.raises(TypeError):
            write_output(target, content)
        assert target.read_text() == "old\n" and temporaries(tmp_path) == []


EMPTY_AND_BYTE_LIKE = """
import sys
from grendlock import _files
for n, content in enumerate(("", [b"", ""], [b"ab", "", bytearray(b"cd"), memoryview(b"e"), b""],
                             bytearray(b"fg"), memoryview(b"h"))):
    _files.write_output(sys.argv[1] + str(n), content)
"""


def test_empty_pieces_end_the_write_and_byte_likes_are_their_bytes(tmp_path):
    # In a child: a write that never ends would hang the suite. An empty text or piece, last or
    # anywhere, leaves nothing to wait for; a bytearray or memoryview is bytes, not a list of pieces.
    status, stderr = child(EMPTY_AND_BYTE_LIKE, tmp_path / "t", timeout=20)
    assert status == 0, stderr
    assert [(tmp_path / f"t{n}").read_bytes() for n in range(5)] == [b"", b"", b"abcde", b"fg", b"h"]


def test_pieces_reach_a_fifo_through_short_writes(tmp_path):
    # A pipe takes 64 KiB at a time: every write of the pieces is cut short somewhere inside them.
    pieces = pieces_of(np.random.default_rng(4))
    expected = b"".join(p.encode("ascii") if isinstance(p, str) else p for p in pieces)
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    received = []

    def read_all():
        os.set_blocking(reader, True)
        while sum(map(len, received)) < len(expected):
            received.append(os.read(reader, 10000))

    thread = threading.Thread(target=read_all)
    thread.start()
    try:
        write_output(fifo, pieces)
        thread.join(timeout=30)
    finally:
        os.close(reader)
    assert b"".join(received) == expected


@pytest.fixture
def sets(tmp_path):
    """Ground truth and two prediction sets of four plain pairs."""
    dirs = [tmp_path / d for d in ("gt", "a", "b")]
    for k in range(4):
        for d, offset in zip(dirs, (0, 40, 90)):
            d.mkdir(exist_ok=True)
            write_png(d / f"{k}.png", np.arange(24).reshape(4, 6) * 30 + 512 + offset + k)
    return [str(d) for d in dirs]


@pytest.mark.skipif(os.geteuid() != 0, reason="device nodes are made by root only")
@pytest.mark.parametrize("command", ["table", "compare"])
@pytest.mark.parametrize("device, status, message", [
    (os.makedev(1, 7), 2, "can't write {node}: No space left on device\n"),  # a full disk's
    (os.makedev(1, 3), 0, ""),  # the null device's
])
def test_a_device_node_is_written_in_place(sets, tmp_path, command, device, status, message):
    node = tmp_path / "node"
    os.mknod(node, 0o600 | stat.S_IFCHR, device)
    dirs = sets if command == "compare" else sets[:2]
    extra = ["--resamples", "20"] if command == "compare" else []
    done = subprocess.run([sys.executable, "-m", "grendlock", command, *dirs, *extra, "--csv", str(node)],
                          capture_output=True, text=True, env=ENV, stdin=subprocess.DEVNULL, timeout=60)
    expected = f"python3 -m grendlock: {message.format(node=node)}" if message else ""
    assert (done.returncode, done.stderr) == (status, expected)
    st = os.lstat(node)
    assert stat.S_ISCHR(st.st_mode) and st.st_rdev == device and temporaries(tmp_path) == []


def test_a_full_device_fails_with_enospc(full_device):
    with pytest.raises(OSError) as raised:
        write_output(full_device, TEXT)
    assert (raised.value.errno, raised.value.filename) == (errno.ENOSPC, full_device)
    assert stat.S_ISCHR(os.lstat(full_device).st_mode)


def test_a_fifo_without_a_reader_fails_at_once(tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    code = ("import errno, sys\nfrom grendlock._files import write_output\n"
            "try:\n    write_output(sys.argv[1], 'x')\nexcept OSError as e:\n    sys.exit(e.errno)\n")
    assert child(code, fifo, timeout=20) == (errno.ENXIO, "")
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)


def test_a_fifo_with_a_reader_receives_the_text(tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    try:
        write_output(fifo, TEXT)
        assert os.read(reader, 4096) == BYTES
    finally:
        os.close(reader)
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode) and temporaries(tmp_path) == []


def test_links_to_a_fifo_and_a_socket_are_followed_to_them(tmp_path):
    fifo, sock = tmp_path / "fifo", tmp_path / "sock"
    os.mkfifo(fifo)
    for name, target in (("to_fifo", fifo), ("to_link", tmp_path / "to_fifo"), ("to_sock", sock)):
        os.symlink(target, tmp_path / name)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    try:
        for name in ("to_fifo", "to_link"):
            write_output(tmp_path / name, TEXT)
            assert os.read(reader, 4096) == BYTES
    finally:
        os.close(reader)
    code = ("import errno, sys\nfrom grendlock._files import write_output\n"
            "try:\n    write_output(sys.argv[1], 'x')\nexcept OSError as e:\n    sys.exit(e.errno)\n")
    assert child(code, tmp_path / "to_fifo", timeout=20) == (errno.ENXIO, "")  # no reader: at once
    received = []
    with socket.socket(socket.AF_UNIX) as server:
        server.bind(str(sock))
        server.listen(1)
        server.settimeout(30)  # a writer that never connects fails the test, never hangs it

        def accept():
            connection, _ = server.accept()
            with connection:
                while chunk := connection.recv(65536):
                    received.append(chunk)

        thread = threading.Thread(target=accept)
        thread.start()
        write_output(tmp_path / "to_sock", TEXT)
        thread.join(timeout=30)
    assert b"".join(received) == BYTES
    assert [os.readlink(tmp_path / n) for n in ("to_fifo", "to_link", "to_sock")] == [str(fifo), str(tmp_path / "to_fifo"),
                                                                                     str(sock)]
    assert temporaries(tmp_path) == []


@pytest.mark.skipif(os.geteuid() != 0, reason="only root can give a link to another user")
def test_another_users_link_to_a_stream_is_replaced_not_followed(tmp_path):
    fifo, link = tmp_path / "fifo", tmp_path / "out.csv"
    os.mkfifo(fifo)
    os.symlink(fifo, link)
    os.lchown(link, 65534, 65534)  # planted by someone else in a folder both may write
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    try:
        write_output(link, TEXT)
        assert os.read(reader, 4096) == b""  # no writer ever came
    finally:
        os.close(reader)
    assert not link.is_symlink() and link.read_bytes() == BYTES and stat.S_ISFIFO(os.lstat(fifo).st_mode)


def console_and_csv(sets):
    """What `table` prints for the first pair of sets, and its CSV."""
    done = subprocess.run([sys.executable, "-m", "grendlock", "table", *sets[:2]], capture_output=True, env=ENV,
                          stdin=subprocess.DEVNULL, timeout=60, check=True)
    out = io.StringIO()
    grendlock.evaluate(*sets[:2]).to_csv(out)
    return done.stdout, out.getvalue().encode()


def run_onto(kind, command, tmp_path, stdin=subprocess.DEVNULL):
    """Runs command with its standard output on a pipe, a file or a socket; its status, stderr and output."""
    if kind == "pipe":
        done = subprocess.run(command, capture_output=True, env=ENV, stdin=stdin, timeout=60)
        return done.returncode, done.stderr, done.stdout
    if kind == "file":
        out = tmp_path / "stdout.txt"
        with open(out, "wb") as f:
            done = subprocess.run(command, stdout=f, stderr=subprocess.PIPE, env=ENV, stdin=stdin, timeout=60)
        return done.returncode, done.stderr, out.read_bytes()
    ours, theirs = socket.socketpair()
    with ours, theirs:
        process = subprocess.Popen(command, stdout=theirs, stderr=subprocess.PIPE, env=ENV, stdin=stdin)
        theirs.close()
        received = []
        while chunk := ours.recv(65536):
            received.append(chunk)
        stderr = process.stderr.read()
        process.stderr.close()
        return process.wait(timeout=60), stderr, b"".join(received)


@pytest.mark.parametrize("kind", ["pipe", "file", "socket"])
@pytest.mark.parametrize("spelling", ["link", "fd/1", "/proc/self/fd/1"])
def test_standard_output_named_by_a_path_gets_every_byte_in_order(sets, tmp_path, spelling, kind):
    # The links are the test's own, as /dev/stdout and /dev/fd are on the machine.
    os.symlink("/proc/self/fd/1", tmp_path / "link")
    os.symlink("/proc/self/fd", tmp_path / "fd")
    path = spelling if spelling.startswith("/") else str(tmp_path / spelling)
    console, table = console_and_csv(sets)
    status, stderr, out = run_onto(kind, [sys.executable, "-m", "grendlock", "table", *sets[:2], "--csv", path],
                                   tmp_path)
    assert (status, stderr, out) == (0, b"", console + table)
    assert os.readlink(tmp_path / "link") == "/proc/self/fd/1" and temporaries(tmp_path) == []


def test_a_descriptor_that_shares_standard_outputs_stream_gets_the_console_lines_first(sets, tmp_path):
    # 2>&1: the CSV through descriptor 2, the means buffered for descriptor 1, one pipe.
    os.symlink("/proc/self/fd", tmp_path / "fd")
    console, table = console_and_csv(sets)
    done = subprocess.run([sys.executable, "-m", "grendlock", "table", *sets[:2], "--csv", tmp_path / "fd" / "2"],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=ENV, stdin=subprocess.DEVNULL,
                          timeout=60)
    assert (done.returncode, done.stdout) == (0, console + table)


def unstamped(data, path):
    """A report without what differs from run to run: its own command line and its time."""
    return re.sub(rb"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC", b"WHEN", data.replace(path.encode(), b"PATH"))


EVERY_COMMAND = [
    # the command after the directories, with {out} where the path goes; the path
    (["table", "--json", "{out}"], "-"),
    (["table", "--json", "{out}"], "{tmp}/fd/1"),
    (["compare", "--resamples", "20", "--json", "{out}"], "-"),
    (["compare", "--resamples", "20", "--json", "{out}"], "{tmp}/fd/1"),
    (["compare", "--resamples", "20", "--csv", "{out}"], "{tmp}/stdout"),
    (["report", "-o", "{out}"], "{tmp}/stdout"),
    (["report", "-o", "{out}"], "/proc/self/fd/1"),
]


@pytest.mark.parametrize("command, spelling", EVERY_COMMAND, ids=[" ".join(c[:1] + c[-2:-1] + [s]) for c, s in
                                                                 EVERY_COMMAND])
def test_every_command_writes_standard_output_in_place(sets, tmp_path, command, spelling):
    # Standard output gets what a file in its place would hold, after the console's lines ("-":
    # those go to standard error).
    os.symlink("/proc/self/fd/1", tmp_path / "stdout")
    os.symlink("/proc/self/fd", tmp_path / "fd")
    dirs = sets if command[0] == "compare" else sets[:2]

    def run(path):
        argv = [sys.executable, "-m", "grendlock", command[0], *dirs] + [w.format(out=path) for w in command[1:]]
        status, stderr, out = run_onto("pipe", argv, tmp_path)
        return status, stderr, unstamped(out, path)

    path = spelling.format(tmp=tmp_path)
    status, stderr, out = run(path)
    file_status, file_stderr, console = run(str(tmp_path / "out"))
    written = unstamped((tmp_path / "out").read_bytes(), str(tmp_path / "out"))
    assert (status, file_status, file_stderr) == (0, 0, b"") and len(written) > 100
    assert (out, stderr) == ((written, console) if path == "-" else (console + written, b""))
    assert os.readlink(tmp_path / "stdout") == "/proc/self/fd/1" and temporaries(tmp_path) == []


def test_to_csv_onto_standard_output_and_its_failures(sets, tmp_path):
    code = ("import sys, grendlock\n"
            "r = grendlock.evaluate(*sys.argv[1:3])\n"
            "try:\n    r.to_csv(sys.argv[3])\nexcept OSError as e:\n"
            "    sys.stderr.write(f'{e.errno} {e.filename}')\n    sys.exit(3)\n")
    _, table = console_and_csv(sets)
    assert run_onto("pipe", [sys.executable, "-c", code, *sets[:2], "/proc/self/fd/1"], tmp_path) == (0, b"", table)
    # Standard input open for reading only: written through its descriptor, which refuses.
    (tmp_path / "in").write_text("keep")
    with open(tmp_path / "in", "rb") as stdin:
        status, stderr, out = run_onto("pipe", [sys.executable, "-c", code, *sets[:2], "/proc/self/fd/0"], tmp_path,
                                       stdin=stdin)
    assert (tmp_path / "in").read_text() == "keep"
    assert (status, stderr, out) == (3, f"{errno.EBADF} /proc/self/fd/0".encode(), b"")


@pytest.mark.parametrize("spelling", ["{tmp}/closed", "/proc/self/fd/57", "{tmp}/fd/57", "/proc/self/fd/FREE",
                                      "{tmp}/fd/FREE"])
def test_a_descriptor_that_isnt_open_is_refused_never_made_a_file(tmp_path, spelling):
    # /dev/stdout with standard output closed: the link must stay, or every program loses it. FREE
    # is the lowest free number, which the folder held for the write itself takes.
    os.symlink("/proc/self/fd/57", tmp_path / "closed")
    os.symlink("/proc/self/fd", tmp_path / "fd")
    code = ("import errno, os, sys\nfrom grendlock._files import write_output\n"
            "free = os.dup(0)\nos.close(free)\n"
            "try:\n    write_output(sys.argv[1].replace('FREE', str(free)), 'x')\nexcept OSError as e:\n"
            "    sys.exit(e.errno)\n")
    assert child(code, spelling.format(tmp=tmp_path)) == (errno.EBADF, "")
    assert os.readlink(tmp_path / "closed") == "/proc/self/fd/57" and temporaries(tmp_path) == []


def test_standard_output_left_non_blocking_by_another_program_still_gets_every_byte(tmp_path):
    # A pipe whose writing end a shell's other program set O_NONBLOCK: a full pipe must be waited
    # for, not end the write with EAGAIN and a cut output.
    big = "x" * (4 << 20)
    read_end, write_end = os.pipe()
    os.set_blocking(write_end, False)
    code = f"from grendlock._files import write_output; write_output('/proc/self/fd/1', 'x' * {len(big)})"
    with os.fdopen(read_end, "rb") as reader:
        process = subprocess.Popen([sys.executable, "-c", code], stdout=write_end, stderr=subprocess.PIPE, env=ENV,
                                   stdin=subprocess.DEVNULL)
        os.close(write_end)
        time.sleep(0.5)  # the pipe fills while nothing reads
        received = reader.read()
        stderr = process.stderr.read()
        process.stderr.close()
        status = process.wait(timeout=60)
    assert (status, stderr, len(received)) == (0, b"", len(big))



@pytest.mark.parametrize("name", ["s" * 100, "to_s"])
def test_a_socket_whose_name_is_longer_than_an_address_may_be_is_written(tmp_path, monkeypatch, name):
    # A socket's address holds 107 bytes at most: the folder's path and a long name together don't fit.
    monkeypatch.chdir(tmp_path)
    os.symlink("s" * 100, "to_s")
    received = []
    with socket.socket(socket.AF_UNIX) as server:
        server.bind("s" * 100)
        server.listen(1)
        server.settimeout(30)

        def accept():
            connection, _ = server.accept()
            with connection:
                while chunk := connection.recv(65536):
                    received.append(chunk)

        thread = threading.Thread(target=accept)
        thread.start()
        try:
            write_output(name, TEXT)
        finally:
            thread.join(timeout=40)
    assert b"".join(received) == BYTES and os.readlink("to_s") == "s" * 100

def test_a_socket_whose_queue_is_full_fails_at_once_rather_than_waits(tmp_path):
    # Its listener accepts nobody: connecting would wait for ever.
    os.symlink(tmp_path / "sock", tmp_path / "to_sock")
    waiting = []
    with socket.socket(socket.AF_UNIX) as server:
        server.bind(str(tmp_path / "sock"))
        server.listen(0)
        try:
            while True:
                client = socket.socket(socket.AF_UNIX)
                waiting.append(client)
                client.setblocking(False)
                client.connect(str(tmp_path / "sock"))
        except BlockingIOError:
            pass
        code = ("import sys\nfrom grendlock._files import write_output\n"
                "try:\n    write_output(sys.argv[1], 'x')\nexcept OSError as e:\n    sys.exit(e.errno)\n")
        try:
            assert child(code, tmp_path / "to_sock", timeout=20) == (errno.EAGAIN, "")
        finally:
            for client in waiting:
                client.close()


NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


def private_dev(script):
    """A shell line that runs with /dev a fresh tmpfs of its own links, in a mount namespace of its own."""
    return ["unshare", "-m", "--propagation", "private", "sh", "-c",
            "mount -t tmpfs grendlock-test /dev && ln -s /proc/self/fd /dev/fd && ln -s /proc/self/fd/1 /dev/stdout && "
            + script, "sh"]


def can_make_a_private_dev():
    if os.geteuid() != 0:
        return False
    try:
        return subprocess.run(private_dev("true"), capture_output=True, timeout=30).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


@pytest.mark.skipif(not can_make_a_private_dev(), reason="needs root and unshare -m for a /dev of the test's own")
@pytest.mark.parametrize("user", [(), tuple(NOBODY)], ids=["root", "nobody"])
@pytest.mark.parametrize("kind", ["pipe", "file"])
@pytest.mark.parametrize("path", ["/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"])
def test_dev_stdout_is_written_not_replaced_for_root_and_for_others(tmp_path, user, kind, path):
    # The other user gets a pipe or a file that root made (0600 the pipe): written through the
    # descriptor, never reopened. The writer's text only: that user can't read the test's folders.
    code = f"from grendlock._files import write_output; write_output({path!r}, {TEXT!r})"
    script = '"$@"; status=$?; test -L /dev/stdout && readlink /dev/stdout >&2; exit $status'
    status, stderr, out = run_onto(kind, private_dev(script) + [*user, sys.executable, "-c", code], tmp_path)
    assert (status, stderr, out) == (0, b"/proc/self/fd/1\n", BYTES)


@pytest.fixture
def odd_names(tmp_path):
    gt, pred = os.fsencode(tmp_path / "gt"), os.fsencode(tmp_path / "pred")
    for d in (gt, pred):
        os.mkdir(d)
    for k, name in enumerate((b"a\xe9b.png", b"c.png")):
        write_png(os.path.join(gt, name), np.full((4, 6), 512 + k))
        write_png(os.path.join(pred, name), np.arange(24).reshape(4, 6) * 40 + k)
    return gt, pred


def test_evaluation_writes_names_as_their_bytes_and_never_cuts_the_old_file(odd_names, tmp_path):
    result = grendlock.evaluate(*odd_names)
    target = tmp_path / "t.csv"
    result.to_csv(target)
    assert [line.split(b",")[0] for line in target.read_bytes().splitlines()] == [b"name", b"a\xe9b", b"c"]
    result.to_json(tmp_path / "t.json")
    assert b'"a\\udce9b"' in (tmp_path / "t.json").read_bytes()  # JSON escapes it, as json.dumps does

    target.write_text("old\n")
    code = ("import resource, signal, sys, grendlock\n"
            "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
            "resource.setrlimit(resource.RLIMIT_FSIZE, (100, 100))\n"  # a disk that fills after 100 bytes
            "try:\n    grendlock.evaluate(*sys.argv[1:3]).to_csv(sys.argv[3])\n"
            "except OSError as e:\n    print(e.errno, e.filename, file=sys.stderr)\n")
    assert child(code, *map(os.fsdecode, odd_names), target) == (0, f"{errno.EFBIG} {target}\n")
    assert target.read_text() == "old\n" and temporaries(tmp_path) == []


def test_stale_temporaries_are_removed_before_writing_only_when_no_one_holds_them(tmp_path):
    from grendlock import _files, _native

    dead = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"], capture_output=True,
                          text=True, check=True).stdout.strip()
    alive = os.getppid()
    aged = os.path.getmtime(tmp_path) - 7200
    # Held ones that no one holds go whatever pid they name; old-form ones when dead and an hour old.
    stale = [f".grendlock-{dead}-0.held.tmp", f".grendlock-{alive}-0.held.tmp", f".grendlock-{dead}-0.tmp"]
    kept = [f".grendlock-{dead}-1.tmp", f".grendlock-{alive}-0.tmp", f".grendlock-{dead}-0.part",
            f"grendlock-{dead}-0.held.tmp", f".grendlock-0{dead}-0.held.tmp", f".grendlock-{dead}-100.held.tmp"]
    for name in stale + kept:
        (tmp_path / name).write_text("debris?")
    for name in (f".grendlock-{dead}-0.tmp", f".grendlock-{alive}-0.tmp"):
        os.utime(tmp_path / name, (aged, aged))
    os.symlink(tmp_path / "victim", tmp_path / f".grendlock-{dead}-1.held.tmp")
    (tmp_path / "victim").write_text("keep")
    # One held by another process (as a writer in another PID namespace, under a name of its own),
    # and one held by this process's own writer.
    holder = subprocess.Popen([sys.executable, "-c", "import os, sys, grendlock._native as n\n"
                               "fd, name = n.create_temporary(os.open(sys.argv[1], os.O_PATH))\n"
                               "print(name, flush=True)\nsys.stdin.read()\n", tmp_path],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                              env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    try:
        elsewhere = holder.stdout.readline().strip()
        directory = os.open(tmp_path, os.O_PATH | os.O_DIRECTORY)
        try:
            fd, own = _files._create_temporary(directory, "t.csv")
        finally:
            os.close(directory)
        assert own == f".grendlock-{os.getpid()}-0.held.tmp"
        write_output(tmp_path / "t.csv", TEXT)
        assert sorted(os.listdir(tmp_path)) == sorted(kept + [f".grendlock-{dead}-1.held.tmp", elsewhere, own,
                                                              "t.csv", "victim"])
        assert (tmp_path / "victim").read_text() == "keep"
    finally:
        holder.communicate("")
    os.close(fd)
    directory = os.open(tmp_path, os.O_PATH | os.O_DIRECTORY)
    try:
        assert _native.remove_stale_temporaries(directory) == 2
    finally:
        os.close(directory)
    assert elsewhere not in os.listdir(tmp_path) and own not in os.listdir(tmp_path)



@pytest.mark.parametrize("old", [None, "old\n"], ids=["new file", "over a file"])
def test_a_cleaner_between_the_close_and_the_rename_leaves_the_temporary(tmp_path, monkeypatch, old):
    # The temporary is closed before it is renamed: another writer's cleaner running just then must
    # still find it held, so the write goes through and leaves nothing beside it.
    from grendlock import _native

    rename = os.rename

    def cleaned_first(source, target, *, src_dir_fd=None, dst_dir_fd=None):
        _native.remove_stale_temporaries(src_dir_fd)
        rename(source, target, src_dir_fd=src_dir_fd, dst_dir_fd=dst_dir_fd)

    target = tmp_path / "t.csv"
    if old is not None:
        target.write_text(old)
    descriptors = len(os.listdir("/proc/self/fd"))
    monkeypatch.setattr(os, "rename", cleaned_first)
    write_output(target, TEXT)
    monkeypatch.undo()
    assert target.read_bytes() == TEXT.encode("utf-8", "surrogateescape")
    assert temporaries(tmp_path) == []
    assert len(os.listdir("/proc/self/fd")) == descriptors  # the one that held the lock let go too

# A child that signals itself while its temporary exists: from inside the writer's first write.
SIGNALLED = """
import os, signal, sys
from grendlock import _files
real = os.writev
def writev(fd, buffers):
    os.kill(os.getpid(), int(sys.argv[2]))
    return real(fd, [buffers[0][:1 << 16]])
_files.os.writev = writev
_files.write_output(sys.argv[1], "0123456789abcdef" * (1 << 20))
"""


@pytest.mark.parametrize("signal_number", [15, 2, 1])  # SIGTERM, SIGINT (KeyboardInterrupt), SIGHUP
def test_a_terminating_signal_waits_until_the_file_is_in_place(tmp_path, signal_number):
    target = tmp_path / "t.csv"
    target.write_text("old\n")
    status, _ = child(SIGNALLED, target, signal_number)
    assert status == -signal_number
    assert target.read_bytes() == b"0123456789abcdef" * (1 << 20) and temporaries(tmp_path) == []


def test_the_debris_of_a_kill_is_cleared_by_the_next_write(tmp_path):
    target = tmp_path / "t.csv"
    target.write_text("old\n")
    status, _ = child(SIGNALLED, target, 9)  # SIGKILL, which nothing holds
    assert status == -9 and target.read_text() == "old\n" and len(temporaries(tmp_path)) == 1
    write_output(target, TEXT)
    assert target.read_bytes() == BYTES and temporaries(tmp_path) == []


def test_another_thread_writes_without_holding_signals(tmp_path):
    failures = []

    def write():
        try:
            write_output(tmp_path / "t.csv", TEXT)
        except BaseException as e:  # noqa: B902  (reported to the test's thread)
            failures.append(e)

    thread = threading.Thread(target=write)
    thread.start()
    thread.join()
    assert failures == [] and (tmp_path / "t.csv").read_bytes() == BYTES
