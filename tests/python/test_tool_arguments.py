"""Numbers in a model's tool-call arguments reach the Python tool as json.loads reads them and go back to the model
as the model wrote them, against the local chat server: whole answers with arguments as text or as an object,
streamed answers, and the plugins and hooks that pass a call on."""

import json

import pytest

from fixtures.chat_server import chunk, completion, tool_call, tool_call_delta
from fixtures.common import drain, make_agent, typed_numbers
from tryx_native import AgentPlugin, PythonTool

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
