"""Child processes of a bench script that end with it however it ends: a return, an exception, Ctrl-C or SIGTERM.

Every child a bench keeps running beside its measurements is a Child used as a context manager: leaving the
block with the child still running kills and reaps it. A bench whose children are started otherwise (MCP servers
through a client, fixture servers) calls exit_on_sigterm first. (subprocess.run already kills its child when its
wait is interrupted.)
"""

import signal
import subprocess
import threading


def _raise_exit(signum, frame):
    raise SystemExit(128 + signum)


def exit_on_sigterm():
    """Makes SIGTERM raise SystemExit in this process (from the main thread, where no handler is set yet): its
    default action ends the process without unwinding the blocks that end its children."""
    if threading.current_thread() is threading.main_thread() and signal.getsignal(signal.SIGTERM) == signal.SIG_DFL:
        signal.signal(signal.SIGTERM, _raise_exit)


class Child(subprocess.Popen):
    """A Popen that is killed and reaped, and its pipes closed, when its `with` block is left while it still runs
    (a bench that wants the child's last words closes its input and waits for it inside the block)."""

    def __init__(self, args, **options):
        exit_on_sigterm()
        super().__init__(args, **options)

    def end(self):
        """Kills the child if it still runs, reaps it and closes its pipes."""
        if self.poll() is None:
            self.kill()
        self.wait()
        for stream in (self.stdin, self.stdout, self.stderr):
            if stream is not None:
                try:
                    stream.close()
                except OSError:  # unwritten input the child will never read
                    pass

    def __exit__(self, exc_type, value, traceback):
        self.end()
