"""The steps of a run, whole and streamed alike, against the local chat server: a tool call whose arguments are
not a JSON object never runs the tool and the model is told why, and a run that reaches its step limit without an
answer fails saying so."""

import json

import pytest

from fixtures.chat_server import chunk, completion, tool_call, tool_call_delta
from fixtures.common import drain
from tryx_native import Agent, AgentConfig, PythonTool


def asks_for(mode, arguments, id="call_1", finish_reason="tool_calls"):
    """The model's answer that calls the tool "weather"; streamed, the arguments come in two fragments."""
    if mode == "stream":
        half = len(arguments) // 2
        return {"sse": [chunk(tool_calls=[tool_call_delta(0, id=id, name="weather", arguments=arguments[:half])]),
                        chunk(tool_calls=[tool_call_delta(0, arguments=arguments[half:])]),
                        chunk(finish_reason=finish_reason)]}
    return {"json": completion(None, tool_calls=[tool_call("weather", arguments, id=id)], finish_reason=finish_reason)}


def answers(mode, text):
    if mode == "stream":
        return {"sse": [chunk(text), chunk(finish_reason="stop")]}
    return {"json": completion(text)}


async def run(agent, mode, task="weather?"):
    """A whole run's answer or ("error", text); a streamed run's chunks, errors as ("error", text), its end left off."""
    if mode == "stream":
        chunks = await drain(await agent.stream(task))
        assert chunks[-1] == ("end", "Stream complete")
        return chunks[:-1]
    try:
        return await getattr(agent, mode)(task)
    except RuntimeError as error:
        return ("error", str(error))


async def weather_agent(server, calls, max_steps=10):
    config = AgentConfig(base_url=server.base_url, api_key="k")
    config.max_steps = max_steps
    agent = Agent.from_config(config)
    await agent.add_tool(PythonTool("weather", "the weather of a city", "", "{}",
                                    lambda args: calls.append(args) or '"sunny"'))
    return agent


def told(reason):
    return (f"Error: the arguments of this call are {reason}, so the tool 'weather' did not run. "
            "Call it again with its arguments as one JSON object.")


# The first answer is cut off by the token limit in the middle of its arguments, is plainly not JSON, or is JSON that
# is not an object (which a callback indexing its dict would fail on): the tool does not run, the model is told why
# (the reader's message, or what the value is) and calls again within the run's steps.
@pytest.mark.parametrize("mode", ["react", "stream"])
@pytest.mark.parametrize("arguments, reason", [
    ('{"city": "Os', "not valid JSON (syntax error while parsing value - invalid string: missing closing quote at "
                     "line 1 column 12)"),
    ("{city: Oslo}", "not valid JSON (syntax error while parsing object key - invalid literal; expected string "
                     "literal at line 1 column 2)"),
    ('{"city": "Oslo"} {"city": "Bergen"}', "not valid JSON (syntax error while parsing value - unexpected '{'; "
                                            "expected end of input at line 1 column 18)"),
    ("42", "a JSON number, not an object"),
    ('["Oslo"]', "a JSON array, not an object"),
    ('"Oslo"', "a JSON string, not an object"),
    ('{"n": %s}' % ("7" * 4301), "JSON holding an integer of 4301 digits, beyond Python's limit of 4300 digits"),
], ids=["cut-off", "unquoted-key", "two-values", "number", "array", "string", "integer-too-long-for-python"])
async def test_arguments_that_are_not_a_json_object_never_run_the_tool(server, mode, arguments, reason):
    server.script([asks_for(mode, arguments, finish_reason="length"), asks_for(mode, '{"city": "Oslo"}', id="call_2"),
                   answers(mode, "sunny")])
    calls = []
    agent = await weather_agent(server, calls)
    outcome = await run(agent, mode)
    assert calls == [{"city": "Oslo"}]
    if mode == "stream":
        # A reader is shown only the call that runs.
        assert outcome == ['{"args":{"city":"Oslo"},"id":"call_2","name":"weather","type":"tool_call"}', "sunny"]
    else:
        assert outcome == "sunny"
    # The failed call and its result stay paired in the conversation, with arguments every service reads back.
    messages = json.loads(server.requests[1]["body"])["messages"]
    assert messages[-2]["tool_calls"] == [
        {"id": "call_1", "type": "function", "function": {"name": "weather", "arguments": "{}"}}]
    assert messages[-1] == {"role": "tool", "tool_call_id": "call_1", "content": told(reason)}
    assert len(server.requests) == 3


# The longest integer Python builds from its text (4300 digits) reaches the tool; one digit more is refused above.
@pytest.mark.parametrize("mode", ["react", "stream"])
async def test_an_integer_of_as_many_digits_as_python_reads_reaches_the_tool(server, mode):
    number = "7" * 4300
    server.script([asks_for(mode, '{"n": %s}' % number), answers(mode, "sunny")])
    calls = []
    agent = await weather_agent(server, calls)
    outcome = await run(agent, mode)
    assert outcome[-1] == "sunny" if mode == "stream" else outcome == "sunny"
    assert calls == [{"n": int(number)}]


# Models call a tool without parameters with empty arguments or null: the callback gets an empty dict.
@pytest.mark.parametrize("mode", ["react", "stream"])
@pytest.mark.parametrize("arguments", ["", "null"], ids=["empty", "null"])
async def test_empty_and_null_arguments_are_no_arguments(server, mode, arguments):
    server.script([asks_for(mode, arguments), answers(mode, "sunny")])
    calls = []
    agent = await weather_agent(server, calls)
    outcome = await run(agent, mode)
    shown = '{"args":{},"id":"call_1","name":"weather","type":"tool_call"}'
    assert outcome == ([shown, "sunny"] if mode == "stream" else "sunny")
    assert calls == [{}]


STEP_LIMIT = "Step limit reached: the model gave no answer within max_steps = 2"
TOOL_CHUNK = '{"args":{"city":"Oslo"},"id":"call_1","name":"weather","type":"tool_call"}'


# A model that only ever calls tools: the run ends at its step limit as an error that names the limit, which OnError
# sees, where it used to end as an empty answer or a complete stream.
@pytest.mark.parametrize("mode, expected", [
    ("react", ("error", "Session error: ReAct run error: " + STEP_LIMIT)),
    ("run_simple", ("error", "Session error: ReAct run error: " + STEP_LIMIT)),
    ("stream", [TOOL_CHUNK, TOOL_CHUNK, ("error", "Session error: " + STEP_LIMIT)]),
])
async def test_a_run_that_reaches_its_step_limit_fails_naming_it(server, mode, expected):
    server.script([asks_for("stream" if mode == "stream" else "react", '{"city": "Oslo"}')], repeat=True)
    calls, errors = [], []
    agent = await weather_agent(server, calls, max_steps=2)
    agent.register_hook("OnError", lambda event, context: errors.append(context.data) and None)
    assert await run(agent, mode) == expected
    assert calls == [{"city": "Oslo"}] * 2
    assert len(server.requests) == 2
    assert errors == [{"error": STEP_LIMIT}]
