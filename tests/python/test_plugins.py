"""Python plugins against the local chat server: the four call wrappers, plugins changing each value of a run,
declining, returning a wrapper unchanged, failing, and the standalone plugin registry."""

import asyncio
import json

import pytest

from fixtures.chat_server import chunk, completion, tool_call, tool_call_delta
from fixtures.common import make_agent
from tryx_native import (Agent, AgentConfig, AgentPlugin, LlmRequestWrapper, LlmResponseWrapper, PluginRegistry,
                         PythonTool, ToolCallWrapper, ToolResultWrapper)

WRAPPERS = [LlmRequestWrapper, LlmResponseWrapper, ToolCallWrapper, ToolResultWrapper]


def asks_for(*calls):
    return {"json": completion(None, tool_calls=list(calls), finish_reason="tool_calls",
                               usage={"prompt_tokens": 3, "completion_tokens": 4, "total_tokens": 7})}


ONE_CALL = [asks_for(tool_call("echo", '{"x": 1}')), {"json": completion("done")}]


def with_plugins(server, *plugins):
    agent = make_agent(server)
    for plugin in plugins:
        agent.register_plugin(plugin)
    return agent


async def with_echo(agent, calls):
    def echo(args):
        calls.append(args)
        return json.dumps(args)

    await agent.add_tool(PythonTool("echo", "echoes its arguments", "", "{}", echo))
    return agent


def body(server, index):
    return json.loads(server.requests[index]["body"])


def tool_messages(server, index=1):
    return [m["content"] for m in body(server, index)["messages"] if m["role"] == "tool"]


# ---- the wrappers ---------------------------------------------------------------------------------------------


@pytest.mark.parametrize("cls", WRAPPERS)
def test_wrappers_are_made_only_by_the_plugin_adapter(cls):
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        type("Derived", (cls,), {})


@pytest.fixture(scope="module")
def seen_wrappers(module_server):
    """The wrapper of each operation as a plugin saw it during one run with one tool call (kept by the plugin)."""
    seen = {}

    def keep(kind):
        return lambda wrapper: seen.setdefault(kind, wrapper) and None

    async def run():
        module_server.script(ONE_CALL)
        plugin = AgentPlugin("keeper", keep("request"), keep("response"), keep("call"), keep("result"))
        agent = await with_echo(with_plugins(module_server, plugin), [])
        assert await agent.react("go") == "done"

    asyncio.run(run())
    return seen


def fields(wrapper, names):
    return {name: getattr(wrapper, name) for name in names}


def test_wrappers_show_the_values_of_the_call(seen_wrappers):
    assert fields(seen_wrappers["request"], ["model", "input", "temperature", "max_tokens", "top_p", "top_k"]) == {
        "model": "gpt-4", "input": "go", "temperature": 0.699999988079071, "max_tokens": None, "top_p": None,
        "top_k": None}
    assert fields(seen_wrappers["response"], ["response_type", "content", "tool_name", "tool_args", "tool_id"]) == {
        "response_type": "ToolCall", "content": None, "tool_name": "echo", "tool_args": '{"x": 1}',
        "tool_id": "call_1"}
    assert fields(seen_wrappers["call"], ["name", "args", "id"]) == {"name": "echo", "args": '{"x":1}', "id": None}
    assert fields(seen_wrappers["result"], ["result", "error", "success"]) == {
        "result": '{"x": 1}', "error": None, "success": True}


# A setter keeps each field at its type: a refused value leaves the old one.
SETTERS = [
    ("request", "temperature", 0.1, 0.10000000149011612),
    ("request", "temperature", 1, 1.0),
    ("request", "top_p", None, None),
    ("request", "max_tokens", 4294967295, 4294967295),
    ("request", "max_tokens", -1, OverflowError),
    ("request", "top_k", 4294967296, OverflowError),
    ("request", "max_tokens", "5", TypeError),
    ("request", "temperature", "hot", TypeError),
    ("request", "model", None, TypeError),
    ("request", "input", None, TypeError),
    ("call", "id", None, None),
    ("call", "name", None, TypeError),
    ("call", "args", {"x": 1}, TypeError),
    ("result", "success", 1, TypeError),
    ("result", "success", False, False),
    ("result", "error", None, None),
    ("result", "result", None, TypeError),
    ("response", "content", None, None),
    ("response", "tool_args", None, None),
    ("response", "response_type", None, TypeError),
]


@pytest.mark.parametrize("kind, name, value, expected", SETTERS,
                         ids=[f"{kind}.{name}={value!r}" for kind, name, value, _ in SETTERS])
def test_wrapper_setters_keep_each_field_at_its_type(seen_wrappers, kind, name, value, expected):
    wrapper = seen_wrappers[kind]
    before = getattr(wrapper, name)
    if isinstance(expected, type) and issubclass(expected, Exception):
        # A wrong type names the property; an integer out of range says so.
        text = name if expected is TypeError else "out of range integral type conversion attempted"
        with pytest.raises(expected, match=text):
            setattr(wrapper, name, value)
        assert getattr(wrapper, name) == before
    else:
        setattr(wrapper, name, value)
        assert getattr(wrapper, name) == expected
        setattr(wrapper, name, before)
    with pytest.raises((AttributeError, TypeError)):
        delattr(wrapper, name)


# ---- plugins changing each value ------------------------------------------------------------------------------


def returning(change):
    """A plugin callable that applies `change` to the wrapper and returns it."""
    def callable_(wrapper):
        change(wrapper)
        return wrapper

    return callable_


def set_fields(**values):
    return returning(lambda wrapper: [setattr(wrapper, name, value) for name, value in values.items()])


async def test_request_plugin_changes_what_is_sent(server):
    server.script([{"json": completion("ok")}])
    plugin = AgentPlugin("tuner", on_llm_request=set_fields(model="small", temperature=0.25, max_tokens=5))
    assert await with_plugins(server, plugin).react("go") == "ok"
    sent = body(server, 0)
    assert (sent["model"], sent["temperature"], sent["max_tokens"]) == ("small", 0.25, 5)


@pytest.mark.parametrize("change, calls, answer", [
    (set_fields(response_type="Text", content="patched"), [], "patched"),
    # Any type but exactly "ToolCall" is a text answer.
    (set_fields(response_type="toolcall", content="lower case"), [], "lower case"),
    (set_fields(tool_args='{"x": 2}'), [{"x": 2}], "done"),
    (set_fields(tool_args="not json"), [{}], "done"),
    (set_fields(tool_id=None, tool_name="echo"), [{"x": 1}], "done"),
], ids=["to-text", "other-type", "new-arguments", "unreadable-arguments", "new-id"])
async def test_response_plugin_rewrites_the_first_choice(server, change, calls, answer):
    server.script(ONE_CALL)
    seen = []
    agent = await with_echo(with_plugins(server, AgentPlugin("editor", on_llm_response=change)), seen)
    assert await agent.react("go") == answer
    assert seen == calls


async def test_response_plugin_turning_text_into_a_tool_call(server):
    server.script([{"json": completion("plain")}, {"json": completion("after the tool")}])
    seen = []

    def to_tool(wrapper):
        if wrapper.content == "plain":
            wrapper.response_type, wrapper.tool_name, wrapper.tool_args = "ToolCall", "echo", '{"y":3}'
        return wrapper

    agent = await with_echo(with_plugins(server, AgentPlugin("caller", on_llm_response=to_tool)), seen)
    assert await agent.react("go") == "after the tool"
    assert seen == [{"y": 3}]
    call = [m for m in body(server, 1)["messages"] if m.get("tool_calls")][0]["tool_calls"][0]
    assert call["id"].startswith("call_") and len(call["id"]) == len("call_") + 36


@pytest.mark.parametrize("change, calls", [
    (set_fields(args='{"x": 2}'), [{"x": 2}]),
    (set_fields(args="not json"), ["not json"]),
], ids=["new-arguments", "text-arguments"])
async def test_tool_call_plugin_changes_the_arguments(server, change, calls):
    server.script(ONE_CALL)
    seen = []
    agent = await with_echo(with_plugins(server, AgentPlugin("args", on_tool_call=change)), seen)
    assert await agent.react("go") == "done"
    assert seen == calls


@pytest.mark.parametrize("change, content", [
    (set_fields(result="patched"), '"patched"'),
    (set_fields(result='{"y": 2}'), '"{\\"y\\": 2}"'),  # a changed result is text, not parsed
    (set_fields(success=False, error="nope"), "Error: Tool error: nope"),
    (set_fields(success=False), "Error: Tool error: Plugin error"),
], ids=["text", "json-text", "failure", "failure-without-error"])
async def test_tool_result_plugin_changes_what_the_model_sees(server, change, content):
    server.script(ONE_CALL)
    agent = await with_echo(with_plugins(server, AgentPlugin("results", on_tool_result=change)), [])
    assert await agent.react("go") == "done"
    assert tool_messages(server) == [content]


# ---- a wrapper returned unchanged changes nothing -------------------------------------------------------------


def unchanged(wrapper):
    return wrapper


async def test_wrappers_returned_unchanged_change_nothing(server):
    both = [tool_call("echo", '{"x": 1}', id="call_a"), tool_call("echo", '{"y": [1.5, null]}', id="call_b")]
    server.script([asks_for(*both), {"json": completion("done")}])
    plain = []
    await (await with_echo(with_plugins(server), plain)).react("go")
    expected = [body(server, i) for i in range(2)]

    server.script([asks_for(*both), {"json": completion("done")}])
    seen = []
    plugin = AgentPlugin("identity", unchanged, unchanged, unchanged, unchanged)
    agent = await with_echo(with_plugins(server, plugin), seen)
    assert await agent.react("go") == "done"
    # Every tool call ran, under its own id, and each result kept its text as the tool wrote it.
    assert seen == plain == [{"x": 1}, {"y": [1.5, None]}]
    assert [body(server, i) for i in range(2)] == expected
    assert tool_messages(server) == ['{"x": 1}', '{"y": [1.5, null]}']


async def test_a_response_returned_unchanged_reaches_the_next_plugin_whole(server):
    both = [tool_call("echo", "{}", id="call_a"), tool_call("echo", "{}", id="call_b")]
    server.script([asks_for(*both), {"json": completion("done")}])
    ids = []

    def second(wrapper):
        ids.append(wrapper.tool_id)
        return wrapper

    agent = with_plugins(server, AgentPlugin("first", on_llm_response=unchanged),
                       AgentPlugin("second", on_llm_response=second))
    await with_echo(agent, [])
    assert await agent.react("go") == "done"
    assert ids == ["call_a", None]
    assert [m["tool_call_id"] for m in body(server, 1)["messages"] if m["role"] == "tool"] == ["call_a", "call_b"]


# ---- declining, failing, and the chain ------------------------------------------------------------------------


async def failing_coroutine(wrapper):
    raise RuntimeError("late")


def raising(wrapper):
    raise ValueError("broken plugin")


@pytest.mark.parametrize("answer", [
    lambda w: None,
    lambda w: setattr(w, "args", '{"x": 9}'),  # changed, but not returned
    lambda w: "not a wrapper",
    raising,
    failing_coroutine,
    42,  # not callable
], ids=["none", "changed-not-returned", "other-object", "raises", "coroutine-raises", "not-callable"])
async def test_a_declining_plugin_ends_the_chain_and_changes_nothing(server, answer):
    server.script(ONE_CALL)
    later = []
    seen = []
    agent = with_plugins(server, AgentPlugin("decliner", on_tool_call=answer),
                       AgentPlugin("later", on_tool_call=lambda w: later.append(w.args) or w))
    await with_echo(agent, seen)
    assert await agent.react("go") == "done"
    assert seen == [{"x": 1}] and later == []


async def test_plugins_run_in_order_and_without_an_operation_pass_the_value_on(server):
    server.script([{"json": completion("ok")}])
    order = []

    async def first(wrapper):
        await asyncio.sleep(0)
        order.append(("first", wrapper.temperature))
        wrapper.temperature = 0.5
        return wrapper

    def second(wrapper):
        order.append(("second", wrapper.temperature))
        wrapper.max_tokens = 7
        return wrapper

    tools_only = AgentPlugin("tools-only", on_tool_call=unchanged)
    agent = with_plugins(server, AgentPlugin("first", on_llm_request=first), tools_only,
                       AgentPlugin("second", on_llm_request=second))
    agent.register_plugin(AgentPlugin("second-again", on_llm_request=second))
    assert await agent.react("go") == "ok"
    assert order == [("first", 0.699999988079071), ("second", 0.5), ("second", 0.5)]
    assert (body(server, 0)["temperature"], body(server, 0)["max_tokens"]) == (0.5, 7)


async def test_stream_runs_pass_their_calls_and_results_through_plugins(server):
    server.script([
        {"sse": [chunk(tool_calls=[tool_call_delta(0, id="call_7", name="echo", arguments='{"x":1}')]),
                 chunk(finish_reason="tool_calls")]},
        {"sse": [chunk("fine"), chunk(finish_reason="stop")]},
    ])
    seen = []
    plugin = AgentPlugin("streamer", on_llm_request=set_fields(max_tokens=9), on_tool_call=set_fields(args='{"x":2}'),
                         on_tool_result=set_fields(result="patched"))
    agent = await with_echo(with_plugins(server, plugin), seen)
    iterator = await agent.stream("go")
    chunks = [item async for item in iterator]
    # The tool_call chunk shows the arguments that ran, as the plugin left them.
    assert chunks == ['{"args":{"x":2},"id":"call_7","name":"echo","type":"tool_call"}', "fine"]
    assert seen == [{"x": 2}]
    assert body(server, 0)["max_tokens"] == 9
    assert tool_messages(server) == ['"patched"']


# ---- registration ---------------------------------------------------------------------------------------------


def test_plugin_registry_lists_names_in_registration_order():
    registry = PluginRegistry()
    first, second = AgentPlugin("first"), AgentPlugin("second", on_tool_call=print)
    for plugin in [first, second, first]:
        assert registry.register(plugin) is None
    assert registry.list_plugins() == ["first", "second", "first"]
    assert PluginRegistry().list_plugins() == []
    assert first.get_name() == "first"


@pytest.mark.parametrize("call", [
    lambda: AgentPlugin(5),
    lambda: AgentPlugin(),
    lambda: PluginRegistry().register("plugin"),
    lambda: Agent.from_config(AgentConfig()).register_plugin(object()),
], ids=["name-not-str", "no-name", "registry-non-plugin", "agent-non-plugin"])
def test_plugin_arguments_of_the_wrong_type_are_refused(call):
    with pytest.raises(TypeError):
        call()
