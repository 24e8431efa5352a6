"""The control channel of the scripts as the tests feed it: the one wait ceiling, and
how much of what was written to a pipe its reader has not read yet."""
import array
import fcntl
import os
import sys
import termios
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from webdriver import WAIT  # noqa: E402,F401  (the one ceiling of every wait)


def unread(fd):
    """Bytes written to a pipe (either end's descriptor) that its reader has not read yet."""
    count = array.array("i", [0])
    fcntl.ioctl(fd, termios.FIONREAD, count)
    return count[0]


def wait_read(fd, gone=lambda: False):
    """Waits until the reader has read all that was written to the pipe, or `gone()`
    holds (the reader has ended); at the ceiling, fails naming the bytes left."""
    deadline = time.monotonic() + WAIT
    while unread(fd) and not gone():
        if time.monotonic() > deadline:
            raise AssertionError("timed out after %g s waiting for the control input to be read (%d bytes unread)"
                                 % (WAIT, unread(fd)))
        time.sleep(0.01)
