"""A process forked from one that uses the module: objects the copy inherited either keep working there (agents,
HTTP MCP clients) or fail at once with the fork message (the bus and its objects, the parent's children, served
agents), whatever the parent's threads were doing at the fork; the copy releases nothing it inherited and exits
however it ends, and the parent's objects, servers and sessions keep working."""

import json
import os
import signal
import subprocess
import sys
from pathlib import Path

import pytest

from fixtures.common import wait_until
from fixtures.mcp_servers import process_gone

FIXTURES = Path(__file__).resolve().parent
LAYER = ("the messaging layer was started before this process was forked and cannot run in the child; use it in the "
         "process that started it, or start child processes with the spawn method")
SERVER_ELSEWHERE = ("Transport error: Process error: the server was started before this process was forked and "
                    "belongs to the process that started it; start it again in this process")


def run_script(script, *args, timeout=180):
    finished = subprocess.run([sys.executable, "-W", "ignore::DeprecationWarning", "-c", script, str(FIXTURES), *args],
                              capture_output=True, text=True, timeout=timeout)
    assert finished.returncode == 0, finished.stderr
    return finished.stdout.splitlines()


# argv[2]: how the copy ends. The parent waits for the copy (polling, at most 60 s, then kills it and says so), then
# uses each of its own servers once more.
ENDINGS_SCRIPT = r"""
import asyncio, gc, os, sys
sys.path.insert(0, sys.argv[1])
import tryx_native as t
from fixtures.common import free_endpoint, make_agent, wait_for_exit
from fixtures.mcp_servers import HttpServer, fixture_http, fixture_stdio

http_server = HttpServer(fixture_http()).__enter__()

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
    http = t.McpClient.connect_http(http_server.url)
    await http.initialize()
    return bus, subscriber, callable_, caller, client, agent, http

bus, subscriber, callable_, caller, client, agent, http = asyncio.run(open_everything())
pid = os.fork()
if pid == 0:
    async def use_inherited():
        try:
            await client.list_tools()
            print("copy: the parent's server answered the copy", flush=True)
        except RuntimeError as error:
            print("copy:", error, flush=True)
        print("copy: http tools", len(await http.list_tools()) > 0, flush=True)

    asyncio.run(use_inherited())
    # The last reference to the HTTP client goes here: the parent's MCP session must stay open.
    del http
    gc.collect()
    if sys.argv[2] == "sys.exit":
        sys.exit(0)
    if sys.argv[2] == "os._exit":
        os._exit(0)
else:
    status = wait_for_exit(pid, 60)
    print("copy hung" if status is None else f"copy exit status {status}", flush=True)

    async def use_again():
        print("mcp tools", len(await client.list_tools()) > 0, flush=True)
        print("http tools", len(await http.list_tools()) > 0, flush=True)
        print("agent's server resources", len(await agent.list_mcp_resources("fx")) > 0, flush=True)
        print("bus call", await caller.call_text("after"), flush=True)

    asyncio.run(use_again())
    http_server.__exit__()
"""


@pytest.mark.parametrize("copy_ends_by", ["sys.exit", "end of script", "os._exit"])
def test_a_forked_copy_exits_and_leaves_the_parents_servers_alone(copy_ends_by):
    assert run_script(ENDINGS_SCRIPT, copy_ends_by) == [
        "copy: " + SERVER_ELSEWHERE,
        "copy: http tools True",
        "copy exit status 0",
        "mcp tools True",
        "http tools True",
        "agent's server resources True",
        "bus call AFTER",
    ]


# argv[2]: the class whose inherited object the copy uses. The parent makes the objects, keeps one busy on a thread
# of its own (a call in flight, calls without pause, or a call held up in Python code it runs) and forks meanwhile;
# the copy calls the object once, lets go of everything it inherited and ends by sys.exit. The parent then lets its
# busy call finish and uses the object again.
BUSY_OBJECT_SCRIPT = r"""
import asyncio, gc, json, os, shutil, sys, tempfile, threading
sys.path.insert(0, sys.argv[1])
import tryx_native as t
from fixtures.chat_server import ChatServer, chunk, completion, tool_call
from fixtures.common import async_wait_until, free_endpoint, make_agent, wait_for_exit, wait_until
from fixtures.mcp_servers import HttpServer, fixture_http, fixture_stdio, wire_name

case = sys.argv[2]
chat = ChatServer().start()
release = threading.Event()  # lets the parent's call in flight finish
stop = threading.Event()  # ends the parent's calls without pause
started = threading.Event()
outcome = {}
o = {}

async def without_pause(call):
    while not stop.is_set():
        await call()
        started.set()
    return "stopped"

async def in_flight(call, ready=lambda: True):
    future = call()
    await async_wait_until(ready, "the call in flight")
    started.set()
    return await future

def blocking_handler(text):
    started.set()
    release.wait(60)
    return text.upper()

def at_once(call):  # a synchronous call as an awaitable one
    async def awaitable():
        return call()
    return awaitable

def chat_requests(count):
    return lambda: len(chat.requests) >= count

# An agent's streamed run whose first chunk the parent awaits while the chat server holds it.
async def agent_stream_in_flight():
    o["stream"] = await o["agent"].stream("busy")
    return await in_flight(lambda: anext(o["stream"]), chat_requests(1))

async def rest_of_stream():
    return [piece async for piece in o["stream"]]

# A value whose conversion runs Python code that waits: ConfigLoader.add_inline holds the loader's lock meanwhile.
class Waits(type):
    @property
    def __name__(cls):
        started.set()
        release.wait(60)
        return "Waiting"

async def converting_a_waiting_value():
    try:
        o["loader"].add_inline({"value": Waits("Waiting", (), {})()})
    except ValueError:
        return "value refused"

def tool_result(index):
    messages = json.loads(chat.requests[index]["body"])["messages"]
    return [m["content"] for m in messages if m["role"] == "tool"][-1]

async def make():
    if case in ("Bus", "Publisher", "Subscriber", "Queryable", "Query", "Callable", "Caller", "AgentRpcClient",
                "AgentCallableServer", "Agent with a remote agent tool"):
        o["bus"] = await t.Bus.create(t.BusConfig(listen=[free_endpoint()]))
    if case in ("Queryable", "Query"):
        o["queryable"] = await t.Queryable.create(o["bus"], "fork/q")
        await o["queryable"].run(blocking_handler)
        o["query"] = await t.Query.create(o["bus"], "fork/q")
    if case in ("Callable", "Caller"):
        o["callable"] = await t.Callable.create(o["bus"], "fork/c")
        await o["callable"].run(blocking_handler)
        o["caller"] = await t.Caller.create(o["bus"], "fork/c")
    if case == "Publisher":
        o["publisher"] = await t.Publisher.create(o["bus"], "fork/p")
    if case == "Subscriber":
        o["subscriber"] = await t.Subscriber.create(o["bus"], "fork/s")
    if case == "ConfigLoader":
        o["loader"] = t.ConfigLoader()
        o["loader"].add_inline({"kept": 1})
    if case == "McpClient stdio":
        o["client"] = await t.McpClient.spawn(*fixture_stdio())
    if case == "McpClient http":
        o["server"] = HttpServer(fixture_http()).__enter__()
        o["client"] = t.McpClient.connect_http(o["server"].url)
        await o["client"].initialize()
    if case.startswith("Agent"):
        o["agent"] = make_agent(chat)
    if case == "Agent with an MCP server":
        await o["agent"].add_mcp_server("fx", *fixture_stdio())
    if case in ("Agent saving", "Agent restoring"):
        o["agent"].add_message({"role": "user", "content": "kept"})
        o["agent"].set_session_context({"blob": "x" * (32 << 20)})
        o["session"] = os.path.join(tempfile.mkdtemp(), "s.json")
        o["agent"].save_session(o["session"])
    if case == "Agent with a remote agent tool":
        await o["agent"].add_remote_agent_tool("remote", "fork/remote", o["bus"])
    if case in ("AgentRpcClient", "AgentCallableServer"):
        o["served"] = await o["agent"].as_callable_server("fork/agent", o["bus"])
        o["rpc"] = await o["agent"].rpc_client("fork/agent", o["bus"])

echo = {"json": completion(None, tool_calls=[tool_call(wire_name("fx/echo"), {"message": "hi"})])}
held = {"json": completion("parent"), "hold": release}
megabyte = "x" * (1 << 20)
# As large as the payload buffers the bus keeps for reuse: each publish takes one from their pool and gives it back.
pooled = "p" * (64 << 10)
remote = {"json": completion(None, tool_calls=[tool_call("remote", {"task": pooled})])}
# case: (the chat server's script, the parent's busy call, the copy's call, the parent's call after the copy ended)
CASES = {
    "Bus": (None, lambda: without_pause(lambda: o["bus"].publish_text("fork/b", megabyte)),
            lambda: o["bus"].publish_text("fork/b", "copy"), lambda: o["bus"].publish_text("fork/b", "after")),
    "Publisher": (None, lambda: without_pause(lambda: o["publisher"].publish_text(megabyte)),
                  lambda: o["publisher"].publish_text("copy"), lambda: o["publisher"].publish_text("after")),
    "Subscriber": (None, lambda: in_flight(o["subscriber"].recv), lambda: o["subscriber"].recv_with_timeout_ms(60000),
                   lambda: o["bus"].publish_text("fork/s", "after")),
    "Queryable": (None, lambda: in_flight(lambda: o["query"].query_text("busy")), lambda: o["queryable"].start(),
                  lambda: o["query"].query_text("after")),
    "Query": (None, lambda: in_flight(lambda: o["query"].query_text("busy")), lambda: o["query"].query_text("copy"),
              lambda: o["query"].query_text("after")),
    "Callable": (None, lambda: in_flight(lambda: o["caller"].call_text("busy")), lambda: o["callable"].is_started(),
                 lambda: o["caller"].call_text("after")),
    "Caller": (None, lambda: in_flight(lambda: o["caller"].call_text("busy")), lambda: o["caller"].call_text("copy"),
               lambda: o["caller"].call_text("after")),
    "ConfigLoader": (None, converting_a_waiting_value, at_once(lambda: o["loader"].load_sync()),
                     at_once(lambda: o["loader"].load_sync())),
    "McpClient stdio": (None, lambda: without_pause(o["client"].list_tools), lambda: o["client"].list_tools(),
                        lambda: o["client"].list_tools()),
    "McpClient http": (None, lambda: without_pause(o["client"].list_tools), lambda: o["client"].list_tools(),
                       lambda: o["client"].list_tools()),
    "Agent": ([held, {"json": completion("copy")}, {"json": completion("after")}],
              lambda: in_flight(lambda: o["agent"].react("busy"), chat_requests(1)),
              lambda: o["agent"].react("copy"), lambda: o["agent"].react("after")),
    # The copy's `async for` over the parent's stream in progress must not wait for its chunks.
    "Agent stream": ([{"sse": [chunk("one"), chunk("two"), chunk(finish_reason="stop")], "hold": release}],
                     agent_stream_in_flight, lambda: anext(o["stream"]), rest_of_stream),
    # The copy's run calls the server's tool (which fails there), the parent's run after it calls it again.
    "Agent with an MCP server": ([held, echo, {"json": completion("copy")}, echo, {"json": completion("after")}],
                                 lambda: in_flight(lambda: o["agent"].react("busy"), chat_requests(1)),
                                 lambda: o["agent"].react("copy"), lambda: o["agent"].react("after")),
    # A thread of the parent's saves or restores a 32 MiB session without pause; the copy reads the messages.
    "Agent saving": (None, lambda: without_pause(at_once(lambda: o["agent"].save_session(o["session"]))),
                     at_once(lambda: o["agent"].get_messages()), at_once(lambda: o["agent"].get_messages())),
    "Agent restoring": (None, lambda: without_pause(at_once(lambda: o["agent"].restore_session(o["session"]))),
                        at_once(lambda: o["agent"].get_messages()), at_once(lambda: o["agent"].get_messages())),
    # The copy's run calls the remote agent tool with a large task while the parent publishes pooled payloads.
    "Agent with a remote agent tool": ([remote, {"json": completion("copy")}],
                                       lambda: without_pause(lambda: o["bus"].publish_text("fork/b", pooled)),
                                       lambda: o["agent"].react("copy"), lambda: o["bus"].publish_text("fork/b", "after")),
    "AgentRpcClient": ([held, {"json": completion("after")}],
                       lambda: in_flight(lambda: o["rpc"].llm_run("busy"), chat_requests(1)),
                       lambda: o["rpc"].llm_run("copy"), lambda: o["rpc"].llm_run("after")),
    "AgentCallableServer": ([held, {"json": completion("after")}],
                            lambda: in_flight(lambda: o["rpc"].llm_run("busy"), chat_requests(1)),
                            lambda: o["served"].is_started(), lambda: o["rpc"].llm_run("after")),
}
script, busy, in_copy, after = CASES[case]

async def awaited(call):
    return await call()

def shown(value):
    return len(value) > 0 if isinstance(value, list) else value

asyncio.run(make())
if script:
    chat.script(script)
busy_thread = threading.Thread(target=lambda: outcome.update(busy=asyncio.run(busy())))
busy_thread.start()
wait_until(started.is_set, "the parent's busy call")
pid = os.fork()
if pid == 0:
    async def use_inherited():
        try:
            return f"copy works: {shown(await in_copy())}"
        except RuntimeError as error:
            return f"copy refused: {error}"

    print(asyncio.run(use_inherited()), flush=True)
    # Letting go of what it inherited releases nothing of the parent's (no session closed, no child ended).
    o.clear()
    gc.collect()
    sys.exit(0)

status = wait_for_exit(pid, 60)
print("copy hung" if status is None else f"copy exit status {status}", flush=True)
stop.set()
release.set()
after_value = shown(asyncio.run(awaited(after)))
busy_thread.join(60)
print("parent:", shown(outcome.get("busy")), after_value, flush=True)
if case == "Agent with an MCP server":
    print("tool in the copy:", tool_result(2))
    print("tool in the parent answered:", "Echo: hi" in tool_result(4))
if case == "Agent with a remote agent tool":
    print("tool in the copy:", tool_result(1))
if "server" in o:
    o["server"].__exit__()
if "session" in o:
    shutil.rmtree(os.path.dirname(o["session"]))
"""

REFUSED = "copy refused: Session error: " + LAYER
# Where a thread of the parent's held the agent's lock at the fork (a save copying the conversation, a restore
# putting the file's in place), the copy's call fails at once instead.
WORKS_OR_HELD_AT_FORK = ("copy works: True", "copy refused: Session error: a thread of the process this one was forked "
                         "from was using this agent at the fork (it held the agent's lock), so the agent may be half "
                         "changed and cannot be used here; make a new agent in this process")
BUSY_CASES = {
    "Bus": [REFUSED, "parent: stopped ()"],
    "Publisher": [REFUSED, "parent: stopped ()"],
    "Subscriber": ["copy refused: Subscriber error: " + LAYER, "parent: after ()"],
    "Queryable": [REFUSED, "parent: BUSY AFTER"],
    "Query": [REFUSED, "parent: BUSY AFTER"],
    "Callable": [REFUSED, "parent: BUSY AFTER"],
    "Caller": [REFUSED, "parent: BUSY AFTER"],
    "ConfigLoader": ["copy refused: a thread of the process this one was forked from was using this ConfigLoader at the "
                     "fork (it held the loader's lock), so the loader may be half changed and cannot be used here; "
                     "make a new ConfigLoader in this process", "parent: value refused {'kept': 1}"],
    "McpClient stdio": ["copy refused: " + SERVER_ELSEWHERE, "parent: stopped True"],
    "McpClient http": ["copy works: True", "parent: stopped True"],
    "Agent": ["copy works: copy", "parent: parent after"],
    "Agent stream": ["copy refused: the stream was started before this process was forked and belongs to the process "
                     "that started it; start it again in this process", "parent: one True"],
    "Agent with an MCP server": ["copy works: copy", "parent: parent after", f'tool in the copy: Error: Tool error: Failed("Tool execution failed: {SERVER_ELSEWHERE}")',
                                 "tool in the parent answered: True"],
    "Agent saving": [WORKS_OR_HELD_AT_FORK, "parent: stopped True"],
    "Agent restoring": [WORKS_OR_HELD_AT_FORK, "parent: stopped True"],
    "Agent with a remote agent tool": ["copy works: copy", "parent: stopped ()",
                                       f'tool in the copy: Error: Tool error: Failed("Tool execution failed: Session error: {LAYER}")'],
    "AgentRpcClient": ["copy refused: Tool execution failed: Session error: " + LAYER,
                       "parent: {'text': 'parent'} {'text': 'after'}"],
    "AgentCallableServer": [REFUSED, "parent: {'text': 'parent'} {'text': 'after'}"],
}


@pytest.mark.parametrize("case", list(BUSY_CASES))
def test_an_inherited_object_works_or_fails_at_once_while_the_parent_keeps_it_busy(case):
    in_copy, *expected = BUSY_CASES[case]
    copy_line, *lines = run_script(BUSY_OBJECT_SCRIPT, case)
    assert copy_line in ((in_copy,) if isinstance(in_copy, str) else in_copy)
    assert lines == ["copy exit status 0", *expected]


# The parent starts an MCP server, forks a copy that lives on (until its stdin closes) and reports the copy and the
# processes it started (the server and its watcher), then waits to be killed.
KILLED_PARENT_SCRIPT = r"""
import asyncio, json, os, sys, time
sys.path.insert(0, sys.argv[1])
import tryx_native as t
from fixtures.mcp_servers import fixture_stdio

def descendants(root):
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                stat = open(f"/proc/{entry}/stat").read()
            except OSError:
                continue
            parents[int(entry)] = int(stat[stat.rindex(")") + 2:].split()[1])
    found, frontier = set(), {root}
    while frontier:
        frontier = {pid for pid, parent in parents.items() if parent in frontier} - found
        found |= frontier
    return found

async def start():
    client = await t.McpClient.spawn(*fixture_stdio())
    await client.list_tools()
    return client

client = asyncio.run(start())
pid = os.fork()
if pid == 0:
    sys.stdin.read()
    os._exit(0)
print(json.dumps({"copy": pid, "started": sorted(descendants(os.getpid()) - {pid})}), flush=True)
time.sleep(600)
"""


# A copy inherits the pipe whose end tells the server's watcher that its parent lives: the copy must not keep it
# open, or the server would outlive the parent for as long as the copy lives.
def test_the_servers_of_a_killed_parent_end_while_its_copy_lives():
    parent = subprocess.Popen([sys.executable, "-W", "ignore::DeprecationWarning", "-c", KILLED_PARENT_SCRIPT,
                               str(FIXTURES)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        report = json.loads(parent.stdout.readline())
        assert report["started"], "the parent started no server"
        parent.kill()
        parent.wait()
        wait_until(lambda: all(process_gone(pid) for pid in report["started"]), "the killed parent's MCP server to end")
        assert not process_gone(report["copy"])
    finally:
        parent.kill()
        parent.stdin.close()
        if "report" in locals():
            try:
                os.kill(report["copy"], signal.SIGKILL)
            except ProcessLookupError:
                pass


# Forked inside a coroutine of the running loop while a call is in flight. The copy shares the loop's epoll instance
# with the parent: it lets its loop run once the completion's wake-up is pending (read from the eventfd's count), then
# ends by SystemExit through asyncio.run, and the parent's awaitables must still complete.
FORK_IN_LOOP_SCRIPT = r"""
import asyncio, os, sys, threading
sys.path.insert(0, sys.argv[1])
from fixtures.chat_server import ChatServer, completion
from fixtures.common import async_wait_until, make_agent, wait_for_exit, wait_until

release = threading.Event()
chat = ChatServer([{"json": completion("in flight"), "hold": release}, {"json": completion("after")}]).start()
agent = make_agent(chat)

def wake_ups_pending(fd):
    for line in open(f"/proc/self/fdinfo/{fd}"):
        if line.startswith("eventfd-count:"):
            return int(line.split()[1], 16) > 0
    raise AssertionError(f"fd {fd} is not an eventfd")

async def main():
    loop = asyncio.get_running_loop()
    flight = asyncio.ensure_future(agent.react("in flight"))
    await async_wait_until(lambda: chat.requests, "the call in flight")
    # The eventfd the module registered with this loop.
    [wake_fd] = [key.fd for key in loop._selector.get_map().values()
                 if getattr(getattr(key.data[0], "_callback", None), "__name__", "") == "_tryx_drain_completions"]
    go_in, go_out = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.read(go_in, 1)
        for _ in range(10):
            await asyncio.sleep(0)
        sys.exit(0)
    # The parent's loop stands still from here until the copy has ended.
    release.set()
    wait_until(lambda: wake_ups_pending(wake_fd), "the completion's wake-up")
    os.write(go_out, b"x")
    status = wait_for_exit(pid, 5)
    print("copy exit status", "(still running after 5 s)" if status is None else status, flush=True)
    for name, awaitable in (("in flight", flight), ("after", agent.react("after"))):
        try:
            print(name, await asyncio.wait_for(awaitable, 20), flush=True)
        except TimeoutError:
            print(name, "never completed", flush=True)

asyncio.run(main())
"""


def test_a_copy_forked_inside_the_running_loop_leaves_the_parents_wake_ups_alone():
    assert run_script(FORK_IN_LOOP_SCRIPT) == ["copy exit status 0", "in flight in flight", "after after"]


# The process's first request sets libcurl up on a worker; libcurl opens the TLS key log that SSLKEYLOGFILE names
# there, and a FIFO holds it in that set-up until a reader comes, which the parent lets come as it forks. The copy
# must not find the set-up half done (libcurl's own lock around it held for good): its agent answers.
FORK_IN_HTTP_SETUP_SCRIPT = r"""
import asyncio, os, subprocess, sys, tempfile, threading
sys.path.insert(0, sys.argv[1])
from fixtures.chat_server import ChatServer, completion
from fixtures.common import make_agent, wait_for_exit, wait_until

key_log = os.path.join(tempfile.mkdtemp(), "keys")
os.mkfifo(key_log)
os.environ["SSLKEYLOGFILE"] = key_log
chat = ChatServer([{"json": completion("answer")}], repeat=True).start()
agent = make_agent(chat)

def opening_the_key_log():
    for task in os.listdir("/proc/self/task"):
        try:
            if open(f"/proc/self/task/{task}/wchan").read() in ("fifo_open", "wait_for_partner"):
                return True
        except OSError:
            pass
    return False

async def ask(task):
    return await agent.react(task)

parent = []
first = threading.Thread(target=lambda: parent.append(asyncio.run(ask("parent"))))
first.start()
wait_until(opening_the_key_log, "the first request's set-up to open the key log")
reader = subprocess.Popen(["sh", "-c", 'read go; exec 3<"$1"', "sh", key_log], stdin=subprocess.PIPE, text=True)
reader.stdin.write("go\n")
reader.stdin.flush()
pid = os.fork()
if pid == 0:
    print("copy:", asyncio.run(ask("copy")), flush=True)
    os._exit(0)
status = wait_for_exit(pid, 60)
print("copy hung" if status is None else f"copy exit status {status}", flush=True)
reader.wait()
first.join()
print("parent:", parent[0], flush=True)
"""


def test_a_copy_forked_while_the_first_request_sets_libcurl_up_makes_its_own_requests():
    assert run_script(FORK_IN_HTTP_SETUP_SCRIPT) == ["copy: answer", "copy exit status 0", "parent: answer"]


# A tool callback forks: the copy's one thread is a worker of the module's user-code pool, which the copy's
# callback returns to (normally or by SystemExit).
FORK_IN_TOOL_SCRIPT = r"""
import asyncio, os, sys
sys.path.insert(0, sys.argv[1])
import tryx_native as t
from fixtures.chat_server import ChatServer, completion, tool_call
from fixtures.common import make_agent, wait_for_exit

chat = ChatServer([{"json": completion(None, tool_calls=[tool_call("fork", {})])}, {"json": completion("done")},
                   {"json": completion("again")}]).start()
copies = []

def fork_here(args):
    pid = os.fork()
    if pid == 0:
        if sys.argv[2] == "sys.exit":
            sys.exit(0)
        return "from the copy"
    copies.append(pid)
    return "from the parent"

async def main():
    agent = make_agent(chat)
    await agent.add_tool(t.PythonTool("fork", "forks", "", '{"type": "object"}', fork_here))
    print(await agent.react("fork"), flush=True)
    status = wait_for_exit(copies[0], 5)
    print("copy exit status", "(still running after 5 s)" if status is None else status, flush=True)
    print(await agent.react("again"), flush=True)

asyncio.run(main())
"""


@pytest.mark.parametrize("callback_ends_by", ["return", "sys.exit"])
def test_a_copy_forked_inside_a_tool_callback_exits(callback_ends_by):
    assert run_script(FORK_IN_TOOL_SCRIPT, callback_ends_by) == ["done", "copy exit status 0", "again"]


# argv[2]: where the copy is forked, argv[3]: how it ends. Before that the parent has served a streamed reply (so every
# process-wide part a stream uses exists in it). The copy calls the inherited agent once, prints the answer and ends
# (leaving, for one ending, a thread of its own that ends a little later); the parent waits for it (polling, at most
# 60 s, then kills it and says so), then uses its agent again.
WHERE_FORKED_SCRIPT = r"""
import asyncio, os, sys, threading, time
sys.path.insert(0, sys.argv[1])
import tryx_native as t
from fixtures.chat_server import ChatServer, completion, tool_call
from fixtures.common import free_endpoint, make_agent, wait_for_exit

place, ending = sys.argv[2], sys.argv[3]
first = [{"json": completion(None, tool_calls=[tool_call("fork", {})])}] if "tool" in place else []
chat = ChatServer(first + [{"json": completion("answer")}], repeat=True).start()
agent = make_agent(chat)
copies = []

def end_copy():
    if ending == "sys.exit":
        sys.exit(0)
    if ending == "os._exit":
        os._exit(0)
    if ending == "exception":
        raise RuntimeError("the copy's own failure")
    if ending == "return, leaving a thread":
        threading.Thread(target=lambda: (time.sleep(0.5), print("copy: its thread ends", flush=True))).start()

def forked():
    # Once only: the copy's own run comes back to the hook that forked.
    if copies:
        return False
    pid = os.fork()
    copies.append(pid)
    return pid == 0

async def ask(task):
    return await agent.react(task)

def in_copy():
    print("copy:", asyncio.run(ask("copy")), flush=True)
    end_copy()
    return "from the copy"

def fork_here(*_):
    return in_copy() if forked() else "from the parent"

# Python's own fork handler leaves a copy forked inside a coroutine without a running loop: it runs one of its own.
async def fork_here_async(*_):
    return in_copy() if forked() else "from the parent"

async def serve_a_stream():
    bus = await t.Bus.create(t.BusConfig(listen=[free_endpoint()]))
    streamed = await t.Queryable.create(bus, "forked/stream")
    await streamed.run_stream(lambda request, sender: sender.send(request))
    query = await t.Query.create(bus, "forked/stream")
    assert [text async for text in await query.stream_text("served")] == ["served"]
    return bus, streamed, query

async def fork_in_handler(bus):
    if place == "bus handler":
        callable_ = await t.Callable.create(bus, "forked/call")
        await callable_.run(fork_here)
        return await (await t.Caller.create(bus, "forked/call")).call_text("go")
    queryable = await t.Queryable.create(bus, "forked/handler")
    await queryable.run_stream(lambda request, sender: sender.send(fork_here()))
    query = await t.Query.create(bus, "forked/handler")
    return [text async for text in await query.stream_text("go")]

async def fork_in_agent():
    if place == "hook":
        agent.register_hook("BeforeLlmCall", fork_here)
    else:
        callback = fork_here_async if place == "async tool" else fork_here
        await agent.add_tool(t.PythonTool("fork", "forks", "", '{"type": "object"}', callback))
    return await ask("go")

bus, streamed, query = asyncio.run(serve_a_stream())
if place in ("main thread", "thread"):
    result = []
    if place == "main thread":
        result.append(fork_here())
    else:
        thread = threading.Thread(target=lambda: result.append(fork_here()))
        thread.start()
        thread.join()
    if copies == [0]:
        end_copy()
        raise SystemExit(0)
    result = result[0]
elif place in ("bus handler", "stream handler"):
    result = asyncio.run(fork_in_handler(bus))
else:
    result = asyncio.run(fork_in_agent())
status = wait_for_exit(copies[0], 60)
print("copy hung" if status is None else f"copy exit status {os.waitstatus_to_exitcode(status)}", flush=True)
print("parent:", result, flush=True)
print("after:", asyncio.run(ask("after")), flush=True)
"""

WHERE_FORKED = {
    ("main thread", "sys.exit"): "from the parent",
    ("main thread", "end of script"): "from the parent",
    ("thread", "return"): "from the parent",
    ("thread", "sys.exit"): "from the parent",
    ("thread", "exception"): "from the parent",
    ("thread", "os._exit"): "from the parent",
    ("thread", "return, leaving a thread"): "from the parent",
    ("tool", "return"): "answer",
    ("tool", "sys.exit"): "answer",
    ("tool", "exception"): "answer",
    ("tool", "return, leaving a thread"): "answer",
    ("async tool", "sys.exit"): "answer",
    ("hook", "sys.exit"): "answer",
    ("bus handler", "return"): "from the parent",
    ("bus handler", "sys.exit"): "from the parent",
    ("stream handler", "return"): "['from the parent']",
    ("stream handler", "sys.exit"): "['from the parent']",
    ("stream handler", "exception"): "['from the parent']",
}


# A copy that used the inherited agent ends when its program does, wherever it was forked and however it ends: its
# exit waits for no thread of the parent's, and the module's own threads do not keep it alive (its own threads do).
@pytest.mark.parametrize("place, ending", list(WHERE_FORKED))
def test_a_copy_that_used_the_inherited_agent_exits_wherever_it_was_forked(place, ending):
    its_thread = ["copy: its thread ends"] if ending == "return, leaving a thread" else []
    assert run_script(WHERE_FORKED_SCRIPT, place, ending) == [
        "copy: answer", *its_thread, "copy exit status 0", f"parent: {WHERE_FORKED[place, ending]}", "after: answer"]


# argv[2]: where the copy is forked (the parent never opened a bus), argv[3]: how it ends. The copy opens a bus of its
# own, keeps it open and ends; the parent waits for it (polling, at most 60 s, then kills it and says so).
OWN_BUS_SCRIPT = r"""
import asyncio, os, sys, threading
sys.path.insert(0, sys.argv[1])
import tryx_native as t
from fixtures.chat_server import ChatServer, completion, tool_call
from fixtures.common import free_endpoint, make_agent, wait_for_exit

place, ending = sys.argv[2], sys.argv[3]
copies = []
kept = []

async def open_a_bus():
    bus = await t.Bus.create(t.BusConfig(listen=[free_endpoint()]))
    await bus.publish_text("own/topic", "copy")
    return bus

def fork_here(*_):
    pid = os.fork()
    if pid:
        copies.append(pid)
        return "from the parent"
    kept.append(asyncio.run(open_a_bus()))
    print("copy: its own bus is open", flush=True)
    if ending == "sys.exit":
        sys.exit(0)
    return "from the copy"

if place == "thread":
    thread = threading.Thread(target=fork_here)
    thread.start()
    thread.join()
    result = "from the parent"
else:
    chat = ChatServer([{"json": completion(None, tool_calls=[tool_call("fork", {})])}, {"json": completion("answer")}]).start()

    async def run_the_tool():
        agent = make_agent(chat)
        await agent.add_tool(t.PythonTool("fork", "forks", "", '{"type": "object"}', fork_here))
        return await agent.react("go")

    result = asyncio.run(run_the_tool())
status = wait_for_exit(copies[0], 60)
print("copy hung" if status is None else f"copy exit status {os.waitstatus_to_exitcode(status)}", flush=True)
print("parent:", result, flush=True)
"""


# The runtime threads of Zenoh, which a copy that opened a bus of its own has, do not keep the copy alive once its
# program is done (nor would they without the module: it would have none).
@pytest.mark.parametrize("place, ending", [("thread", "return"), ("thread", "sys.exit"), ("tool", "return")])
def test_a_copy_that_opened_a_bus_of_its_own_exits(place, ending):
    assert run_script(OWN_BUS_SCRIPT, place, ending) == [
        "copy: its own bus is open", "copy exit status 0", "parent: " + ("answer" if place == "tool" else "from the parent")]
