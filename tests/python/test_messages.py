"""Conversation messages: LlmMessage and the dictionary form, and the agent's add_message and get_messages, whose
OnMessage hooks complete from any thread: the main one, another Python thread, a tool callback or a hook."""

import asyncio
import collections
import faulthandler
import json
import threading

import pytest

from fixtures.chat_server import completion
from fixtures.common import make_agent
from tryx_native import LlmMessage, PythonTool

INVALID_ROLE = "Invalid role: {}. Expected one of: system, user, assistant, assistant_tool_call, tool_result"


@pytest.fixture
def watchdog():
    """A hang in a test prints every thread's stack and ends the run instead of stalling it."""
    faulthandler.dump_traceback_later(120, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


def keeper(server, name="keeper"):
    """The agents here are named "keeper": the hook contexts carry the name."""
    return make_agent(server, name=name)


def sent_messages(server, index=0):
    return [(m["role"], m.get("content")) for m in json.loads(server.requests[index]["body"])["messages"]]


# ---- the dictionary form --------------------------------------------------------------------------------------

# What each dictionary reads as, shown again by to_py(); keys the role does not use are ignored.
ROLES = [
    ({"role": "system", "content": "be brief"}, {"role": "system", "content": "be brief"}),
    ({"role": "user", "content": "hi", "args": [1]}, {"role": "user", "content": "hi"}),
    ({"role": "assistant", "content": "hello", "name": 5}, {"role": "assistant", "content": "hello"}),
    ({"role": "user"}, {"role": "user", "content": ""}),
    ({"args": {"b": [True, None], "a": 1.5}, "name": "f", "tool_call_id": "c1", "role": "assistant_tool_call",
      "content": "dropped"},
     {"role": "assistant_tool_call", "tool_call_id": "c1", "name": "f", "args": {"a": 1.5, "b": [True, None]}}),
    ({"role": "assistant_tool_call"}, {"role": "assistant_tool_call", "tool_call_id": "", "name": "", "args": None}),
    # A str is kept as a JSON string, not parsed.
    ({"role": "assistant_tool_call", "args": '{"a": 1}'},
     {"role": "assistant_tool_call", "tool_call_id": "", "name": "", "args": '{"a": 1}'}),
    ({"role": "tool_result", "tool_call_id": "c1", "content": "22 C", "extra": object()},
     {"role": "tool_result", "tool_call_id": "c1", "content": "22 C"}),
    (collections.OrderedDict(role="user", content="ordered"), {"role": "user", "content": "ordered"}),
]


@pytest.mark.parametrize("given, shown", ROLES, ids=lambda v: str(v.get("role")) if isinstance(v, dict) else "")
def test_dictionary_form_reads_and_shows_each_role(given, shown):
    message = LlmMessage.from_py(given)
    as_dict = message.to_py()
    assert as_dict == shown and list(as_dict) == list(shown)
    assert LlmMessage.from_py(as_dict).to_py() == shown


# The first failing step is the one reported: the role's type, then the content's, then the role itself. A member
# that is not a str is named after the frame's text.
FAILURES = [
    ("not-a-dict", [("role", "user")], TypeError, "'list' object is not an instance of 'dict'"),
    ("message-object", LlmMessage.user("hi"), TypeError, "'LlmMessage' object is not an instance of 'dict'"),
    ("no-role", {"content": "x"}, ValueError, INVALID_ROLE.format("")),
    ("capital-role", {"role": "User", "content": "x"}, ValueError, INVALID_ROLE.format("User")),
    ("role-type-first", {"role": 5, "content": None}, TypeError,
     "'int' object is not an instance of 'str' (member 'role' of the message)"),
    ("content-none", {"role": "assistant", "content": None}, TypeError,
     "'None' is not an instance of 'str' (member 'content' of the message)"),
    ("content-before-role", {"role": "bogus", "content": 5}, TypeError,
     "'int' object is not an instance of 'str' (member 'content' of the message)"),
    ("dropped-content-still-checked", {"role": "assistant_tool_call", "content": 3}, TypeError,
     "'int' object is not an instance of 'str' (member 'content' of the message)"),
    ("tool-call-id", {"role": "tool_result", "tool_call_id": 1}, TypeError,
     "'int' object is not an instance of 'str' (member 'tool_call_id' of the message)"),
    ("name", {"role": "assistant_tool_call", "name": b"f"}, TypeError,
     "'bytes' object is not an instance of 'str' (member 'name' of the message)"),
    ("args-not-json", {"role": "assistant_tool_call", "args": {1, 2}}, ValueError,
     "Unsupported Python value for JSON conversion: 'set'"),
    ("args-not-finite", {"role": "assistant_tool_call", "args": [float("inf")]}, ValueError,
     "Float must be a finite number for JSON conversion"),
]


@pytest.mark.parametrize("given, error, text", [case[1:] for case in FAILURES], ids=[case[0] for case in FAILURES])
def test_bad_messages_are_refused_and_change_nothing(server, given, error, text):
    # A value that is not a dict is the argument's error, named by the frame.
    with pytest.raises(error) as refused:
        LlmMessage.from_py(given)
    assert str(refused.value) in (text, f"argument 'obj': {text}")
    agent = keeper(server)
    agent.add_message({"role": "user", "content": "kept"})
    with pytest.raises(error) as refused:
        agent.add_message(given)
    assert str(refused.value) in (text, f"argument 'message': {text}")
    assert agent.get_messages() == [{"role": "user", "content": "kept"}]


TOOL_CALL_FORM = "{'role': 'assistant_tool_call', 'tool_call_id': <call id>, 'name': <tool name>, 'args': <arguments>}"
TOOL_RESULT_FORM = "{'role': 'tool_result', 'tool_call_id': <call id>, 'content': <result text>}"
OPENAI_CALLS = [{"id": "c1", "type": "function", "function": {"name": "f", "arguments": "{}"}}]

# Messages a request could not carry: refused by add_message, naming what is missing and the form to use. An empty
# text counts as missing. LlmMessage.from_py still reads them: a value alone goes to no model.
INCOMPLETE = [
    ("call-without-id-and-name", {"role": "assistant_tool_call", "content": ""},
     f"An assistant_tool_call message needs 'tool_call_id' and 'name' (non-empty str); its form is {TOOL_CALL_FORM}"),
    ("call-without-id", {"role": "assistant_tool_call", "name": "f", "args": {}},
     f"An assistant_tool_call message needs 'tool_call_id' (non-empty str); its form is {TOOL_CALL_FORM}"),
    ("call-with-empty-name", {"role": "assistant_tool_call", "tool_call_id": "c1", "name": ""},
     f"An assistant_tool_call message needs 'name' (non-empty str); its form is {TOOL_CALL_FORM}"),
    ("result-without-id", {"role": "tool_result", "content": "x"},
     "A tool_result message needs 'tool_call_id' (non-empty str), the id of the call it answers; its form is "
     + TOOL_RESULT_FORM),
    ("openai-tool-calls", {"role": "assistant", "content": "", "tool_calls": OPENAI_CALLS},
     f"An assistant message cannot carry 'tool_calls': add each call as {TOOL_CALL_FORM} and its result as "
     + TOOL_RESULT_FORM),
]


@pytest.mark.parametrize("given, text", [case[1:] for case in INCOMPLETE], ids=[case[0] for case in INCOMPLETE])
def test_add_message_refuses_what_a_request_could_not_carry(server, given, text):
    agent = keeper(server)
    fired = []
    agent.register_hook("OnMessage", lambda event, context: fired.append(event.value))
    with pytest.raises(ValueError) as refused:
        agent.add_message(given)
    assert str(refused.value) == text
    assert agent.get_messages() == [] and fired == []
    LlmMessage.from_py(given)


async def test_complete_tool_messages_reach_the_model(server):
    server.script([{"json": completion("answer")}])
    agent = keeper(server)
    # An assistant message whose "tool_calls" is empty or None carries no call; other members stay ignored.
    agent.add_message({"role": "assistant", "content": "plain", "tool_calls": []})
    agent.add_message({"role": "assistant", "content": "also plain", "tool_calls": None, "refusal": None})
    agent.add_message({"role": "assistant_tool_call", "tool_call_id": "c1", "name": "weather", "args": {"city": "Oslo"}})
    agent.add_message({"role": "tool_result", "tool_call_id": "c1", "content": "22 C", "name": "ignored"})
    assert await agent.react("and now?") == "answer"
    sent = json.loads(server.requests[0]["body"])["messages"]
    assert sent[3]["tool_calls"] == [{"id": "c1", "type": "function",
                                      "function": {"name": "weather", "arguments": '{"city":"Oslo"}'}}]
    assert (sent[4]["role"], sent[4]["tool_call_id"], sent[4]["content"]) == ("tool", "c1", "22 C")


def test_llm_message_is_built_only_by_its_static_methods():
    assert LlmMessage.__doc__ == "Python wrapper for LlmMessage"
    with pytest.raises(TypeError):
        LlmMessage()
    for build, role in [(LlmMessage.system, "system"), (LlmMessage.user, "user"), (LlmMessage.assistant, "assistant")]:
        assert build("hi").to_py() == {"role": role, "content": "hi"}
    with pytest.raises(TypeError, match="content"):
        LlmMessage.user(5)
    with pytest.raises(TypeError, match="obj"):
        LlmMessage.from_py(None)


# ---- the agent's conversation ---------------------------------------------------------------------------------


async def test_added_messages_are_history_that_runs_start_from_and_never_change(server):
    server.script([{"json": completion("answer")}], repeat=True)
    agent = keeper(server)
    agent.add_message(LlmMessage.system("be brief").to_py())
    agent.add_message({"role": "user", "content": "earlier"})
    agent.add_message({"role": "assistant", "content": "noted"})
    before = agent.get_messages()
    assert await agent.react("now") == "answer"
    assert sent_messages(server) == [("system", "You are a helpful assistant."), ("system", "be brief"),
                                     ("user", "earlier"), ("assistant", "noted"), ("user", "now")]
    assert agent.get_messages() == before


# ---- OnMessage hooks, from any thread -------------------------------------------------------------------------


def test_on_message_hooks_run_before_add_message_returns_and_may_use_the_agent(server, watchdog):
    agent = keeper(server)
    seen = []

    async def async_hook(event, context):
        await asyncio.sleep(0)
        seen.append(("async", event.value, context.agent_id, context.data))

    def calling_back(event, context):
        # The agent lock is free while hooks run: reading and registering on the same agent completes.
        seen.append(("sync", len(agent.get_messages()), agent.config()["name"]))
        agent.register_hook("OnComplete", print)

    agent.register_hook("OnMessage", async_hook)
    agent.register_hook("OnMessage", calling_back)
    agent.register_hook("OnMessage", lambda e, c: "Error(logged only)")
    agent.register_hook("OnMessage", lambda e, c: 1 / 0)
    assert agent.add_message({"role": "user", "content": "one"}) is None
    assert seen == [("async", "OnMessage", "keeper", {}), ("sync", 1, "keeper")]
    assert agent.get_messages() == [{"role": "user", "content": "one"}]


def test_a_hook_may_add_a_message_to_its_own_agent(server, watchdog):
    agent = keeper(server)

    async def answer_once(event, context):
        if len(agent.get_messages()) == 1:
            agent.add_message({"role": "assistant", "content": "echo"})

    agent.register_hook("OnMessage", answer_once)
    agent.add_message({"role": "user", "content": "ping"})
    assert [m["content"] for m in agent.get_messages()] == ["ping", "echo"]


def test_add_message_from_other_python_threads(server, watchdog):
    agent = keeper(server)
    seen = []

    async def hook(event, context):
        await asyncio.sleep(0)
        seen.append(threading.current_thread().name)

    agent.register_hook("OnMessage", hook)
    threads = [threading.Thread(target=agent.add_message, args=({"role": "user", "content": f"m{i}"},),
                                name=f"adder-{i}") for i in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert sorted(m["content"] for m in agent.get_messages()) == ["m0", "m1", "m2", "m3"]
    # Each hook ran on a thread of the runtime, never on the adding thread.
    assert len(seen) == 4 and not any(name.startswith("adder-") for name in seen)


def adding_tool(agent, coroutine):
    def add(args):
        agent.add_message({"role": "user", "content": "from the tool"})
        return '"added"'

    async def add_async(args):
        await asyncio.sleep(0)
        return add(args)

    return PythonTool("add", "adds a message", "", "{}", add_async if coroutine else add)


@pytest.mark.parametrize("coroutine", [False, True], ids=["sync-tool", "coroutine-tool"])
async def test_add_message_inside_a_tool_callback_during_a_run(server, watchdog, coroutine):
    call = {"id": "call_1", "type": "function", "function": {"name": "add", "arguments": "{}"}}
    server.script([{"json": completion(None, tool_calls=[call], finish_reason="tool_calls")},
                   {"json": completion("done")}])
    agent = keeper(server)
    fired = []

    async def hook(event, context):
        fired.append(context.agent_id)

    agent.register_hook("OnMessage", hook)
    await agent.add_tool(adding_tool(agent, coroutine))
    assert await agent.react("go") == "done"
    # The tool's message joined the agent's own conversation, not the run's copy; the run's own OnMessage fired too.
    assert agent.get_messages() == [{"role": "user", "content": "from the tool"}]
    assert ("user", "from the tool") not in sent_messages(server, 1)
    assert fired == ["keeper"] * 3
