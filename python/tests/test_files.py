"""The package's one file writer: whole files, devices and FIFOs in place, no link followed, no debris."""
import errno
import os
import pwd
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import threading

import numpy as np
import pytest

import grendlock
from conftest import BUILD, write_png
from grendlock._files import write_output

ENV = dict(os.environ, PYTHONPATH=os.path.join(BUILD, "python"))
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
    server.bind(str(tmp_path / "sock"))
    return server


@pytest.mark.parametrize("name, error", [("dir", errno.EISDIR), ("dir/", errno.EISDIR), ("sock", errno.EINVAL),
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


def test_stale_temporaries_of_dead_processes_are_removed_before_writing(tmp_path):
    dead = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"], capture_output=True,
                          text=True, check=True).stdout.strip()
    alive = os.getppid()
    stale = f".grendlock-{dead}-0.tmp"
    kept = [f".grendlock-{alive}-0.tmp", f".grendlock-{dead}-0.part", f"grendlock-{dead}-0.tmp",
            f".grendlock-0{dead}-0.tmp", f".grendlock-{dead}-100.tmp"]
    for name in [stale] + kept:
        (tmp_path / name).write_text("debris?")
    os.symlink(tmp_path / "victim", tmp_path / f".grendlock-{dead}-1.tmp")
    (tmp_path / "victim").write_text("keep")
    write_output(tmp_path / "t.csv", TEXT)
    assert sorted(os.listdir(tmp_path)) == sorted(kept + [f".grendlock-{dead}-1.tmp", "t.csv", "victim"])
    assert (tmp_path / "victim").read_text() == "keep"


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
