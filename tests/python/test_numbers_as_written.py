"""Numbers from MCP servers and bus peers reach Python as json.loads reads what they wrote (integers of any size,
floats as Python reads them, numbers beyond a double's range as infinities, never a failed reply), and the model
and the peers as written; and listings whose cursor repeats end."""

import contextlib
import json
import os
import subprocess
import sys
import uuid

import pytest

import tryx_native as t
from fixtures.chat_server import completion, tool_call
from fixtures.common import free_endpoint, make_agent, until
from fixtures.mcp_servers import SdkHttpServer, numbers_http, numbers_stdio, sdk_stdio, wire_name
from fixtures.numbers_mcp_server import NUMBERS, SCHEMA, TABLE
from test_bus_processes import read_line, start, stop

# What json.loads gives of the table; compared by repr, which tells an int from an equal float and -0.0 from 0.0.
EXPECTED = json.loads(TABLE)
INTS = [number for number in NUMBERS if number.lstrip("-").isdigit()]
# The input schema as json.loads reads it, members in key order as every dict of the module has them.
SCHEMA_VALUE = json.loads(SCHEMA, object_pairs_hook=lambda pairs: dict(sorted(pairs)))


@contextlib.asynccontextmanager
async def numbers_client(transport, *options):
    if transport == "stdio":
        yield await t.McpClient.spawn(*numbers_stdio(*options))
    else:
        with numbers_http(*options) as server:
            yield t.McpClient.connect_http(server.url)


@contextlib.asynccontextmanager
async def numbers_agent(transport, agent, name_space, *options):
    """`agent` with the numbers server registered under `name_space`."""
    if transport == "stdio":
        await agent.add_mcp_server(name_space, *numbers_stdio(*options))
        yield agent
    else:
        with numbers_http(*options) as server:
            await agent.add_mcp_server_http(name_space, server.url)
            yield agent


@pytest.mark.parametrize("transport", ["stdio", "http"])
async def test_mcp_results_listings_and_schemas_keep_the_servers_numbers(transport):
    async with numbers_client(transport) as client:
        capabilities = await client.initialize()
        assert repr(capabilities["tools"]["numbers"]) == repr(EXPECTED)
        [tool] = await client.list_tools()
        assert repr(tool["input_schema"]) == repr(SCHEMA_VALUE)
        result = await client.call_tool("numbers", "{}")
        assert repr(result["structuredContent"]["values"]) == repr(EXPECTED)
        # Listings and contents whose entries carry such numbers in members the client does not read.
        assert [(r["uri"], r["name"]) for r in await client.list_resources()] == [("num://table", "first")]
        assert (await client.read_resource("num://table"))["contents"][0]["text"] == TABLE
        assert [p["name"] for p in await client.list_prompts()] == ["first"]


@pytest.mark.parametrize("transport", ["stdio", "http"])
async def test_model_is_offered_and_sent_the_servers_digits(server, transport):
    server.script([{"json": completion(None, tool_calls=[tool_call(wire_name("n/numbers"), "{}")])},
                   {"json": completion("done")}])
    async with numbers_agent(transport, make_agent(server), "n") as agent:
        assert await agent.react("go") == "done"
    offered = server.requests[0]["body"]
    assert '"maximum":18446744073709551616,"minimum":-9223372036854775809' in offered
    [function] = [tool["function"] for tool in json.loads(offered)["tools"]
                  if tool["function"]["name"] == wire_name("n/numbers")]
    assert repr(function["parameters"]) == repr(SCHEMA_VALUE)
    [content] = [m["content"] for m in json.loads(server.requests[1]["body"])["messages"] if m["role"] == "tool"]
    assert '"structuredContent":{"values":' + TABLE + "}" in content


@pytest.mark.parametrize("transport", ["stdio", "http"])
async def test_a_served_agents_tool_list_keeps_the_servers_digits(transport):
    bus = await t.Bus.create(t.BusConfig(listen=[free_endpoint()]))
    endpoint = f"tryx/numbers/{uuid.uuid4().hex}/agent"
    async with numbers_agent(transport, make_agent(), "n") as agent:
        server = await agent.as_callable_server(endpoint, bus)
        client = await agent.rpc_client(endpoint, bus)
        listed = await until(client.list, timeout=40)
        [entry] = [tool for tool in listed["tools"] if tool["name"] == "n/numbers"]
        assert repr(entry["parameters"]) == repr(SCHEMA_VALUE)
        del server


# What a server written with the `mcp` Python SDK (sdk_mcp_server.py) computes: a product beyond 64 bits, which a
# double holds exactly, so that only its type (repr) and its digits in text tell it from the float.
MUL_ARGUMENTS = '{"a":4294967296,"b":4294967297}'
PRODUCT = 4294967296 * 4294967297


@contextlib.asynccontextmanager
async def sdk_server(transport):
    """The SDK server's (command, args) for stdio, its URL for HTTP."""
    if transport == "stdio":
        yield sdk_stdio()
    else:
        with SdkHttpServer() as running:
            yield running.url


@pytest.mark.parametrize("transport", ["stdio", "http"])
async def test_a_python_sdk_servers_product_reaches_python_and_the_model_whole(server, transport):
    async with sdk_server(transport) as where:
        client = await t.McpClient.spawn(*where) if transport == "stdio" else t.McpClient.connect_http(where)
        await client.initialize()
        result = await client.call_tool("mul", MUL_ARGUMENTS)
        assert repr(result["structuredContent"]) == repr({"result": PRODUCT})
        assert [item["text"] for item in result["content"]] == [str(PRODUCT)]
        del client

        server.script([{"json": completion(None, tool_calls=[tool_call(wire_name("s/mul"), MUL_ARGUMENTS)])},
                       {"json": completion("done")}])
        agent = make_agent(server)
        if transport == "stdio":
            await agent.add_mcp_server("s", *where)
        else:
            await agent.add_mcp_server_http("s", where)
        assert await agent.react("multiply") == "done"
    [content] = [m["content"] for m in json.loads(server.requests[1]["body"])["messages"] if m["role"] == "tool"]
    assert f'"structuredContent":{{"result":{PRODUCT}}}' in content
    assert [item["text"] for item in json.loads(content)["content"]] == [str(PRODUCT)]


# Each mode of the fixture's --cursor: the names each listing gives, the requests it takes, and whether it warns.
CURSORS = [("same", ["first"], 2), ("empty", ["first"], 1), ("last", ["first", "second"], 2)]


@pytest.mark.parametrize("transport", ["stdio", "http"])
@pytest.mark.parametrize("mode, names, requests", CURSORS)
async def test_listings_whose_cursor_repeats_end(tmp_path, transport, mode, names, requests):
    record = tmp_path / "requests"
    async with numbers_client(transport, "--cursor", mode, "--record", str(record)) as client:
        await client.initialize()
        assert [tool["name"] for tool in await client.list_tools()] == names
        assert [resource["name"] for resource in await client.list_resources()] == names
        assert [prompt["name"] for prompt in await client.list_prompts()] == names
    methods = record.read_text().split()
    assert [methods.count(m) for m in ("tools/list", "resources/list", "prompts/list")] == [requests] * 3

    record.unlink()
    async with numbers_agent(transport, make_agent(), "c", "--cursor", mode, "--record", str(record)) as agent:
        assert sorted(tool["name"] for tool in await agent.list_mcp_tools()) == [f"c/{name}" for name in names]
    assert record.read_text().split().count("tools/list") == requests


LOGGED_LISTINGS = """
import asyncio, json
from fixtures.mcp_servers import numbers_http, numbers_stdio
import py_logging
from tryx_native import Agent, AgentConfig, McpClient

async def main():
    py_logging.init_tracing()
    for mode in ("same", "empty"):
        client = await McpClient.spawn(*numbers_stdio("--cursor", mode))
        await client.initialize()
        await client.list_prompts()
    agent = Agent.from_config(AgentConfig(model="gpt-4", base_url="http://127.0.0.1:9", api_key="k"))
    with numbers_http("--cursor", "last") as server:
        await agent.add_mcp_server_http("c", server.url)

asyncio.run(main())
"""


def test_a_repeated_cursor_is_logged(tmp_path):
    here = os.path.dirname(os.path.abspath(__file__))
    env = {"HOME": str(tmp_path), "PATH": os.environ["PATH"], "RYX_LOG": "warn",
           "PYTHONPATH": os.pathsep.join([here, os.environ.get("PYTHONPATH", "")])}
    subprocess.run([sys.executable, "-c", LOGGED_LISTINGS], cwd=tmp_path, env=env, capture_output=True, text=True,
                   timeout=120, check=True)
    log = (tmp_path / ".ryx" / "log" / "ryx.log").read_text()
    warnings = [line.split("] ", 2)[-1] for line in log.splitlines() if "cursor" in line]
    assert [w.split(" ", 1)[1] for w in warnings] == [
        'prompts/list: the server gave the cursor "again" again; the listing ends there',
        'tools/list: the server gave the cursor "c1" again; the listing ends there',
    ]


async def test_bus_json_handlers_and_subscribers_across_processes():
    prefix = f"tryx/numbers/{uuid.uuid4().hex}"
    endpoint = free_endpoint()
    child = start("json_bus_peer.py", prefix, "--listen", endpoint)
    try:
        assert await read_line(child) == "ready"
        bus = await t.Bus.create(t.BusConfig(connect=[endpoint]))
        request = '{"table":' + TABLE + ',"ints":[' + ",".join(INTS) + "]}"
        caller = await t.Caller.create(bus, f"{prefix}/callable")
        query = await t.Query.create(bus, f"{prefix}/queryable")
        for call in (caller.call_text, query.query_text):
            # The first calls fail until the processes have met.
            await until(lambda: call('{"table":[],"ints":[]}'), timeout=40)
            reply = await call(request)
            # The handler got the table as json.loads reads it, and its ints went back with their digits.
            assert json.loads(reply)["repr"] == repr(EXPECTED)
            assert '"ints":[' + ",".join(INTS) + "]" in reply

        for kind in ("run_json", "recv_json"):
            topic = f"{prefix}/{kind}"
            # Published until the child hears it: the first samples may go out before its subscription is known.
            for _ in range(50):
                await bus.publish_text(topic, '"sync"')
                try:
                    if await read_line(child, timeout=0.3) == f"{kind} 'sync'":
                        break
                except TimeoutError:
                    pass
            await bus.publish_text(topic, TABLE)
            # What publish_json writes of ints of any size reads back as the same ints.
            await bus.publish_json(topic, [int(number) for number in INTS])
            lines = []
            while len(lines) < 2:
                line = await read_line(child)
                if line != f"{kind} 'sync'":
                    lines.append(line)
            assert lines == [f"{kind} {EXPECTED!r}", f"{kind} {[int(number) for number in INTS]!r}"]
    finally:
        stop(child)
