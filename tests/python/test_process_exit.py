"""A process exits cleanly with work in flight: no native work runs beside the exit handlers, a thread that
the interpreter ends inside a call does not crash the exit, and no MCP server or shell command it started
outlives it, however it ends.

Each case runs a child that stays, once its interpreter has ended and every exit handler and static destructor
has run, in the final flush of a C stream whose pipe is full: the test lets late work arrive then, and only then
lets the child end."""

import json
import os
import signal
import subprocess
import sys
import threading

import pytest

from fixtures.chat_server import ChatServer, chunk, completion, tool_call
from fixtures.common import free_endpoint, wait_until
from fixtures.mcp_servers import fixture_stdio, process_gone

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


def exit_with_a_late_return(script, *args):
    """Runs `script` in a HeldChild whose argv[2] is a pipe that the test writes to once the child's interpreter has
    ended (a read of it returns then), with `args` after it; the child's exit code and stderr."""
    go, go_write = os.pipe()
    try:
        child = HeldChild(script, str(go), *args, pass_fds=(go,))
        os.close(go)
        child.wait_held()
        os.write(go_write, b"x")
        return child.finish()
    finally:
        os.close(go_write)


def test_a_thread_that_comes_back_into_a_call_after_the_interpreter_ended_does_not_crash_the_exit():
    # The argument's conversion returns into the call: the thread wants the interpreter lock back.
    code, errors = exit_with_a_late_return(CALL_AT_EXIT)
    assert code == 0, errors


# Two callables busy in their calls when the interpreter ends: one comes back into the interpreter afterwards, the
# other never returns.
CALLABLE_AT_EXIT = """
import asyncio, threading
import tryx_native as t

entered = threading.Semaphore(0)

def handler(text):
    entered.release()
    if text == "back":
        os.read(int(sys.argv[2]), 1)  # returns once the interpreter has ended
    else:
        threading.Event().wait()
    return text

async def main():
    bus = await t.Bus.create(t.BusConfig(listen=[sys.argv[3]]))
    callables, calls = [], []
    for text in ("back", "never"):
        callables.append(await t.Callable.create(bus, f"exit/{text}"))
        await callables[-1].run(handler)
        calls.append(asyncio.ensure_future((await t.Caller.create(bus, f"exit/{text}")).call_text(text)))
    for _ in calls:
        await asyncio.get_running_loop().run_in_executor(None, entered.acquire)

asyncio.run(main())
"""


def test_callables_busy_in_their_handlers_at_exit_end_cleanly():
    code, errors = exit_with_a_late_return(CALLABLE_AT_EXIT, free_endpoint())
    assert code == 0, errors


# Starts an MCP server busy in a call (it has a child of its own) and a shell command with a background job,
# prints the pids of all of them and of their process groups' leaders, then ends as argv[2] says.
CHILDREN_AT_EXIT = """
import asyncio, json, os, signal, sys
from tryx_native import Agent, AgentConfig, McpClient

# Ctrl-C's handler, as a process started from a terminal has it: one started by a shell without job control as a
# background job (this test's run may be one) inherits SIGINT ignored, and would never see the test's SIGINT.
signal.signal(signal.SIGINT, signal.default_int_handler)

base_url, how, workdir, command, *args = sys.argv[1:]

async def appeared(path):
    while not os.path.exists(path):
        await asyncio.sleep(0.01)
    return open(path).read()

async def main():
    client = await McpClient.spawn(command, [*args, "--pid-file", f"{workdir}/server",
                                             "--grandchild-pid-file", f"{workdir}/grandchild"], timeout_secs=600)
    await client.initialize()
    started = f"{workdir}/started"
    call = asyncio.ensure_future(client.call_tool("slow", json.dumps({"ms": 600000, "started_file": started})))
    agent = Agent.from_config(AgentConfig(model="gpt-4", base_url=base_url, api_key="test-key"))
    await agent.add_bash_tool("shell", None)
    run = asyncio.ensure_future(agent.react("go"))
    # The shell command writes its pids there (it inherits no descriptor to write them to).
    pids = [int(pid) for pid in (await appeared(f"{workdir}/shell")).split()]
    await appeared(started)
    pids += [int(open(f"{workdir}/{name}").read()) for name in ("server", "grandchild")]
    pids += {os.getpgid(pid) for pid in pids}
    print(json.dumps(pids), flush=True)
    if how == "os._exit":
        os._exit(3)
    await asyncio.Event().wait()  # until the test's signal

asyncio.run(main())
"""

# The shell command's pids and its background job's, in a file of `workdir` that appears whole.
def shell_command(workdir):
    part, whole = f"'{workdir}/shell.part'", f"'{workdir}/shell'"
    return {"command": f"sleep 300 & echo $$ $! > {part}; mv {part} {whole}; wait"}


@pytest.mark.parametrize("how", ["SIGINT", "SIGTERM", "SIGKILL", "os._exit"])
def test_mcp_servers_and_shell_commands_end_with_the_process_however_it_ends(how, tmp_path):
    pids = []
    with ChatServer() as server:
        asks_for_the_command = completion(None, tool_calls=[tool_call("shell", shell_command(tmp_path))],
                                          finish_reason="tool_calls")
        server.script([{"json": asks_for_the_command},
                       {"json": completion("never")}])
        command, args = fixture_stdio()
        child = subprocess.Popen([sys.executable, "-c", CHILDREN_AT_EXIT, server.base_url, how, str(tmp_path), command,
                                  *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            line = child.stdout.readline()
            assert line, child.stderr.read()
            pids = json.loads(line)
            if how != "os._exit":
                child.send_signal(getattr(signal, how))
            child.wait(timeout=60)
            wait_until(lambda: all(process_gone(pid) for pid in pids), "every child to end with the process",
                       timeout=60)
        finally:
            if child.poll() is None:
                child.kill()
            for pid in pids:
                if not process_gone(pid):
                    os.kill(pid, signal.SIGKILL)
