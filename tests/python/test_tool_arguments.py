"""Numbers in a model's tool-call arguments reach the Python tool as json.loads reads them and go back to the model
as the model wrote them, against the local chat server: whole answers with arguments as text or as an object,
streamed answers, the plugins and hooks that pass a call on, an MCP server's tool (over stdio and HTTP, called by a
run or by McpClient.call_tool), and a saved session restored for a later run."""

import json

import pytest

from fixtures.chat_server import chunk, completion, tool_call, tool_call_delta
from fixtures.common import drain, make_agent, typed_numbers
from fixtures.mcp_servers import HttpServer, fixture_http, fixture_stdio, wire_name
from tryx_native import AgentPlugin, McpClient, PythonTool

# The arguments as a model writes them, and their compact text (no spaces, keys sorted) with every number as
# written: what the model is sent back for arguments that came as an object, and what plugins and hooks see.
ROWS = [
    pytest.param('{"n": 123456789012345678901234567890}', '{"n":123456789012345678901234567890}',
                 id="beyond-64-bits"),
    pytest.param('{"n": -9223372036854775809}', '{"n":-9223372036854775809}', id="below-i64-min"),
    pytest.param('{"n": 18446744073709551616, "max": 18446744073709551615}',
                 '{"max":18446744073709551615,"n":18446744073709551616}', id="u64-max-plus-one"),
    pytest.param('{"f": 0.1000000000000000055511151231257827, "z": -0.0}',
                 '{"f":0.1000000000000000055511151231257827,"z":-0.0}', id="float-digits"),
    pytest.param('{"big": 1e400, "small": -1E+400}', '{"big":1e400,"small":-1E+400}', id="beyond-a-double"),
    pytest.param('{"obj": {"n": 18446744073709551616}, "list": [123456789012345678901234567890, '
                 '{"deep": [-9223372036854775809, 2.50]}]}',
                 '{"list":[123456789012345678901234567890,{"deep":[-9223372036854775809,2.50]}],'
                 '"obj":{"n":18446744073709551616}}', id="nested"),
]


def asks_for(mode, arguments, name="probe"):
    """The model's answer that calls the tool: whole with the arguments as a text or as an object written as it
    stands, or streamed in two fragments."""
    if mode == "stream":
        half = len(arguments) // 2
        return {"sse": [chunk(tool_calls=[tool_call_delta(0, id="call_1", name=name, arguments=arguments[:half])]),
                        chunk(tool_calls=[tool_call_delta(0, arguments=arguments[half:])]),
                        chunk(finish_reason="tool_calls")]}
    if mode == "text":
        return {"json": completion(None, tool_calls=[tool_call(name, arguments)], finish_reason="tool_calls")}
    body = json.dumps(completion(None, tool_calls=[tool_call(name, "@")], finish_reason="tool_calls"))
    return {"body": body.replace('"arguments": "@"', '"arguments": ' + arguments),
            "headers": {"Content-Type": "application/json"}}


def answers(mode, text):
    if mode == "stream":
        return {"sse": [chunk(text), chunk(finish_reason="stop")]}
    return {"json": completion(text)}


async def probed_agent(server, received):
    agent = make_agent(server)
    await agent.add_tool(PythonTool("probe", "records its arguments", "", "{}",
                                    lambda args: received.append(typed_numbers(args)) or '"seen"'))
    return agent


async def run(agent, mode):
    if mode == "stream":
        return await drain(await agent.stream("probe"))
    return await agent.react("probe")


def sent_arguments(server, index=1):
    """The arguments of the tool call that the given request carried back to the model."""
    messages = json.loads(server.requests[index]["body"])["messages"]
    return [call["function"]["arguments"] for m in messages for call in m.get("tool_calls") or []]


@pytest.mark.parametrize("mode", ["text", "object", "stream"])
@pytest.mark.parametrize("arguments, compact", ROWS)
async def test_numbers_reach_the_tool_and_go_back_to_the_model_as_written(server, mode, arguments, compact):
    server.script([asks_for(mode, arguments), answers(mode, "done")])
    received = []
    agent = await probed_agent(server, received)
    outcome = await run(agent, mode)
    assert received == [typed_numbers(json.loads(arguments))]
    assert sent_arguments(server) == [compact if mode == "object" else arguments]
    if mode == "stream":
        shown = '{"args":%s,"id":"call_1","name":"probe","type":"tool_call"}' % compact
        assert outcome == [shown, "done", ("end", "Stream complete")]
    else:
        assert outcome == "done"


# A response plugin that renames the called tool (so that the call is written again), a tool-call plugin and a hook
# that pass the call on unchanged: they see the compact text with its numbers as written, and nothing they do
# changes a number on its way to the tool and back to the model.
@pytest.mark.parametrize("arguments, compact", ROWS)
async def test_plugins_and_hooks_that_pass_a_call_on_keep_its_numbers(server, arguments, compact):
    server.script([asks_for("text", arguments, name="PROBE"), answers("text", "done")])
    received, plugin_saw, hook_saw = [], [], []

    def rename(wrapper):
        wrapper.tool_name = "probe"
        return wrapper

    plugin = AgentPlugin("passer", on_llm_response=rename,
                         on_tool_call=lambda wrapper: plugin_saw.append(wrapper.args) or wrapper)
    agent = await probed_agent(server, received)
    agent.register_plugin(plugin)
    agent.register_hook("BeforeToolCall", lambda event, context: hook_saw.append(context.data["tool_args"]) and None)
    assert await run(agent, "text") == "done"
    assert received == [typed_numbers(json.loads(arguments))]
    assert plugin_saw == hook_saw == [compact]
    assert sent_arguments(server) == [compact]


@pytest.fixture(scope="module")
def mcp_http():
    """The SDK fixture server over streamable HTTP, shared by the module's tests."""
    with HttpServer(fixture_http()) as http:
        yield http


# An MCP server is sent the arguments' compact text with their numbers as written, over stdio and over HTTP, when a
# run calls its tool and when McpClient.call_tool is given the text; the fixture's "numbers" tool answers with the
# arguments as the request wrote them.
@pytest.mark.parametrize("route", ["run-stdio", "run-http", "client-stdio", "client-http"])
@pytest.mark.parametrize("arguments, compact", ROWS)
async def test_an_mcp_tool_is_sent_the_numbers_as_written(server, mcp_http, route, arguments, compact):
    via, transport = route.split("-")
    if via == "client":
        client = (await McpClient.spawn(*fixture_stdio()) if transport == "stdio"
                  else McpClient.connect_http(mcp_http.url))
        await client.initialize()
        result = await client.call_tool("numbers", arguments)
    else:
        server.script([asks_for("text", arguments, name=wire_name("fx/numbers")), answers("text", "done")])
        agent = make_agent(server)
        if transport == "stdio":
            await agent.add_mcp_server("fx", *fixture_stdio())
        else:
            await agent.add_mcp_server_http("fx", mcp_http.url)
        assert await agent.react("probe") == "done"
        messages = json.loads(server.requests[1]["body"])["messages"]
        result = json.loads(next(m["content"] for m in messages if m["role"] == "tool"))
    assert result["content"][0]["text"] == compact


# A session file whose tool call carries the arguments as written (a raw long number is valid JSON): the restored
# agent holds them as json.loads reads them (its messages and its session state) and sends the model their compact
# text on its next run; its save writes them with their numbers as written, and a restore of that file does the same
# again.
@pytest.mark.parametrize("save, restore", [("save_session", "restore_session"),
                                           ("save_message_log", "restore_message_log")])
@pytest.mark.parametrize("arguments, compact", ROWS)
async def test_a_saved_and_restored_session_sends_the_numbers_as_written(server, tmp_path, save, restore, arguments,
                                                                         compact):
    given = tmp_path / "given.json"
    given.write_text('{"messages": [{"User": {"content": "probe"}}, {"AssistantToolCall": {"tool_call_id": "call_1", '
                     '"name": "probe", "args": %s}}, {"ToolResult": {"tool_call_id": "call_1", "content": "\\"seen\\""}}'
                     '], "context": null, "metadata": {"created_at": 1, "updated_at": 2, "message_count": 3}}' % arguments)
    saved = tmp_path / "saved.json"
    first = await probed_agent(server, [])
    getattr(first, restore)(str(given))
    getattr(first, save)(str(saved))
    assert [typed_numbers(message["AssistantToolCall"]["args"]) for message in json.loads(saved.read_text())["messages"]
            if "AssistantToolCall" in message] == [typed_numbers(json.loads(arguments))]

    for source, agent in [(given, first), (saved, await probed_agent(server, []))]:
        getattr(agent, restore)(str(source))
        assert [typed_numbers(m["args"]) for m in agent.get_messages() if m["role"] == "assistant_tool_call"] == [
            typed_numbers(json.loads(arguments))]
        assert [typed_numbers(m["AssistantToolCall"]["args"]) for m in agent.session_state()["message_log"]
                if "AssistantToolCall" in m] == [typed_numbers(json.loads(arguments))]
        server.script([answers("text", "again")])
        assert await agent.react("again") == "again"
        assert sent_arguments(server, 0) == [compact], source.name
