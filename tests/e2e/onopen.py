"""Something done to the file system at the moment a program opens a file, before the
open returns: a fanotify permission event holds the opening process until the action
has run. The program then meets the file system as the action left it, at that exact
point of its work, with no timing involved."""
import ctypes
import os
import select
import struct
import threading

FAN_CLOEXEC = 0x1
FAN_CLASS_CONTENT = 0x4
FAN_MARK_ADD = 0x1
FAN_OPEN_PERM = 0x10000
FAN_ALLOW = 0x1
AT_FDCWD = -100
EVENT = struct.Struct("=IBBHQii")  # fanotify_event_metadata: event_len, vers, reserved, metadata_len, mask, fd, pid

_libc = ctypes.CDLL(None, use_errno=True)
_libc.fanotify_init.argtypes = [ctypes.c_uint, ctypes.c_uint]
_libc.fanotify_mark.argtypes = [ctypes.c_int, ctypes.c_uint, ctypes.c_uint64, ctypes.c_int, ctypes.c_char_p]


def unavailable():
    """Why permission events cannot be had here (no privilege, no kernel support), or None."""
    fd = _libc.fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, os.O_RDONLY)
    if fd < 0:
        return "fanotify: " + os.strerror(ctypes.get_errno())
    os.close(fd)
    return None


class OnFirstOpen:
    """Within the with block, the first open of path by any process runs action first."""

    def __init__(self, path, action):
        self.path, self.action = path, action
        self.done = threading.Event()
        self.error = None

    def __enter__(self):
        self.fd = _libc.fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, os.O_RDONLY)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "fanotify_init")
        if _libc.fanotify_mark(self.fd, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, os.fsencode(self.path)) != 0:
            os.close(self.fd)
            raise OSError(ctypes.get_errno(), "fanotify_mark " + self.path)
        self.stop_r, self.stop_w = os.pipe()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()
        return self

    def _serve(self):
        while True:
            ready, _, _ = select.select([self.fd, self.stop_r], [], [])
            if self.stop_r in ready:
                return
            data = os.read(self.fd, 4096)
            for at in range(0, len(data), EVENT.size):
                _, _, _, _, mask, fd, _ = EVENT.unpack_from(data, at)
                if mask & FAN_OPEN_PERM and not self.done.is_set():
                    try:
                        self.action()
                    except Exception as e:  # reported by __exit__
                        self.error = e
                    self.done.set()
                os.write(self.fd, struct.pack("=iI", fd, FAN_ALLOW))
                if fd >= 0:
                    os.close(fd)

    def __exit__(self, *exc):
        os.write(self.stop_w, b"x")
        self.thread.join()
        for fd in (self.fd, self.stop_r, self.stop_w):
            os.close(fd)
        if self.error:
            raise self.error
