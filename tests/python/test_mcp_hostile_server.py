"""McpClient against a stdio server that misbehaves on purpose: a server that stops reading while its stdin pipe
is full must hold up nothing else in the process, a large argument must reach a busy server whole, replies nested
as deep as real schemas must be read, and a reply that cannot be read must fail its request at once."""

import asyncio
import hashlib
import json
import random
import string

import pytest

import tryx_native as t
from fixtures.chat_server import completion
from fixtures.common import free_endpoint, make_agent
from fixtures.mcp_servers import hostile_stdio, wire_name

# Bounds for waits that only a hang would reach.
HANG = 120


async def started(command_args, **options):
    client = await t.McpClient.spawn(*command_args, **options)
    await client.initialize()
    return client


def text_of(result):
    return result["content"][0]["text"]


async def until_exists(path, *calls):
    async def poll():
        while not path.exists():
            for call in calls:
                assert not call.done(), call
            await asyncio.sleep(0.01)

    await asyncio.wait_for(poll(), HANG)


async def others_still_run(server):
    """While one server's stdin is full, the rest of the process goes on: a model run, a new bus session, and
    another MCP server started and called."""
    server.script([{"json": completion("alive")}])

    async def other_server():
        other = await started(hostile_stdio())
        return text_of(await other.call_tool("echo", '{"message": "other"}'))

    bus = t.Bus.create(t.BusConfig(listen=[free_endpoint()]))
    answer, session, echoed = await asyncio.wait_for(
        asyncio.gather(make_agent(server).react("hi"), bus, other_server()), HANG)
    assert (answer, echoed) == ("alive", "Echo: other")
    assert isinstance(session, t.Bus)


async def test_server_requests_that_fill_its_stdin_hold_up_nothing_else(tmp_path, server):
    client = await started(hostile_stdio(), timeout_secs=20)
    full, release = tmp_path / "full", tmp_path / "release"
    # The client answers each of the server's requests ("Method not found"); the server reads none of it.
    held = asyncio.ensure_future(client.call_tool("hold", json.dumps(
        {"requests": 2000, "full_file": str(full), "release_file": str(release)})))
    await until_exists(full, held)
    queued = asyncio.ensure_future(client.call_tool("echo", '{"message": "queued"}'))
    await others_still_run(server)
    # Requests written into the full pipe, or still waiting to be, end by their time limit.
    for call, id in ((held, 2), (queued, 3)):
        with pytest.raises(RuntimeError, match=rf"^Request timed out: no reply to request id={id} method=tools/call "
                                               rf"within 20 s$"):
            await asyncio.wait_for(call, HANG)
    release.touch()
    # Once the server reads again it finds every line whole.
    assert text_of(await client.call_tool("echo", '{"message": "after"}')) == "Echo: after"


async def test_large_argument_to_a_busy_server_arrives_whole(tmp_path, server):
    client = await started(hostile_stdio(), timeout_secs=600)
    started_file, full, release = tmp_path / "started", tmp_path / "full", tmp_path / "release"
    held = asyncio.ensure_future(client.call_tool("hold", json.dumps(
        {"started_file": str(started_file), "full_file": str(full), "release_file": str(release)})))
    await until_exists(started_file, held)
    data = "".join(random.choices(string.ascii_letters + "é€😀", k=1024 * 1024))
    digest = asyncio.ensure_future(client.call_tool("digest", json.dumps({"data": data})))
    await until_exists(full, held, digest)
    await others_still_run(server)
    release.touch()
    assert text_of(await asyncio.wait_for(held, HANG)) == "released"
    encoded = data.encode()
    assert text_of(await asyncio.wait_for(digest, HANG)) == f"{len(encoded)} {hashlib.sha256(encoded).hexdigest()}"


@pytest.mark.parametrize("args, error", [
    ({"kind": "deep", "depth": 600}, r"^Protocol error: recursion limit exceeded at line 1 column \d+$"),
    ({"kind": "bad_utf8"}, r"^Transport error: IO error: stream did not contain valid UTF-8$"),
    ({"kind": "surrogate"}, r"^Protocol error: syntax error while parsing value - invalid string: surrogate "),
])
async def test_unreadable_reply_fails_its_request_at_once(args, error):
    # The time limit is far away: the failure must come from the reply itself.
    client = await started(hostile_stdio(), timeout_secs=600)
    with pytest.raises(RuntimeError, match=error):
        await asyncio.wait_for(client.call_tool("raw", json.dumps(args)), HANG)
    assert text_of(await client.call_tool("echo", '{"message": "after"}')) == "Echo: after"


def schema_levels(schema):
    levels = 1
    while "properties" in schema:
        schema, levels = schema["properties"]["x"], levels + 1
    return levels


def list_depth(value):
    depth = 0
    while isinstance(value, list):
        value, depth = (value[0] if value else None), depth + 1
    return depth


async def test_deep_schemas_and_results_reach_python_and_the_model(server):
    hostile = hostile_stdio("--schema-depth", "64")
    client = await started(hostile)
    deep = next(tool for tool in await client.list_tools() if tool["name"] == "deep")
    assert schema_levels(deep["input_schema"]) == 64
    result = await client.call_tool("raw", json.dumps({"kind": "deep", "depth": 500}))
    assert list_depth(result["content"]) == 500

    server.script([{"json": completion("done")}])
    agent = make_agent(server)
    await agent.add_mcp_server("h", *hostile)
    assert await agent.react("go") == "done"
    offered = {tool["function"]["name"]: tool["function"] for tool in json.loads(server.requests[0]["body"])["tools"]}
    assert schema_levels(offered[wire_name("h/deep")]["parameters"]) == 64
