"""A process forked from one that uses the module (a bus session with serving objects, an MCP client, an agent with
an MCP server) ends normally however the copy ends, and the copy leaves the parent's servers and sessions alone:
only the process that started them ends them."""

import subprocess
import sys
from pathlib import Path

import pytest

FIXTURES = Path(__file__).resolve().parent

# argv[1]: how the copy ends. The parent waits for the copy (polling, at most 60 s, then kills it and says so), then
# uses each of its own servers once more.
FORK_SCRIPT = r"""
import asyncio, os, sys, time
sys.path.insert(0, sys.argv[2])
import tryx_native as t
from fixtures.common import free_endpoint, make_agent
from fixtures.mcp_servers import fixture_stdio

async def open_everything():
    bus = await t.Bus.create(t.BusConfig(listen=[free_endpoint()]))
    subscriber = await t.Subscriber.create(bus, "forked/topic")
    callable_ = await t.Callable.create(bus, "forked/upper")
    await callable_.run(lambda text: text.upper())
    caller = await t.Caller.create(bus, "forked/upper")
    assert await caller.call_text("before") == "BEFORE"
    command, args = fixture_stdio()
    client = await t.McpClient.spawn(command, args)
    agent = make_agent()
    await agent.add_mcp_server("fx", command, args)
    return bus, subscriber, callable_, caller, client, agent

held = asyncio.run(open_everything())
bus, subscriber, callable_, caller, client, agent = held
pid = os.fork()
if pid == 0:
    async def use_inherited():
        try:
            await client.list_tools()
            print("copy: the parent's server answered the copy", flush=True)
        except RuntimeError as error:
            print("copy:", error, flush=True)

    asyncio.run(use_inherited())
    if sys.argv[1] == "sys.exit":
        sys.exit(0)
    if sys.argv[1] == "os._exit":
        os._exit(0)
else:
    deadline = time.monotonic() + 60
    while not (ended := os.waitpid(pid, os.WNOHANG))[0] and time.monotonic() < deadline:
        time.sleep(0.02)
    if ended[0]:
        print("copy exit status", ended[1], flush=True)
    else:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        print("copy hung", flush=True)

    async def use_again():
        print("mcp tools", len(await client.list_tools()) > 0, flush=True)
        print("agent's server resources", len(await agent.list_mcp_resources("fx")) > 0, flush=True)
        print("bus call", await caller.call_text("after"), flush=True)

    asyncio.run(use_again())
"""

COPY_REFUSED = ("copy: Transport error: Process error: the server was started before this process was forked and "
                "belongs to the process that started it; start it again in this process")


@pytest.mark.parametrize("copy_ends_by", ["sys.exit", "end of script", "os._exit"])
def test_a_forked_copy_exits_and_leaves_the_parents_servers_alone(copy_ends_by):
    finished = subprocess.run([sys.executable, "-W", "ignore::DeprecationWarning", "-c", FORK_SCRIPT, copy_ends_by,
                               str(FIXTURES)], capture_output=True, text=True, timeout=180)
    assert finished.returncode == 0, finished.stderr
    assert finished.stdout.splitlines() == [
        COPY_REFUSED,
        "copy exit status 0",
        "mcp tools True",
        "agent's server resources True",
        "bus call AFTER",
    ], finished.stderr
