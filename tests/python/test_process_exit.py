"""A process exits cleanly with work in flight: no native work runs beside the exit handlers, and a thread that
the interpreter ends inside a call does not crash the exit.

Each case runs a child that stays, once its interpreter has ended and every exit handler and static destructor
has run, in the final flush of a C stream whose pipe is full: the test lets late work arrive then, and only then
lets the child end."""

import os
import subprocess
import sys
import threading

import pytest

from fixtures.chat_server import ChatServer, chunk, completion

# The child's first lines: a fully buffered C stream on the pipe named by argv[1], holding more than the pipe takes,
# so that exit() blocks in its last step until the test reads. The larger it is, the longer the child stays after
# the test let the late work in: work that would wrongly run has time to do so before the test has read it all.
HOLD_EXIT = """
import ctypes, os, sys
libc = ctypes.CDLL(None)
libc.fdopen.restype = libc.malloc.restype = ctypes.c_void_p
libc.fdopen.argtypes = [ctypes.c_int, ctypes.c_char_p]
libc.setvbuf.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int, ctypes.c_size_t]
libc.fwrite.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_size_t, ctypes.c_void_p]
held, size = libc.fdopen(int(sys.argv[1]), b"w"), 8 << 20
libc.setvbuf(held, libc.malloc(size + 1), 0, size + 1)  # 0: fully buffered
libc.fwrite(b"x" * size, 1, size, held)
"""


class HeldChild:
    """A child process running HOLD_EXIT followed by `script`, with `args` after the held pipe in its argv."""

    def __init__(self, script, *args, pass_fds=(), stdin=None):
        self.held, held_write = os.pipe()
        self.process = subprocess.Popen([sys.executable, "-c", HOLD_EXIT + script, str(held_write), *args],
                                        pass_fds=(held_write, *pass_fds), stdin=stdin, stderr=subprocess.PIPE)
        os.close(held_write)

    def wait_held(self):
        """Returns once the child's interpreter has ended and its exit handlers have run (or the child died)."""
        os.read(self.held, 1)

    def finish(self):
        """Lets the child end; returns its exit code and what it wrote to stderr."""
        while os.read(self.held, 1 << 16):
            pass
        os.close(self.held)
        errors = self.process.stderr.read().decode(errors="replace")
        return self.process.wait(timeout=60), errors


class Gate:
    """A chat server reply's hold: tells when the request is there, and keeps the reply back until released."""

    def __init__(self):
        self.arrived = threading.Event()
        self.released = threading.Event()

    def wait(self):
        self.arrived.set()
        self.released.wait()


RUNS_AT_EXIT = """
import asyncio, threading
from tryx_native import Agent, AgentConfig

async def run(agent):
    if sys.argv[3] == "react":
        await agent.react("go")
    else:
        async for _ in await agent.stream("go"):
            pass

async def main():
    agent = Agent.from_config(AgentConfig(model="gpt-4", base_url=sys.argv[2], api_key="test-key"))
    await run(agent)
    await run(agent)  # its reply is held back until the interpreter is gone

threading.Thread(target=lambda: asyncio.run(main()), daemon=True).start()
sys.stdin.read()  # the test closes stdin once the second request waits at the server
"""

REPLIES = {
    "react": lambda: {"json": completion("done")},
    "stream": lambda: {"sse": [chunk("do"), chunk("ne", finish_reason="stop")]},
}


@pytest.mark.parametrize("kind", sorted(REPLIES))
def test_a_reply_that_arrives_after_the_interpreter_ended_is_left_unread(kind):
    # The exit races the late reply: a few rounds make a crash all but certain where the reply would be read.
    for _ in range(3):
        gate = Gate()
        with ChatServer() as server:
            server.script([REPLIES[kind](), {**REPLIES[kind](), "hold": gate}])
            child = HeldChild(RUNS_AT_EXIT, server.base_url, kind, stdin=subprocess.PIPE)
            try:
                assert gate.arrived.wait(60)
                child.process.stdin.close()
                child.wait_held()
            finally:
                gate.released.set()
            code, errors = child.finish()
        assert code == 0, errors


CALL_AT_EXIT = """
import threading
from tryx_native import AgentConfig

inside = threading.Event()

class Temperature:
    def __float__(self):
        inside.set()
        os.read(int(sys.argv[2]), 1)  # returns once the interpreter has ended
        return 0.5

threading.Thread(target=lambda: AgentConfig(temperature=Temperature()), daemon=True).start()
inside.wait()
"""


def test_a_thread_that_comes_back_into_a_call_after_the_interpreter_ended_does_not_crash_the_exit():
    go, go_write = os.pipe()
    try:
        child = HeldChild(CALL_AT_EXIT, str(go), pass_fds=(go,))
        os.close(go)
        child.wait_held()
        # The argument's conversion returns into the call: the thread wants the interpreter lock back.
        os.write(go_write, b"x")
        code, errors = child.finish()
    finally:
        os.close(go_write)
    assert code == 0, errors
