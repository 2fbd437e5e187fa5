"""An MCP client over HTTP inherited through a fork (alone, or as an agent's server) opens a session of its own in
the copy on first use, so that the parent and its copies, calling at once, each get their own results, and nothing a
copy does (a restart included) ends the parent's session."""

import pytest

from test_forked_copy import run_script

# Every call carries "together": the fixture server holds it until that many calls are in flight, so the parent's
# and the copies' calls surely overlap there.
CALLS_AT_ONCE_SCRIPT = r"""
import asyncio, json, os, sys
sys.path.insert(0, sys.argv[1])
import tryx_native as t
from fixtures.common import wait_for_exit
from fixtures.mcp_servers import HttpServer, fixture_http

COPIES = 3
server = HttpServer(fixture_http()).__enter__()
client = t.McpClient.connect_http(server.url, timeout_secs=20)

async def call(name, arguments):
    try:
        result = await client.call_tool(name, json.dumps(arguments))
        return result["content"][0]["text"]
    except RuntimeError as error:
        return f"failed: {error}"

async def initialize():
    await client.initialize()

asyncio.run(initialize())
copies = []
for i in range(COPIES):
    pid = os.fork()
    if pid == 0:
        result = asyncio.run(call("echo", {"message": f"copy {i}", "together": COPIES + 1}))
        # One write, so that the lines of the processes never interleave.
        os.write(1, f"copy {i}: {result}\n".encode())
        os._exit(0)
    copies.append(pid)
os.write(1, f"parent: {asyncio.run(call('huge', {'bytes': 5, 'together': COPIES + 1}))}\n".encode())
for pid in copies:
    status = wait_for_exit(pid, 60)
    if status != 0:
        print("copy ended with", status, flush=True)
print("parent after:", asyncio.run(call("echo", {"message": "after"})), flush=True)
server.__exit__()
"""


def test_the_parent_and_its_copies_calling_at_once_each_get_their_own_result():
    lines = run_script(CALLS_AT_ONCE_SCRIPT)
    assert sorted(lines) == ["copy 0: Echo: copy 0", "copy 1: Echo: copy 1", "copy 2: Echo: copy 2",
                             "parent after: Echo: after", "parent: xxxxx"]


# An agent made before the fork, with the server's tools, serves the tasks of a pool of fork workers and one task of
# the parent's, all at once: each task's model reply asks for the echo tool with the task's own text, and the run
# ends with what the tool answered.
FORK_POOL_SCRIPT = r"""
import asyncio, multiprocessing, sys
sys.path.insert(0, sys.argv[1])
from fixtures.chat_server import ChatServer, completion, tool_call
from fixtures.common import make_agent
from fixtures.mcp_servers import HttpServer, fixture_http, wire_name

WORKERS = 4

def respond(body):
    tool_results = [m["content"] for m in body["messages"] if m["role"] == "tool"]
    if tool_results:
        return {"json": completion(tool_results[-1])}
    task = body["messages"][-1]["content"]
    echo = tool_call(wire_name("fx/echo"), {"message": task, "together": WORKERS + 1})
    return {"json": completion(None, tool_calls=[echo])}

chat = ChatServer([{"respond": respond}], repeat=True).start()
server = HttpServer(fixture_http()).__enter__()
agent = make_agent(chat)
async def add_server():
    await agent.add_mcp_server_http("fx", server.url, timeout_secs=20)

async def run(task):
    return await agent.react(task)

asyncio.run(add_server())

def work(task):
    answer = asyncio.run(run(task))
    return f"{task}: " + ("own result" if f"Echo: {task}" in answer else f"wrong result {answer!r}")

with multiprocessing.get_context("fork").Pool(WORKERS) as pool:
    in_workers = pool.map_async(work, [f"task {i}" for i in range(WORKERS)], chunksize=1)
    in_parent = work("parent's task")
    for line in in_workers.get(120):
        print(line, flush=True)
print(in_parent, flush=True)
server.__exit__()
"""


def test_an_agent_made_before_the_fork_serves_a_fork_pool_with_its_mcp_tools():
    assert run_script(FORK_POOL_SCRIPT) == [f"task {i}: own result" for i in range(4)] + [
        "parent's task: own result"]


# argv[2]: what the copy does with the client it inherited before it restarts it.
RESTART_SCRIPT = r"""
import asyncio, json, os, sys
sys.path.insert(0, sys.argv[1])
import tryx_native as t
from fixtures.common import wait_for_exit
from fixtures.mcp_servers import HttpServer, fixture_http

server = HttpServer(fixture_http()).__enter__()
client = t.McpClient.connect_http(server.url, timeout_secs=20)

async def echo(message):
    try:
        return (await client.call_tool("echo", json.dumps({"message": message})))["content"][0]["text"]
    except RuntimeError as error:
        return f"failed: {error}"

async def in_copy():
    if sys.argv[2] == "calls first":
        print("copy:", await echo("copy before"), flush=True)
    capabilities = await client.restart()
    print("copy restarted:", "tools" in capabilities, flush=True)
    print("copy:", await echo("copy after"), flush=True)

async def initialize():
    await client.initialize()

asyncio.run(initialize())
pid = os.fork()
if pid == 0:
    asyncio.run(in_copy())
    os._exit(0)
print("copy exit status", wait_for_exit(pid, 60), flush=True)
print("parent:", asyncio.run(echo("parent")), flush=True)
server.__exit__()
"""


@pytest.mark.parametrize("first", ["restarts first", "calls first"])
def test_a_copys_restart_leaves_the_parents_session_alone(first):
    expected = ["copy: Echo: copy before"] if first == "calls first" else []
    assert run_script(RESTART_SCRIPT, first) == [*expected, "copy restarted: True", "copy: Echo: copy after",
                                                 "copy exit status 0", "parent: Echo: parent"]


# A thread of the parent's restarts the client without pause while the main thread forks copies: wherever a fork
# falls in a restart (before its handshake, during it, after it), the copy opens a session of its own and its call
# gets its own result.
RESTART_LOOP_SCRIPT = r"""
import asyncio, json, os, sys, threading
sys.path.insert(0, sys.argv[1])
import tryx_native as t
from fixtures.common import wait_for_exit, wait_until
from fixtures.mcp_servers import HttpServer, fixture_http

COPIES = 30
server = HttpServer(fixture_http()).__enter__()
client = t.McpClient.connect_http(server.url, timeout_secs=20)
stop = threading.Event()
restarts = []

async def echo(message):
    try:
        return (await client.call_tool("echo", json.dumps({"message": message})))["content"][0]["text"]
    except RuntimeError as error:
        return f"failed: {error}"

async def restart_without_pause():
    while not stop.is_set():
        await client.restart()
        restarts.append(1)

async def initialize():
    await client.initialize()

asyncio.run(initialize())
restarting = threading.Thread(target=lambda: asyncio.run(restart_without_pause()))
restarting.start()
wait_until(lambda: restarts, "the first restart")
copies = []
for i in range(COPIES):
    pid = os.fork()
    if pid == 0:
        os.write(1, f"copy {i}: {asyncio.run(echo(f'copy {i}'))}\n".encode())
        os._exit(0)
    copies.append(pid)
statuses = [wait_for_exit(pid, 60) for pid in copies]
stop.set()
restarting.join()
print("copies ended", set(statuses), flush=True)
print("parent:", asyncio.run(echo("parent")), flush=True)
server.__exit__()
"""


def test_copies_forked_while_the_parent_restarts_each_get_their_own_result():
    lines = run_script(RESTART_LOOP_SCRIPT)
    assert sorted(lines) == sorted([f"copy {i}: Echo: copy {i}" for i in range(30)] +
                                   ["copies ended {0}", "parent: Echo: parent"])
