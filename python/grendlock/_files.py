"""The one writer of every file the package writes: whole or not at all, never through a planted link."""

from __future__ import annotations

import errno
import os
import select
import signal
import socket
import stat
import sys
import threading
from typing import List, Optional, Sequence, Union

from . import _native

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

_HELD = frozenset(_native.held_signals)


def write_output(path: PathLike, content: Union[str, bytes, Sequence[Union[str, bytes]]]) -> None:
    """Writes ``content`` to the file ``path`` names, as the command line writes its own outputs.

    - ``content`` is text, bytes (any buffer), or a sequence of those written one after another (a
      large file's parts, not copied into one); any other piece is a TypeError. Text is encoded as
      UTF-8 with ``surrogateescape`` (a name that isn't UTF-8 is written as its bytes) before
      anything is opened, so that an encoding failure can't cut a file.
    - A path that leads, through links, to a descriptor of this process (/dev/stdout, /dev/fd/1,
      /proc/self/fd/1) is written through that descriptor, at its offset, whatever it is open on: a
      terminal, a pipe, a socket or a file. Python's own stream on it is flushed first.
    - A character device, a FIFO or a socket at ``path``, or at the end of the links there, is
      written in place (links are followed only while each was made by this user or by root; one
      that another user made is replaced like any link): /dev/full fails with ENOSPC, a FIFO is opened without blocking, so that one
      without a reader fails at once (ENXIO) instead of hanging, and a socket is connected to (a
      stream socket; one that doesn't listen fails with ECONNREFUSED). A directory or a block
      device is refused.
    - Anything else (a regular file, a link to one, nothing) is replaced: a new file is created
      exclusively beside it as ``.grendlock-<pid>-<n>.held.tmp`` and locked while it lives (an old
      file's permission bits kept, else 0o666 less the umask), written whole, synced and renamed
      over ``path``. A link at ``path`` is
      replaced, never followed; links in the directory part are followed, as the user named them.
      On any failure the temporary is removed and the old file stays as it was.
    - While the temporary exists the signals that would end the process are held (from the main
      thread; other threads can't hold them), so that an interrupt takes effect once it is gone.
    - Temporaries left in the directory by killed processes are removed first, by the C++ core's
      rule: a regular file of this user, never through a link, that no one holds the lock of (an
      old-form ``.grendlock-<pid>-<n>.tmp``: whose pid runs no process and unchanged for an hour).

    Every failure is an OSError naming ``path``.
    """
    data = [_bytes_of(p) for p in ([content] if _is_one_piece(content) else list(content))]
    target = os.fspath(path)
    head, name = os.path.split(target)
    if not name:  # "out/": only a directory can stand there
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), target)
    try:
        directory = os.open(head or os.curdir, os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError as e:
        raise OSError(e.errno, e.strerror, target) from None
    try:
        _write_in(directory, name, data)
    except OSError as e:
        raise OSError(e.errno, e.strerror, target) from None
    finally:
        os.close(directory)


def _is_one_piece(content: object) -> bool:
    if isinstance(content, str):
        return True
    try:
        memoryview(content)  # type: ignore[arg-type]
    except TypeError:
        return False
    return True


def _bytes_of(piece: object) -> bytes:
    # Only text and buffers: bytes() of a number would be that many zero bytes.
    if isinstance(piece, str):
        return piece.encode("utf-8", "surrogateescape")
    return piece if type(piece) is bytes else bytes(memoryview(piece))  # type: ignore[arg-type]


def _write_in(directory: int, name: Union[str, bytes], data: List[bytes]) -> None:
    try:
        existing: Optional[os.stat_result] = os.lstat(name, dir_fd=directory)
    except FileNotFoundError:
        existing = None
    # Nothing at all may stand at a closed descriptor's number: it is still no file to create.
    trusted, descriptor = _links(directory, name) if existing is None or stat.S_ISLNK(existing.st_mode) else (
        False, None)
    if trusted and descriptor is not None:
        _write_to_descriptor(directory, name, descriptor, data)
        return
    if trusted:
        # A link to a stream is the user's way to name it; a link to anything else is replaced.
        try:
            final = os.stat(name, dir_fd=directory)
        except OSError:  # dangling, a loop
            final = None
        if final is not None and _is_stream(final.st_mode):
            _write_in_place(directory, name, data, final.st_mode, follow=True)
            return
    if existing is not None and not (stat.S_ISREG(existing.st_mode) or stat.S_ISLNK(existing.st_mode)):
        _write_in_place(directory, name, data, existing.st_mode, follow=False)
        return
    old = existing if existing is not None and stat.S_ISREG(existing.st_mode) else None
    # A file this user may not write is not replaced either, as writing into it would fail.
    if old is not None and not os.access(name, os.W_OK, dir_fd=directory, effective_ids=True,
                                         follow_symlinks=False):
        raise PermissionError(errno.EACCES, os.strerror(errno.EACCES))
    try:
        _native.remove_stale_temporaries(directory)
    except OSError:
        pass  # an unlistable directory has no debris we could clear; the write itself reports
    holding = threading.current_thread() is threading.main_thread()
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, _HELD) if holding else None
    try:
        _replace(directory, name, data, old)
    finally:
        if previous is not None:
            signal.pthread_sigmask(signal.SIG_SETMASK, previous)


def _is_stream(mode: int) -> bool:
    return stat.S_ISCHR(mode) or stat.S_ISFIFO(mode) or stat.S_ISSOCK(mode)


def _links(directory: int, name: Union[str, bytes]) -> "tuple[bool, Optional[int]]":
    """Whether every link from ``name`` on was made by this user or by root, and the descriptor N
    of this process that they lead to as /proc/self/fd/N, if they do.

    Followed hop by hop, as the kernel would, up to the first link that stands in this process's
    descriptor folder: those name no path (a pipe, a socket) or one another user may not reopen. A
    link that another user made (planted in a shared folder) is never followed: it is replaced.
    """
    mine = (os.geteuid(), 0)
    at, here = directory, name
    try:
        for _ in range(_MAX_HOPS):
            # Before looking: a descriptor that isn't open is no link there, yet must never be
            # replaced by a file (as /dev/stdout would be, machine-wide, with standard output closed).
            if here.isdigit() and _is_descriptor_folder(at):
                return True, int(here)
            st = os.lstat(here, dir_fd=at)
            if not stat.S_ISLNK(st.st_mode):
                return True, None
            if st.st_uid not in mine:
                return False, None
            head, here = os.path.split(os.readlink(here, dir_fd=at))
            if not here:
                return True, None
            step = os.open(head or os.curdir, os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC, dir_fd=at)
            if at != directory:
                os.close(at)
            at = step
        return True, None  # a loop: the kernel refuses it as well
    except OSError:  # dangling, or a hop that can't be looked at: not followed
        return False, None
    finally:
        if at != directory:
            os.close(at)


def _is_descriptor_folder(folder: int) -> bool:
    # While it is held open the folder's inode is the one a fresh lookup of the name finds.
    mine = os.fstat(folder)
    for path in ("/proc/self/fd", "/proc/thread-self/fd"):
        try:
            if os.path.samestat(mine, os.stat(path)):
                return True
        except OSError:
            pass
    return False


def _write_to_descriptor(directory: int, name: Union[str, bytes], descriptor: int, data: List[bytes]) -> None:
    if descriptor == directory:  # the number was free, so the folder held for this write took it
        raise OSError(errno.EBADF, os.strerror(errno.EBADF))
    fd = os.dup(descriptor)
    try:
        here = os.fstat(fd)
        if not os.path.samestat(here, os.stat(name, dir_fd=directory)):
            raise OSError(errno.EAGAIN, "it changed while being opened")
        if stat.S_ISDIR(here.st_mode):
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR))
        if stat.S_ISBLK(here.st_mode):
            raise OSError(errno.EINVAL, "a block device stands there, not a file")
        # What Python holds for it goes first, under any number: with 2>&1, --csv /dev/stderr shares
        # standard output's pipe.
        for stream in (sys.stdout, sys.stderr):
            try:
                if stream is not None and os.path.samestat(os.fstat(stream.fileno()), here):
                    stream.flush()
            except (OSError, ValueError, AttributeError):
                pass
        _write_all(fd, data)
    finally:
        os.close(fd)


def _write_in_place(directory: int, name: Union[str, bytes], data: List[bytes], mode: int, follow: bool) -> None:
    if stat.S_ISDIR(mode):
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR))
    if stat.S_ISSOCK(mode):
        _write_to_socket(directory, name, data, follow)
        return
    if not (stat.S_ISCHR(mode) or stat.S_ISFIFO(mode)):
        raise OSError(errno.EINVAL, "a block device stands there, not a file")
    flags = os.O_WRONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC | (0 if follow else os.O_NOFOLLOW)
    fd = os.open(name, flags, dir_fd=directory)
    try:
        # What was looked at may have been swapped meanwhile: only a device or a FIFO is written into.
        now = os.fstat(fd).st_mode
        if not (stat.S_ISCHR(now) or stat.S_ISFIFO(now)):
            raise OSError(errno.EAGAIN, "it changed while being opened")
        os.set_blocking(fd, True)
        _write_all(fd, data)
    finally:
        os.close(fd)


def _write_to_socket(directory: int, name: Union[str, bytes], data: List[bytes], follow: bool) -> None:
    # connect() takes a path of at most 107 bytes and no directory: the socket itself is held and
    # named through /proc, which keeps it the one looked at, whatever the length of its name.
    held = os.open(name, os.O_PATH | os.O_CLOEXEC | (0 if follow else os.O_NOFOLLOW), dir_fd=directory)
    try:
        if not stat.S_ISSOCK(os.fstat(held).st_mode):
            raise OSError(errno.EAGAIN, "it changed while being opened")
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as connection:
            connection.setblocking(False)  # a listener whose queue is full fails (EAGAIN) rather than waits
            connection.connect(f"/proc/self/fd/{held}")
            connection.setblocking(True)
            _write_all(connection.fileno(), data)
    finally:
        os.close(held)


def _replace(directory: int, name: Union[str, bytes], data: List[bytes], old: Optional[os.stat_result]) -> None:
    fd, temporary = _create_temporary(directory, name)
    try:
        # The lock goes with the last descriptor: this one keeps it until the name is gone.
        holder = os.dup(fd)
    except OSError:
        os.close(fd)
        os.unlink(temporary, dir_fd=directory)
        raise
    try:
        _replace_from(directory, name, data, old, fd, temporary)
    finally:
        os.close(holder)


def _replace_from(directory: int, name: Union[str, bytes], data: List[bytes], old: Optional[os.stat_result],
                  fd: int, temporary: Union[str, bytes]) -> None:
    try:
        try:
            _write_all(fd, data)
            if old is not None:
                if os.geteuid() == 0:
                    os.fchown(fd, old.st_uid, old.st_gid)
                os.fchmod(fd, stat.S_IMODE(old.st_mode) & 0o777)
            try:
                os.fsync(fd)
            except OSError as e:
                if e.errno not in (errno.EINVAL, errno.ENOTSUP):  # a file system that can't sync
                    raise
        finally:
            os.close(fd)  # some file systems report a failed write only here
        os.rename(temporary, name, src_dir_fd=directory, dst_dir_fd=directory)
    except BaseException:
        try:
            os.unlink(temporary, dir_fd=directory)
        except OSError:
            pass
        raise


def _create_temporary(directory: int, name: Union[str, bytes]) -> "tuple[int, Union[str, bytes]]":
    # The core's own: named, created and locked as its writers do, so that no cleaner, of either,
    # takes it for debris while its lock is held.
    try:
        fd, temporary = _native.create_temporary(directory)
    except FileExistsError:
        raise FileExistsError(errno.EEXIST, "no free temporary name beside it") from None
    return fd, (os.fsencode(temporary) if isinstance(name, bytes) else temporary)


def _write_all(fd: int, data: List[bytes]) -> None:
    # A few pieces a call, each call's short write carried on from where it stopped.
    views = [memoryview(piece) for piece in data if piece]
    while views:
        try:
            written = os.writev(fd, views[:_PIECES_A_WRITE])
        except BlockingIOError:  # a descriptor shared with one that asked for non-blocking writes
            waiting = select.poll()
            waiting.register(fd, select.POLLOUT)
            waiting.poll()
            continue
        while written and written >= len(views[0]):
            written -= len(views.pop(0))
        if written:
            views[0] = views[0][written:]


_PIECES_A_WRITE = 64
_MAX_HOPS = 40  # the kernel's own bound on the links of one path
