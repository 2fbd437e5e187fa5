"""Python hooks: the event, decision and context classes, what a hook's answer decides, the hooks at every point of
whole and streamed runs against the local chat server, and the standalone hook registry."""

import asyncio
import json
import os
import subprocess
import sys

import pytest

from fixtures.chat_server import chunk, completion, tool_call, tool_call_delta
from fixtures.common import drain, make_agent
from tryx_native import HookContext, HookDecision, HookEvent, HookRegistry, PythonTool

EVENTS = ["BeforeToolCall", "AfterToolCall", "BeforeLlmCall", "AfterLlmCall", "OnMessage", "OnComplete", "OnError"]
RUN_FAILED = "Session error: ReAct run error: Hook abort: "


def watcher(server, name="watcher"):
    """The agents here are named "watcher": the hook contexts carry the name."""
    return make_agent(server, name=name)


def echo_tool(calls=None):
    def echo(args):
        if calls is not None:
            calls.append(args)
        return json.dumps(args)

    return PythonTool("echo", "echoes its arguments", "", "{}", echo)


# ---- the value classes ----------------------------------------------------------------------------------------


def test_hook_event_compares_and_hashes_by_text_but_never_equals_a_str():
    event = HookEvent("OnError")
    assert (event.value, str(event)) == ("OnError", "OnError")
    assert event == HookEvent("OnError") and not event != HookEvent("OnError")
    assert event != HookEvent("OnComplete")
    assert hash(event) == hash(HookEvent("OnError"))
    assert event != "OnError" and "OnError" != event
    assert {event: 1}[HookEvent("OnError")] == 1
    with pytest.raises(TypeError):
        event < HookEvent("Z")  # noqa: B015
    with pytest.raises(AttributeError):
        event.value = "OnMessage"
    assert HookEvent("anything at all").value == "anything at all"  # not looked up until registered


def test_hook_event_hash_is_the_same_in_every_process():
    code = "import tryx_native as t; print(hash(t.HookEvent('OnError')), hash(t.HookEvent('')))"
    env = dict(os.environ, PYTHONHASHSEED="123")
    child = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    assert child.stdout.split() == [str(hash(HookEvent("OnError"))), str(hash(HookEvent("")))]


@pytest.mark.parametrize("value, msg, shown", [
    ("Error", "x", "Error(x)"),
    ("Abort", None, "Abort"),
    ("Continue", "", "Continue()"),
    ("anything", None, "anything"),
])
def test_hook_decision_shows_its_fields_only_through_str(value, msg, shown):
    decision = HookDecision(value, msg)
    assert str(decision) == shown
    assert not hasattr(decision, "value") and not hasattr(decision, "msg")


def test_hook_decision_needs_both_arguments():
    with pytest.raises(TypeError):
        HookDecision("Abort")
    with pytest.raises(TypeError, match="msg"):
        HookDecision("Error", 5)


def test_hook_context_data_is_copied_in_and_out():
    context = HookContext("agent-1")
    assert (context.agent_id, context.data, context.get("k")) == ("agent-1", {}, None)
    context.set("k", "v")
    data = context.data
    data["k"] = "changed"
    assert context.get("k") == "v"
    context.data = {"a": "1", "b": "2"}
    assert context.data == {"a": "1", "b": "2"} and context.get("k") is None
    context.agent_id = "agent-2"
    assert context.agent_id == "agent-2"
    with pytest.raises(TypeError):
        context.data = {"a": 1}
    with pytest.raises(TypeError):
        context.data = [("a", "1")]
    with pytest.raises(TypeError):
        context.set("k", 1)
    assert context.data == {"a": "1", "b": "2"}


@pytest.mark.parametrize("cls", [HookEvent, HookDecision, HookContext])
def test_value_classes_cannot_be_subclassed(cls):
    with pytest.raises(TypeError):
        type("Derived", (cls,), {})


# ---- what a hook's answer decides -----------------------------------------------------------------------------


class Text(str):
    pass


async def coroutine_abort(event, context):
    await asyncio.sleep(0)
    return "Abort"


async def coroutine_raises(event, context):
    raise RuntimeError("late")


def raises(event, context):
    raise ValueError("boom")


# What a BeforeLlmCall hook's answer makes of a run: None where the run goes on, else the text that stops it.
DECISIONS = [
    ("none", lambda e, c: None, None),
    ("continue", lambda e, c: "Continue", None),
    ("abort", lambda e, c: "Abort", "before_llm_call aborted"),
    ("lower-case-abort", lambda e, c: "abort", None),
    ("bare-error", lambda e, c: "Error", None),
    ("empty-text", lambda e, c: "", None),
    ("error-text", lambda e, c: "Error(bad input)", "bad input"),
    ("nested-error", lambda e, c: "Error(Error(x))", "x"),
    ("trailing-parentheses", lambda e, c: "Error(f(x))", "f(x"),
    ("empty-error", lambda e, c: "Error()", ""),
    ("str-subclass", lambda e, c: Text("Abort"), "before_llm_call aborted"),
    ("decision-abort", lambda e, c: HookDecision("Abort", None), "before_llm_call aborted"),
    ("decision-error", lambda e, c: HookDecision("Error", "m"), "m"),
    ("decision-error-without-msg", lambda e, c: HookDecision("Error", None), ""),
    ("decision-lower-case", lambda e, c: HookDecision("abort", None), None),
    ("decision-continue", lambda e, c: HookDecision("Continue", "x"), None),
    ("bool", lambda e, c: True, None),
    ("dict", lambda e, c: {"Abort": "Abort"}, None),
    ("event-object", lambda e, c: HookEvent("Abort"), None),
    ("coroutine", coroutine_abort, "before_llm_call aborted"),
    # A hook that fails stops what it guards, with the exception's text.
    ("raises", raises, "ValueError: boom"),
    ("coroutine-raises", coroutine_raises, "RuntimeError: late"),
    ("not-callable", 42, "TypeError: 'int' object is not callable"),
    ("wrong-arity", lambda e: "Continue", "TypeError: <lambda>() takes 1 positional argument but 2 were given"),
]


@pytest.mark.parametrize("hook, stop", [case[1:] for case in DECISIONS], ids=[case[0] for case in DECISIONS])
async def test_hook_answer_decides_whether_the_run_goes_on(server, hook, stop):
    server.script([{"json": completion("ok")}], repeat=True)
    agent = watcher(server)
    agent.register_hook("BeforeLlmCall", hook)
    if stop is None:
        assert await agent.react("go") == "ok"
        assert len(server.requests) == 1
    else:
        with pytest.raises(RuntimeError) as failure:
            await agent.react("go")
        assert str(failure.value) == RUN_FAILED + stop
        assert server.requests == []


async def test_abort_is_remembered_while_later_hooks_run_and_error_stops_at_once(server):
    server.script([{"json": completion("ok")}], repeat=True)
    agent = watcher(server)
    called = []
    agent.register_hook("BeforeLlmCall", lambda e, c: called.append("a") or "Abort")
    agent.register_hook("BeforeLlmCall", lambda e, c: called.append("b") or "Error(m)")
    agent.register_hook("BeforeLlmCall", lambda e, c: called.append("c"))
    with pytest.raises(RuntimeError, match=r"Hook abort: m$"):
        await agent.react("go")
    assert called == ["a", "b"]


# ---- registration ---------------------------------------------------------------------------------------------


class Named:
    def __init__(self, value):
        self.value = value


class BrokenValue:
    @property
    def value(self):
        raise KeyError("no value")


@pytest.mark.parametrize("event", [
    "OnComplete", HookEvent("OnComplete"), Named("OnComplete"), Text("OnComplete"),
], ids=["str", "hook-event", "value-attribute", "str-subclass"])
def test_register_hook_takes_a_name_in_several_forms(server, event):
    agent = watcher(server)
    fired = []
    agent.register_hook(event, lambda e, c: fired.append(e.value))
    agent.register_hook("OnMessage", lambda e, c: fired.append(e.value))
    agent.add_message({"role": "user", "content": "hi"})
    assert fired == ["OnMessage"]


@pytest.mark.parametrize("event, error, text", [
    (42, ValueError, "event must be a HookEvent or string"),
    (Named(7), ValueError, "event must be a HookEvent or string"),
    (BrokenValue(), ValueError, "event must be a HookEvent or string"),
    # A misspelt or differently cased name would otherwise be a guard that never fires.
    ("OnEror", ValueError, "event must be a HookEvent or string naming one of: BeforeToolCall, AfterToolCall, "
                           "BeforeLlmCall, AfterLlmCall, OnMessage, OnComplete, OnError (got 'OnEror')"),
    ("on_error", ValueError, "(got 'on_error')"),
    ("", ValueError, "(got '')"),
    (HookEvent("onerror"), ValueError, "(got 'onerror')"),
], ids=["int", "non-str-value", "raising-value", "misspelt", "display-name", "empty", "lower-case-event"])
async def test_register_hook_refuses_what_names_no_event(server, event, error, text):
    server.script([{"json": completion("ok")}], repeat=True)
    agent = watcher(server)
    with pytest.raises(error) as refused:
        agent.register_hook(event, lambda e, c: "Abort")
    assert text in str(refused.value)
    # Nothing was registered: no event is aborted.
    agent.add_message({"role": "user", "content": "hi"})
    assert await agent.react("go") == "ok"


def test_standalone_registry_takes_only_hook_events_of_the_table():
    registry = HookRegistry()
    assert registry.register(HookEvent("OnError"), print) is None
    registry.register(HookEvent("OnError"), 42)  # nobody checks that a callback is callable
    with pytest.raises(TypeError, match="event"):
        registry.register("OnError", print)
    with pytest.raises(ValueError, match="got 'on_error'"):
        registry.register(HookEvent("on_error"), print)


# ---- hooks at every point of real runs ------------------------------------------------------------------------


def record_every_event(agent, seen):
    """A recorder for each event, every other one a coroutine function; each also tries to change its context."""
    def sync_recorder(event, context):
        seen.append((event.value, context.agent_id, context.data))
        context.set("tampered", "yes")

    async def async_recorder(event, context):
        await asyncio.sleep(0)
        seen.append((event.value, context.agent_id, context.data))

    for index, name in enumerate(EVENTS):
        agent.register_hook(name, sync_recorder if index % 2 == 0 else async_recorder)


async def test_react_fires_every_point_with_its_data(server):
    server.script([{"json": completion(None, tool_calls=[tool_call("echo", '{"x":1}')], finish_reason="tool_calls")},
                   {"json": completion("Final Answer: done")}])
    agent = watcher(server)
    seen = []
    record_every_event(agent, seen)
    await agent.add_tool(echo_tool())
    assert await agent.react("go") == "done"
    # A context change made by one hook reaches no later hook.
    assert seen == [
        ("BeforeLlmCall", "watcher", {"model": "gpt-4"}),
        ("AfterLlmCall", "watcher", {"response_type": "react"}),
        ("BeforeToolCall", "watcher", {"tool_name": "echo", "tool_args": '{"x":1}'}),
        ("AfterToolCall", "watcher", {"tool_name": "echo", "tool_result": '{"x": 1}'}),
        ("BeforeLlmCall", "watcher", {"model": "gpt-4"}),
        ("AfterLlmCall", "watcher", {"response_type": "react"}),
        ("OnMessage", "watcher", {"thought": "done"}),
        ("OnComplete", "watcher", {"answer": "done"}),
        ("OnMessage", "watcher", {}),
        ("OnComplete", "watcher", {"total_tokens": "0"}),
    ]


async def test_stream_fires_every_point_with_its_data(server):
    server.script([
        {"sse": [chunk(tool_calls=[tool_call_delta(0, id="call_7", name="echo", arguments='{"x":1}')]),
                 chunk(finish_reason="tool_calls")]},
        {"sse": [chunk("Hel"), chunk("lo"), chunk(finish_reason="stop")]},
    ])
    agent = watcher(server)
    seen = []
    record_every_event(agent, seen)
    await agent.add_tool(echo_tool())
    chunks = (await drain(await agent.stream("go")))[:-1]  # the chunks without the end
    assert chunks == ['{"args":{"x":1},"id":"call_7","name":"echo","type":"tool_call"}', "Hel", "lo"]
    assert seen == [
        ("BeforeLlmCall", "watcher", {"model": "gpt-4"}),
        ("BeforeToolCall", "watcher", {"tool_name": "echo", "tool_args": '{"x":1}'}),
        ("AfterToolCall", "watcher", {"tool_name": "echo", "tool_result": '{"x": 1}'}),
        ("AfterLlmCall", "watcher",
         {"response_type": "stream", "response_text": "", "had_tool_calls": "true"}),
        ("BeforeLlmCall", "watcher", {"model": "gpt-4"}),
        ("AfterLlmCall", "watcher",
         {"response_type": "stream", "response_text": "Hello", "had_tool_calls": "false"}),
        ("OnMessage", "watcher", {"thought": "Hello"}),
        ("OnComplete", "watcher", {"answer": "Hello"}),
    ]


TOOL_CALL_REPLIES = {
    "react": [{"json": completion(None, tool_calls=[tool_call("echo", '{"x":1}')], finish_reason="tool_calls")},
              {"json": completion("after")}],
    "stream": [{"sse": [chunk(tool_calls=[tool_call_delta(0, id="call_7", name="echo", arguments='{"x":1}')]),
                        chunk(finish_reason="tool_calls")]},
               {"sse": [chunk("after"), chunk(finish_reason="stop")]}],
}


async def outcome_of(agent, mode):
    """The answer of a react run, or the chunks of a stream, with a failure's text in place of its chunk."""
    if mode == "react":
        try:
            return await agent.react("go")
        except RuntimeError as error:
            return ("error", str(error))
    return (await drain(await agent.stream("go")))[:-1]  # the chunks without the end


# A BeforeToolCall hook that aborts stops the run before the tool runs; OnError sees why and may turn the failure
# into an answer.
@pytest.mark.parametrize("mode, on_error, expected", [
    ("react", None, ("error", RUN_FAILED + "before_tool_call aborted")),
    ("react", "Abort", "LLM call aborted by hook"),
    ("react", "Error(noted)", ("error", RUN_FAILED + "before_tool_call aborted")),
    ("stream", None, ['{"args":{"x":1},"id":"call_7","name":"echo","type":"tool_call"}',
                      ("error", "Session error: Hook abort: before_tool_call aborted")]),
    ("stream", "Abort", ['{"args":{"x":1},"id":"call_7","name":"echo","type":"tool_call"}']),
])
async def test_before_tool_call_abort_stops_the_run_and_on_error_decides_its_end(server, mode, on_error, expected):
    server.script(TOOL_CALL_REPLIES[mode])
    agent = watcher(server)
    calls, errors = [], []
    await agent.add_tool(echo_tool(calls))
    agent.register_hook("BeforeToolCall", lambda e, c: "Abort" if c.get("tool_name") == "echo" else None)

    async def on_error_hook(event, context):
        errors.append(context.data)
        return on_error

    agent.register_hook("OnError", on_error_hook)
    assert await outcome_of(agent, mode) == expected
    assert calls == []
    assert errors == [{"error": "Hook abort: before_tool_call aborted"}]
    assert len(server.requests) == 1


@pytest.mark.parametrize("mode", ["react", "stream"])
async def test_a_raising_guard_stops_the_run_with_its_exception_text(server, mode):
    server.script(TOOL_CALL_REPLIES[mode])
    agent = watcher(server)
    calls = []
    await agent.add_tool(echo_tool(calls))

    def guard(event, context):
        raise PermissionError("echo is not allowed")

    agent.register_hook("BeforeToolCall", guard)
    outcome = await outcome_of(agent, mode)
    text = "Hook abort: PermissionError: echo is not allowed"
    assert (outcome if mode == "react" else outcome[-1]) == ("error", ("Session error: ReAct run error: " if mode ==
                                                                      "react" else "Session error: ") + text)
    assert calls == []


async def test_hooks_that_raise_at_watching_points_leave_the_run_alone(server):
    server.script(TOOL_CALL_REPLIES["react"])
    agent = watcher(server)
    for name in ["AfterLlmCall", "OnMessage", "OnComplete"]:
        agent.register_hook(name, raises)
    calls = []
    await agent.add_tool(echo_tool(calls))
    assert await agent.react("go") == "after"
    assert calls == [{"x": 1}]


async def test_hook_registered_while_a_run_is_under_way_joins_its_later_points(server):
    server.script(TOOL_CALL_REPLIES["react"])
    agent = watcher(server)
    seen = []

    def register_more(event, context):
        agent.register_hook("AfterToolCall", lambda e, c: seen.append(c.get("tool_name")))

    agent.register_hook("BeforeToolCall", register_more)
    await agent.add_tool(echo_tool())
    assert await agent.react("go") == "after"
    assert seen == ["echo"]


async def test_coroutine_hooks_run_off_the_callers_loop(server):
    server.script([{"json": completion("ok")}])
    agent = watcher(server)
    caller = asyncio.get_running_loop()
    loops = []

    async def hook(event, context):
        loops.append(asyncio.get_running_loop() is caller)

    agent.register_hook("BeforeLlmCall", hook)
    assert await agent.react("go") == "ok"
    assert loops == [False]


# ---- what is logged -------------------------------------------------------------------------------------------

LOGGING_CHILD = """
import asyncio, sys
import py_logging
from tryx_native import Agent, AgentConfig, AgentPlugin, PythonTool

py_logging.init_tracing()

def boom(*args):
    raise ValueError("boom")

async def main(base_url):
    agent = Agent.from_config(AgentConfig(name="logged", base_url=base_url, api_key="k"))
    agent.register_hook("OnMessage", boom)
    agent.add_message({"role": "user", "content": "hi"})
    agent.register_hook("BeforeToolCall", boom)
    agent.register_hook("OnError", lambda event, context: "Error(noted by hook)")
    agent.register_plugin(AgentPlugin("fragile", on_tool_call=boom))
    await agent.add_tool(PythonTool("echo", "echoes", "", "{}", lambda args: "{}"))
    try:
        await agent.react("go")
    except RuntimeError as error:
        print(error)

asyncio.run(main(sys.argv[1]))
"""


def test_hook_and_plugin_failures_are_logged_with_the_exception_text(server, tmp_path):
    server.script([{"json": completion(None, tool_calls=[tool_call("echo", "{}")], finish_reason="tool_calls")}])
    env = {"HOME": str(tmp_path), "PYTHONPATH": os.environ.get("PYTHONPATH", ""), "RYX_LOG": "warn"}
    child = subprocess.run([sys.executable, "-c", LOGGING_CHILD, server.base_url], cwd=tmp_path, env=env,
                           capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr
    assert child.stdout.splitlines()[-1] == RUN_FAILED + "ValueError: boom"
    log = (tmp_path / ".ryx" / "log" / "ryx.log").read_text()
    for line in [
        "Python hook for 'OnMessage' raised: ValueError: boom",
        "Hook trigger returned Error during trigger_all for event 'on_message': ValueError: boom",
        "Python plugin 'fragile' raised in on_tool_call: ValueError: boom",
        "Python hook for 'BeforeToolCall' raised: ValueError: boom",
        "OnError hook error: noted by hook",
    ]:
        assert line in log, log
