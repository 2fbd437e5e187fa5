"""MCP servers' tools in agents: what the model is offered (the server's schema under "namespace/tool"), the
tool results it sees next, listings by namespace, duplicate names, servers without tools, many calls at
once, and a server that dies during a run."""

import asyncio
import json
import os
import subprocess
import sys

import pytest

from fixtures.chat_server import chunk, completion, tool_call, tool_call_delta
from fixtures.common import make_agent, wait_until
from fixtures.mcp_servers import child_pids, everything_stdio, fixture_stdio, process_gone, wire_name
from tryx_native import Agent, AgentConfig, PythonTool


def body(server, index):
    return json.loads(server.requests[index]["body"])


def offered(server, index=0):
    return {t["function"]["name"]: t["function"] for t in body(server, index).get("tools", [])}


def tool_results(server, index):
    return [m["content"] for m in body(server, index)["messages"] if m["role"] == "tool"]


def tool_call_of(tool, arguments):
    """The model's call of an MCP tool named "namespace/tool", under its name on the wire."""
    return tool_call(wire_name(tool), arguments)


async def test_model_calls_a_reference_server_tool(server):
    server.script([{"json": completion(None, tool_calls=[tool_call_of("ev/echo", '{"message":"hi"}')])},
                   {"json": completion("done")}])
    agent = make_agent(server)
    assert await agent.add_mcp_server("ev", *everything_stdio()) == ()
    assert await agent.react("use echo") == "done"
    echo = offered(server)[wire_name("ev/echo")]
    assert echo["description"] == "Echoes back the input string"
    assert echo["parameters"]["properties"]["message"]["type"] == "string"
    assert echo["parameters"]["required"] == ["message"]
    assert "Echo: hi" in tool_results(server, 1)[-1]


async def test_streamed_run_offers_the_schema_and_sees_the_result(server):
    server.script([
        {"sse": [chunk(tool_calls=[tool_call_delta(0, id="call_1", name=wire_name("fx/echo"),
                                                   arguments='{"message":"streamed"}')]),
                 chunk(finish_reason="tool_calls")]},
        {"sse": [chunk("ok"), chunk(finish_reason="stop")]},
    ])
    agent = make_agent(server)
    await agent.add_mcp_server("fx", *fixture_stdio())
    pieces = [piece async for piece in await agent.stream("go")]
    assert pieces[-1] == "ok"
    assert offered(server)[wire_name("fx/echo")]["parameters"]["required"] == ["message"]
    assert "Echo: streamed" in tool_results(server, 1)[-1]


async def test_tool_errors_reach_the_model_and_the_run_goes_on(server):
    server.script([{"json": completion(None, tool_calls=[tool_call_of("fx/fail", "{}")])},
                   {"json": completion("recovered")}])
    agent = make_agent(server)
    await agent.add_mcp_server("fx", *fixture_stdio())
    assert await agent.react("try") == "recovered"
    assert "Protocol error: boom" in tool_results(server, 1)[-1]


async def test_listings_by_namespace(server):
    agent = make_agent(server)
    await agent.add_mcp_server("fx", *fixture_stdio())
    await agent.add_mcp_server("fx2", *fixture_stdio("--page-size", "3"))
    await agent.add_tool(PythonTool("py/tool", "python", "", "{}", lambda args: "x"))
    await agent.add_bash_tool("shell", None)
    tools = await agent.list_mcp_tools()
    assert len(tools) == 26 and all(list(t) == ["description", "name"] for t in tools)
    fx = await agent.list_mcp_resources("fx")
    assert sorted(t["name"] for t in fx) == sorted(f"fx/{n}" for n in
                                                  ["echo", "slow", "crash", "huge", "junk", "reuse_id",
                                                   "ping_client", "fail", "whoami", "barrier", "ask_roots", "cut_off",
                                                   "numbers"])
    assert {"description": "Echoes back the input", "name": "fx/echo"} in fx
    assert await agent.list_mcp_resources("f") == []
    assert await agent.list_mcp_resources("") == []
    assert sorted(agent.list_mcp_prompts()) == sorted(t["name"] for t in tools)
    with pytest.raises(TypeError):
        agent.list_mcp_resources(None)


async def test_duplicate_names_warn_and_the_rest_register(server, tmp_path):
    agent = make_agent(server)
    await agent.add_bash_tool("fx/echo", None)
    before = child_pids()
    # Every name but echo is new; the duplicate leaves the shell tool in place.
    await agent.add_mcp_server("fx", *fixture_stdio())
    names = {t["name"] for t in await agent.list_mcp_tools()}
    assert "fx/whoami" in names and len(names) == 13
    assert next(t for t in await agent.list_mcp_tools() if t["name"] == "fx/echo")["description"] != \
        "Echoes back the input"
    # The same server again: every name is taken, so its connection is released at once.
    await agent.add_mcp_server("fx", *fixture_stdio())
    # What stays is the first connection's child and the watcher that leads its process group.
    wait_until(lambda: len(child_pids() - before) == 2, "the second connection's child to end")


async def test_server_without_tools_is_not_kept_running(server, tmp_path):
    agent = make_agent(server)
    pid_file = tmp_path / "pid"
    await agent.add_mcp_server("none", *fixture_stdio("--no-tools", "--pid-file", str(pid_file)))
    assert await agent.list_mcp_tools() == []
    wait_until(lambda: process_gone(int(pid_file.read_text())), "the unused server to end")


async def test_failed_registrations_raise(server):
    agent = make_agent(server)
    with pytest.raises(RuntimeError, match="^Transport error: Process error: cannot start '/nonexistent/server': "):
        await agent.add_mcp_server("x", "/nonexistent/server", [])
    with pytest.raises(TypeError):
        agent.add_mcp_server("x", "node", "one-string")
    assert await agent.list_mcp_tools() == []


async def test_more_parallel_calls_than_cores(server):
    # Runs of one agent share its MCP client; each run's call waits at the server until all are in flight
    # together, so every run is released only if none of them holds up another.
    count = (os.cpu_count() or 4) * 2 + 2
    server.script([{"json": completion(None, tool_calls=[tool_call_of("fx/barrier", json.dumps({"parties": count}))])}],
                  repeat=True)
    config = AgentConfig(model="gpt-4", base_url=server.base_url, api_key="k")
    config.max_steps = 2
    agent = Agent.from_config(config)
    await agent.add_mcp_server("fx", *fixture_stdio(), timeout_secs=120)
    outcomes = await asyncio.gather(*(agent.react(f"run {i}") for i in range(count)), return_exceptions=True)
    # The model only ever calls the tool: every run ends at its step limit, after its calls went through.
    assert all(isinstance(o, RuntimeError) and "Step limit reached" in str(o) for o in outcomes), outcomes
    answers = [results[-1] for results in (tool_results(server, i) for i in range(len(server.requests))) if results]
    assert len(answers) == count
    assert all("released" in answer for answer in answers), answers


async def test_server_killed_during_a_run_fails_that_call_then_recovers(server, tmp_path):
    pid_file = tmp_path / "pid"
    agent = make_agent(server)
    await agent.add_mcp_server("fx", *fixture_stdio("--pid-file", str(pid_file)))
    first = int(pid_file.read_text())
    server.script([{"json": completion(None, tool_calls=[tool_call_of("fx/crash", "{}")])},
                   {"json": completion(None, tool_calls=[tool_call_of("fx/whoami", "{}")])},
                   {"json": completion("survived")}])
    assert await agent.react("crash it") == "survived"
    assert "server closed its output" in tool_results(server, 1)[-1]
    # The next call found the server gone and restarted it: a new child answered.
    second = int(json.loads(tool_results(server, 2)[-1])["content"][0]["text"])
    assert second != first
    wait_until(lambda: process_gone(first), "the crashed child to be reaped")


LOGGED_RUN = """
import asyncio, json
from fixtures.mcp_servers import everything_stdio, fixture_stdio
import py_logging
from tryx_native import Agent, AgentConfig

async def main():
    py_logging.init_tracing()
    agent = Agent.from_config(AgentConfig(model="gpt-4", base_url="http://127.0.0.1:9", api_key="k"))
    await agent.add_mcp_server("x", *fixture_stdio())
    await agent.add_mcp_server("x", *everything_stdio())
    print(json.dumps(sorted(t["name"] for t in await agent.list_mcp_tools())))

asyncio.run(main())
"""


def test_refused_registrations_are_logged(tmp_path):
    here = os.path.dirname(os.path.abspath(__file__))
    env = {"HOME": str(tmp_path), "PATH": os.environ["PATH"], "RYX_LOG": "warn",
           "PYTHONPATH": os.pathsep.join([here, os.environ.get("PYTHONPATH", "")])}
    child = subprocess.run([sys.executable, "-c", LOGGED_RUN], cwd=tmp_path, env=env, capture_output=True,
                           text=True, timeout=120, check=True)
    names = json.loads(child.stdout.strip().splitlines()[-1])
    # Both servers have an echo tool: the first keeps the name; everything else of the second is registered.
    assert names.count("x/echo") == 1 and "x/get-sum" in names and "x/whoami" in names
    log = (tmp_path / ".ryx" / "log" / "ryx.log").read_text()
    assert "Failed to register tool: Execution failed: Tool execution failed: duplicate tool: x/echo" in log
