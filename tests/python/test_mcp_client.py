"""McpClient over stdio against the reference server and our SDK fixture: the handshake, tools, health and
restart, and what a client must survive: junk lines, server requests, slow, crashing and killed servers,
huge lines, paginated listings, many requests in flight."""

import asyncio
import gc
import json
import os
import signal

import pytest

from fixtures.common import async_wait_until, wait_until
from fixtures.mcp_servers import child_pids, everything_stdio, filesystem_stdio, fixture_stdio, process_gone
from tryx_native import Agent, AgentConfig, McpClient


async def started(command_args, **options):
    client = await McpClient.spawn(*command_args, **options)
    await client.initialize()
    return client


def text_of(result):
    return result["content"][0]["text"]


async def test_reference_server_handshake_tools_and_calls():
    client = await McpClient.spawn(*everything_stdio())
    assert client.health_status() == {"idle_duration": None, "initialized": False, "last_error": None,
                                      "last_ping": None, "restart_count": 0, "state": "disconnected"}
    capabilities = await client.initialize()
    assert list(capabilities) == ["prompts", "resources", "tools"]
    assert capabilities["tools"] is not None
    assert client.health_status()["initialized"] is True
    assert client.health_status()["state"] == "disconnected"

    tools = await client.list_tools()
    names = {tool["name"] for tool in tools}
    # The server adds simulate-research-query only once it has taken "notifications/initialized".
    assert sorted(names) == ["echo", "get-annotated-message", "get-env", "get-resource-links", "get-resource-reference",
                             "get-structured-content", "get-sum", "get-tiny-image", "gzip-file-as-resource",
                             "simulate-research-query", "toggle-simulated-logging", "toggle-subscriber-updates",
                             "trigger-long-running-operation"]
    echo = next(tool for tool in tools if tool["name"] == "echo")
    assert list(echo) == ["description", "input_schema", "name"]
    assert echo["input_schema"]["required"] == ["message"]

    result = await client.call_tool("echo", json.dumps({"message": "hello"}))
    assert text_of(result) == "Echo: hello"
    assert text_of(await client.call_tool("get-sum", '{"a": 2, "b": 3}')) == "The sum of 2 and 3 is 5."

    with pytest.raises(RuntimeError, match="^Initialization failed: Already initialized$"):
        await client.initialize()


async def test_reference_server_errors_reach_python_as_texts():
    client = await started(everything_stdio())
    # The server reports a bad argument as a tool error or a JSON-RPC error; either way it is raised.
    with pytest.raises(RuntimeError, match="^(Protocol|Server) error: "):
        await client.call_tool("echo", "{}")
    with pytest.raises(RuntimeError, match="^(Protocol|Server) error: "):
        await client.call_tool("no-such-tool", "{}")
    with pytest.raises(ValueError, match="at line 1 column"):
        client.call_tool("echo", "{not json")
    with pytest.raises(TypeError):
        client.call_tool("echo", {"message": "x"})
    with pytest.raises(TypeError):
        McpClient.spawn("node", "not-a-list")


async def test_filesystem_server_reads_a_file(tmp_path):
    (tmp_path / "note.txt").write_text("hello from disk")
    client = await started(filesystem_stdio(str(tmp_path)))
    names = {tool["name"] for tool in await client.list_tools()}
    assert {"read_text_file", "write_file", "list_directory"} <= names
    result = await client.call_tool("read_text_file", json.dumps({"path": str(tmp_path / "note.txt")}))
    assert "hello from disk" in text_of(result)


async def test_missing_program_fails_to_spawn():
    for program in ("/nonexistent/mcp-server", "no-such-mcp-server"):
        with pytest.raises(RuntimeError) as failure:
            await McpClient.spawn(program, ["--port", "1"])
        assert str(failure.value) == (f"Transport error: Process error: cannot start '{program}': No such file or "
                                      "directory (os error 2)")


async def test_fixture_tool_error_and_replies_among_noise():
    client = await started(fixture_stdio())
    with pytest.raises(RuntimeError, match="^Protocol error: boom$"):
        await client.call_tool("fail", "{}")
    # Log lines, empty lines, broken JSON and a reply with a text id come before the real reply.
    assert text_of(await client.call_tool("junk", "{}")) == "after junk"
    # A request of the server that carries the awaited id is the server's own message, not our reply.
    assert text_of(await client.call_tool("reuse_id", "{}")) == "real reply"
    # The client serves no requests of the server: it answers "Method not found".
    assert text_of(await client.call_tool("ping_client", "{}")) == "client refused: -32601 MCP error -32601: Method not found"


async def test_listings_follow_every_page():
    client = await started(fixture_stdio("--page-size", "2"))
    tools = await client.list_tools()
    assert [tool["name"] for tool in tools] == ["echo", "slow", "crash", "huge", "junk", "reuse_id", "ping_client",
                                                "fail", "whoami", "barrier", "ask_roots", "cut_off", "numbers"]
    assert [r["uri"] for r in await client.list_resources()] == ["fixture://text", "fixture://blob"]
    assert [p["name"] for p in await client.list_prompts()] == ["greet", "plain"]


async def test_requests_in_flight_keep_their_ids():
    client = await started(fixture_stdio())
    messages = [f"message {i}" for i in range(40)]
    calls = [client.call_tool("echo", json.dumps({"message": m})) for m in messages]
    calls.insert(0, client.call_tool("slow", '{"ms": 300}'))
    results = await asyncio.gather(*calls)
    assert text_of(results[0]) == "slow done"
    assert [text_of(r) for r in results[1:]] == [f"Echo: {m}" for m in messages]


async def test_time_limit_fails_one_request_and_the_session_goes_on(tmp_path):
    # The limit times the handshake too: it starts once the server has loaded (and written its pid file), which on
    # a loaded machine may take longer than the limit.
    command, args = fixture_stdio()
    loaded = tmp_path / "pid"
    client = await McpClient.spawn(command, [*args, "--pid-file", str(loaded)], timeout_secs=5)
    await async_wait_until(loaded.exists, "the MCP server to load", timeout=120)
    await client.initialize()
    with pytest.raises(RuntimeError, match=r"^Request timed out: no reply to request id=2 method=tools/call within 5 s$"):
        await client.call_tool("slow", '{"ms": 20000}')
    assert text_of(await client.call_tool("echo", '{"message": "still here"}')) == "Echo: still here"
    with pytest.raises(ValueError, match="timeout_secs"):
        McpClient.spawn(*fixture_stdio(), timeout_secs=0)


async def test_oversized_line_fails_its_request_only():
    client = await started(fixture_stdio())
    with pytest.raises(RuntimeError, match=r"^Transport error: IO error: Line too large: \d+ bytes \(max 16MB\)$"):
        await client.call_tool("huge", json.dumps({"bytes": 17 * 1024 * 1024}))
    # Just under the limit passes whole.
    result = await client.call_tool("huge", json.dumps({"bytes": 16 * 1024 * 1024 - 200}))
    assert len(text_of(result)) == 16 * 1024 * 1024 - 200
    assert text_of(await client.call_tool("echo", '{"message": "after"}')) == "Echo: after"


async def test_server_exit_fails_waiting_requests_at_once_and_restart_recovers(tmp_path):
    # The time limit is far away: the failure must come from the closed output, not the clock.
    client = await started(fixture_stdio(), timeout_secs=600)
    first_pid = int(text_of(await client.call_tool("whoami", "{}")))
    waiting = await slow_call_under_way(client, tmp_path)
    with pytest.raises(RuntimeError, match="^Transport error: Process error: server closed its output$"):
        await client.call_tool("crash", "{}")
    with pytest.raises(RuntimeError, match="^Transport error: Process error: server closed its output$"):
        await waiting
    with pytest.raises(RuntimeError, match="^Transport error: "):
        await client.call_tool("echo", '{"message": "x"}')

    capabilities = await client.restart()
    assert capabilities["tools"] == {}
    assert client.health_status() == {"idle_duration": None, "initialized": True, "last_error": None,
                                      "last_ping": None, "restart_count": 1, "state": "connected"}
    assert int(text_of(await client.call_tool("whoami", "{}"))) != first_pid
    wait_until(lambda: process_gone(first_pid), "the crashed child to be reaped")


async def slow_call_under_way(client, tmp_path):
    """A minute-long call that the server has begun: it dies inside the call, not before reading it."""
    started_file = tmp_path / "started"
    waiting = asyncio.ensure_future(client.call_tool("slow", json.dumps({"ms": 60000, "started_file": str(started_file)})))
    while not started_file.exists():
        assert not waiting.done(), waiting
        await asyncio.sleep(0.01)
    return waiting


async def test_child_killed_mid_request(tmp_path):
    client = await started(fixture_stdio(), timeout_secs=600)
    pid = int(text_of(await client.call_tool("whoami", "{}")))
    waiting = await slow_call_under_way(client, tmp_path)
    os.kill(pid, signal.SIGKILL)
    with pytest.raises(RuntimeError, match="^Transport error: Process error: server closed its output$"):
        await waiting


async def test_restart_of_a_program_that_cannot_start(tmp_path):
    script = tmp_path / "server.sh"
    command, args = fixture_stdio()
    script.write_text(f"#!/bin/sh\nexec {' '.join([command, *args])}\n")
    script.chmod(0o755)
    client = await started((str(script), []))
    script.unlink()
    with pytest.raises(RuntimeError, match="^Transport error: Process error: ") as failure:
        await client.restart()
    status = client.health_status()
    assert status["state"] == "failed"
    assert status["error"] == status["last_error"] == str(failure.value)
    assert status["restart_count"] == 1


async def test_releasing_the_client_ends_the_child_and_its_process_group(tmp_path):
    pid_file, grandchild_file = tmp_path / "pid", tmp_path / "grandchild"
    before = child_pids()
    client = await started(fixture_stdio("--pid-file", str(pid_file), "--grandchild-pid-file", str(grandchild_file)))
    pid, grandchild = int(pid_file.read_text()), int(grandchild_file.read_text())
    assert pid in child_pids() - before
    group = os.getpgid(pid)
    assert os.getpgid(grandchild) == group != os.getpgid(0)
    del client
    gc.collect()
    wait_until(lambda: process_gone(pid), "the child to end with its client")
    # The child's own children go with its process group, and so does the group's leader.
    wait_until(lambda: process_gone(grandchild) and process_gone(group), "the grandchild to end with the group")


async def test_server_without_tools_lists_nothing():
    client = await started(fixture_stdio("--no-tools"))
    assert await client.list_tools() == []


AGENT_KEY = "sk-agent-secret-1234"
# The LLM vendors' key variables, as their SDKs read them: none reaches a child.
CREDENTIALS = {name: f"{name.lower()}-value" for name in [
    "OPENAI_API_KEY", "OPENROUTER_API_KEY", "NVIDIA_API_KEY", "ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN",
    "GEMINI_API_KEY", "GOOGLE_API_KEY", "MISTRAL_API_KEY", "GROQ_API_KEY", "COHERE_API_KEY", "CO_API_KEY",
    "DEEPSEEK_API_KEY", "XAI_API_KEY", "TOGETHER_API_KEY", "FIREWORKS_API_KEY", "AZURE_OPENAI_API_KEY", "HF_TOKEN",
    "HUGGING_FACE_HUB_TOKEN",
]}


async def by_client(command, args):
    return await started((command, args))


async def by_agent(command, args):
    agent = Agent.from_config(AgentConfig(model="gpt-4", base_url="http://127.0.0.1:9/v1", api_key=AGENT_KEY))
    await agent.add_mcp_server("fixture", command, args)
    return agent


@pytest.mark.parametrize("start, prefix, seen", [
    (by_client, [], {"TRYX_TEST_AGENT_KEY": AGENT_KEY, "TRYX_TEST_PLAIN": "kept"}),
    (by_agent, [], {"TRYX_TEST_PLAIN": "kept"}),
    # A server that needs a key is given it in its own command line.
    (by_agent, ["env", "OPENAI_API_KEY=for-this-server"], {"OPENAI_API_KEY": "for-this-server", "TRYX_TEST_PLAIN": "kept"}),
    (by_client, ["env", "HF_TOKEN=for-this-server"], {"HF_TOKEN": "for-this-server", "TRYX_TEST_AGENT_KEY": AGENT_KEY,
                                                      "TRYX_TEST_PLAIN": "kept"}),
])
async def test_servers_start_without_the_agents_credentials(start, prefix, seen, tmp_path, monkeypatch):
    for name, value in {**CREDENTIALS, "TRYX_TEST_AGENT_KEY": AGENT_KEY, "TRYX_TEST_PLAIN": "kept"}.items():
        monkeypatch.setenv(name, value)
    env_file = tmp_path / "env"
    command, args = fixture_stdio()
    # The server's shell writes its environment, then becomes the server.
    argv = [*prefix, "sh", "-c", 'env > "$0"; exec "$@"', str(env_file), command, *args]
    holder = await start(argv[0], argv[1:])
    environment = dict(line.split("=", 1) for line in env_file.read_text().splitlines() if "=" in line)
    assert {name: value for name, value in environment.items()
            if name in CREDENTIALS or name.startswith("TRYX_TEST_")} == seen
    del holder
