"""A program started in the process, by the module (an MCP stdio server, a shell command the model chose) or by the
user (os.system, subprocess with close_fds=False, os.execv after a fork), inherits none of the module's descriptors,
after the module has made LLM, MCP stdio and HTTP calls, opened a bus session and served calls; the module's own
children get standard input, output and error only, even where other code of the process left a descriptor
inheritable."""

from test_forked_copy import run_script

# argv[2] of the script: the program that lists what it inherited. Run as `lister.py LABEL` it prints "LABEL: " and
# the descriptors above 2 it found open at its start ("none" when there are none); as `lister.py mcp` it serves MCP
# over stdio, its one tool answering that list.
LISTER = r"""
import json, os, re, sys

def inherited():
    found = []
    for fd in range(3, 1024):
        try:
            os.fstat(fd)
        except OSError:
            continue
        try:
            target = re.sub(r":\[\d+\]$", "", os.readlink(f"/proc/self/fd/{fd}"))
        except OSError:
            target = "?"
        found.append(f"{fd}:{target}")
    return " ".join(found) or "none"

seen = inherited()
if sys.argv[1] != "mcp":
    print(f"{sys.argv[1]}: {seen}", flush=True)
    sys.exit(0)
for line in sys.stdin:
    message = json.loads(line)
    if "id" not in message:
        continue
    if message["method"] == "initialize":
        result = {"protocolVersion": "2025-03-26", "capabilities": {"tools": {}},
                  "serverInfo": {"name": "lister", "version": "1"}}
    else:
        result = {"content": [{"type": "text", "text": seen}]}
    print(json.dumps({"jsonrpc": "2.0", "id": message["id"], "result": result}), flush=True)
"""

SCRIPT = r"""
import asyncio, json, os, subprocess, sys
sys.path.insert(0, sys.argv[1])
import tryx_native as t
from fixtures.chat_server import ChatServer, completion, tool_call
from fixtures.common import free_endpoint, make_agent, wait_for_exit
from fixtures.mcp_servers import HttpServer, fixture_http

lister = sys.argv[2]
# A descriptor the program leaves inheritable on purpose: its own children see it, the module's do not.
reading, writing = os.pipe()
os.dup2(reading, 100)

def respond(body):
    tool_results = [m["content"] for m in body["messages"] if m["role"] == "tool"]
    if tool_results:
        return {"json": completion(tool_results[-1])}
    command = f"{sys.executable} {lister} 'shell-tool command'"
    return {"json": completion(None, tool_calls=[tool_call("shell", {"command": command})])}

chat = ChatServer([{"respond": respond}], repeat=True).start()
http_server = HttpServer(fixture_http()).__enter__()

async def use_everything():
    bus = await t.Bus.create(t.BusConfig(listen=[free_endpoint()]))
    subscriber = await t.Subscriber.create(bus, "fds/topic")
    await bus.publish_text("fds/topic", "x")
    assert await subscriber.recv() == "x"
    served = await t.Callable.create(bus, "fds/upper")
    await served.run(str.upper)
    assert await (await t.Caller.create(bus, "fds/upper")).call_text("x") == "X"
    http = t.McpClient.connect_http(http_server.url)
    await http.initialize()
    assert await http.list_tools()
    agent = make_agent(chat)
    await agent.add_bash_tool("shell", None)
    served_agent = await agent.as_callable_server("fds/agent", bus)
    assert "tools" in await (await make_agent().rpc_client("fds/agent", bus)).list()
    stdio = await t.McpClient.spawn(sys.executable, [lister, "mcp"])
    await stdio.initialize()
    print("mcp stdio server:", (await stdio.call_tool("descriptors", "{}"))["content"][0]["text"], flush=True)
    print(json.loads(await agent.react("list"))["stdout"].strip(), flush=True)
    os.system(f"{sys.executable} {lister} os.system")
    subprocess.run([sys.executable, lister, "subprocess"], close_fds=False, check=True)
    pid = os.fork()
    if pid == 0:
        os.execv(sys.executable, [sys.executable, lister, "os.execv"])
    assert wait_for_exit(pid, 60) == 0
    return bus, subscriber, served, http, agent, served_agent, stdio

kept = asyncio.run(use_everything())
http_server.__exit__()
chat.stop()
"""


def test_children_inherit_none_of_the_modules_descriptors(tmp_path):
    lister = tmp_path / "lister.py"
    lister.write_text(LISTER)
    assert run_script(SCRIPT, str(lister)) == [
        "mcp stdio server: none",
        "shell-tool command: none",
        "os.system: 100:pipe",
        "subprocess: 100:pipe",
        "os.execv: 100:pipe",
    ]
