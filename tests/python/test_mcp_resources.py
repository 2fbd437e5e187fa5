"""McpClient's resources and prompts against the reference server and our fixture: listings with their mime
types, reads of text and binary contents, prompt arguments without descriptions, and failures."""

import os
import signal

import pytest

from fixtures.mcp_servers import everything_stdio, fixture_stdio
from tryx_native import McpClient


async def started(command_args):
    client = await McpClient.spawn(*command_args)
    await client.initialize()
    return client


async def test_reference_server_resources_and_prompts():
    client = await started(everything_stdio())
    resources = await client.list_resources()
    assert resources, "the reference server lists resources"
    first = resources[0]
    assert list(first) == ["description", "mime_type", "name", "uri"]
    assert first["mime_type"]
    read = await client.read_resource(first["uri"])
    assert list(read) == ["contents"]
    content = read["contents"][0]
    assert content["uri"] == first["uri"]
    assert content["mime_type"] == first["mime_type"]
    assert content["text"] is not None or content.get("blob")

    prompts = await client.list_prompts()
    names = {prompt["name"] for prompt in prompts}
    assert "simple-prompt" in names
    # Arguments without a description are kept (the whole listing used to be lost).
    arguments = [a for p in prompts for a in p.get("arguments", [])]
    assert arguments and all(list(a)[:2] == ["description", "name"] for a in arguments)


async def test_fixture_resource_shapes():
    client = await started(fixture_stdio())
    assert await client.list_resources() == [
        {"description": "A text resource", "mime_type": "text/plain", "name": "text", "uri": "fixture://text"},
        {"description": "", "mime_type": "application/octet-stream", "name": "blob", "uri": "fixture://blob"},
    ]
    assert await client.read_resource("fixture://text") == {
        "contents": [{"mime_type": "text/plain", "text": "hello resource", "uri": "fixture://text"}]}
    assert await client.read_resource("fixture://blob") == {
        "contents": [{"blob": "AAEC", "mime_type": "application/octet-stream", "text": None, "uri": "fixture://blob"}]}
    assert await client.list_prompts() == [
        {"arguments": [{"description": "Whom to greet", "name": "who", "required": True},
                       {"description": "", "name": "style"}],
         "description": "Greets someone", "name": "greet"},
        {"description": "", "name": "plain"},
    ]


async def test_requests_before_the_handshake_and_after_the_server_died():
    client = await McpClient.spawn(*fixture_stdio())
    # Nothing waits for the handshake: the server's answer decides.
    assert (await client.read_resource("fixture://text"))["contents"][0]["text"] == "hello resource"
    await client.initialize()
    os.kill(int((await client.call_tool("whoami", "{}"))["content"][0]["text"]), signal.SIGKILL)
    # All three raise; a prompt listing is no exception. A write that reaches the dead server's pipe before the
    # end of its output has been read fails on the pipe; once the end has been read, every request names it.
    dead = r"^Transport error: (Process error: server closed its output|IO error: Broken pipe \(os error 32\))$"
    for call in (client.list_prompts, client.list_resources, lambda: client.read_resource("fixture://text")):
        with pytest.raises(RuntimeError, match=dead):
            await call()
