"""Agent runs against the local chat server: the vendor chosen by the model text, Python tool callbacks and
their results, isolated concurrent runs, the shell tool, and tool registration."""

import asyncio
import json
import os
import select
import signal
import subprocess
import sys

import pytest

from fixtures.chat_server import chunk, completion, tool_call
from fixtures.common import URLS_BY_SCHEME, make_agent, scheme_refusal, url_on
from tryx_native import Agent, AgentConfig, PythonTool


def body(server, index):
    return json.loads(server.requests[index]["body"])


def tool_message(server, index=1):
    """The content of the last tool-result message that the given request carried to the model."""
    return [m for m in body(server, index)["messages"] if m["role"] == "tool"][-1]["content"]


# Every vendor speaks the same wire form to the agent's one base URL; the vendor part is cut off the model.
@pytest.mark.parametrize("model, sent_model", [
    ("gpt-4", "gpt-4"),
    ("openrouter/meta/llama-3", "meta/llama-3"),
    ("nvidia/nemotron", "nemotron"),
    ("NVIDIA/nemotron", "nemotron"),
    ("/bare", "/bare"),  # no vendor part for the router: the whole text goes to the one client
])
async def test_vendor_chosen_by_model_text(server, model, sent_model):
    server.script([{"json": completion("ok")}])
    agent = make_agent(server, model=model, api_key="test-key")
    assert await agent.react("hi") == "ok"
    sent = body(server, 0)
    assert sent["model"] == sent_model
    assert ["Authorization", "Bearer test-key"] in server.requests[0]["headers"]
    assert agent.config()["model"] == model


def sync_tool(name, callback, schema='{"type":"object"}'):
    return PythonTool(name, "a test tool", "ignored", schema, callback)


async def sunny(args):
    return "[1,2]"


def raising(args):
    raise ValueError("bad city")


BEYOND_64_BITS = "123456789012345678901234567890"
NOT_JSON = ("Error: Tool error: Failed(\"Tool execution failed: a tool's result must be JSON text, such as json.dumps "
            "returns; this one is not: ")


# A result that is JSON reaches the model exactly as the tool wrote it: member order, spacing, numbers beyond 64 bits.
@pytest.mark.parametrize("callback, expected", [
    (lambda args: '{"temp": 20, "city": "Oslo", "id": %s}' % BEYOND_64_BITS,
     '{"temp": 20, "city": "Oslo", "id": %s}' % BEYOND_64_BITS),
    (lambda args: ' "sunny" ', ' "sunny" '),
    (lambda args: "sunny", NOT_JSON + 'syntax error while parsing value - invalid literal at line 1 column 1")'),
    (lambda args: {"temp": 20},
     "Error: Tool error: Failed(\"Tool execution failed: TypeError: 'dict' object is not an instance of 'str'\")"),
    (lambda args: [1, 2],
     "Error: Tool error: Failed(\"Tool execution failed: TypeError: 'list' object is not an instance of 'str'\")"),
    (lambda args: 5,
     "Error: Tool error: Failed(\"Tool execution failed: TypeError: 'int' object is not an instance of 'str'\")"),
    (lambda args: None,
     "Error: Tool error: Failed(\"Tool execution failed: TypeError: 'None' is not an instance of 'str'\")"),
    (raising, 'Error: Tool error: Failed("Tool execution failed: ValueError: bad city")'),
    (sunny, "[1,2]"),
    (lambda args: "[1e400]", NOT_JSON + 'number overflow at line 1 column 6")'),
], ids=["object", "quoted-string", "plain-text", "dict", "list", "int", "none", "raising", "coroutine",
        "number-out-of-range"])
async def test_python_tool_results(server, callback, expected):
    server.script([{"json": completion(None, tool_calls=[tool_call("weather", '{"a":1,"b":[true,null]}')],
                                       finish_reason="tool_calls")},
                   {"json": completion("done")}])
    agent = make_agent(server)
    assert await agent.add_tool(sync_tool("weather", callback)) == "weather"
    assert await agent.react("weather?") == "done"
    assert tool_message(server) == expected
    offered = body(server, 0)["tools"]
    assert [t["function"]["name"] for t in offered if t["function"]["name"] != "load_skill"] == ["weather"]


LOGGING_CHILD = """
import asyncio, sys
import py_logging
from tryx_native import Agent, AgentConfig, PythonTool

py_logging.init_tracing()

def storm(args):
    raise ValueError("no storm data")

async def hail(args):
    raise KeyError("hail")

async def main(base_url):
    agent = Agent.from_config(AgentConfig(base_url=base_url, api_key="k"))
    await agent.add_tool(PythonTool("weather", "the weather", "", "{}", lambda args: "sunny"))
    await agent.add_tool(PythonTool("wind", "the wind", "", "{}", lambda args: {"speed": 3}))
    await agent.add_tool(PythonTool("storm", "storms", "", "{}", storm))
    await agent.add_tool(PythonTool("hail", "hail", "", "{}", hail))
    print(await agent.react("weather?"))

asyncio.run(main(sys.argv[1]))
"""


# Only the model sees that a tool failed; the program's log says it too, once per tool and kind of failure, naming
# the tool and the cause, and naming the source file by its path inside the project.
def test_a_tools_failures_are_logged_once_per_tool_naming_it(server, tmp_path):
    calls = [tool_call("weather", "{}", "c1"), tool_call("weather", "{}", "c2"), tool_call("wind", "{}", "c3"),
             tool_call("storm", "{}", "c4"), tool_call("storm", "{}", "c5"), tool_call("hail", "{}", "c6")]
    server.script([{"json": completion(None, tool_calls=calls, finish_reason="tool_calls")},
                   {"json": completion(None, tool_calls=[calls[0], calls[3]], finish_reason="tool_calls")},
                   {"json": completion("done")}])
    env = {"HOME": str(tmp_path), "PYTHONPATH": os.environ.get("PYTHONPATH", ""), "RYX_LOG": "warn"}
    child = subprocess.run([sys.executable, "-c", LOGGING_CHILD, server.base_url], cwd=tmp_path, env=env,
                           capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr
    assert child.stdout.splitlines()[-1] == "done"
    lines = (tmp_path / ".ryx" / "log" / "ryx.log").read_text().splitlines()
    told = sorted(line.split("] python_tool.cpp:", 1)[1].split(" ", 1)[1] for line in lines if "Python tool" in line)
    assert all(" WARN [agent::agent::tools] python_tool.cpp:" in line for line in lines), lines
    assert told == [
        "Python tool 'hail' raised an exception, so the model was told the call failed (said once per tool): "
        "KeyError: 'hail'",
        "Python tool 'storm' raised an exception, so the model was told the call failed (said once per tool): "
        "ValueError: no storm data",
        "Python tool 'weather' gave a result that is not JSON text, so the model was told the call failed (said "
        "once per tool): a tool's result must be JSON text, such as json.dumps returns; this one is not: syntax "
        "error while parsing value - invalid literal at line 1 column 1",
        "Python tool 'wind' gave a result that is not JSON text, so the model was told the call failed (said once "
        "per tool): TypeError: 'dict' object is not an instance of 'str'"]
    # The console copy names the whole path: the one inside the project, not the build machine's.
    headers = [line for line in child.stdout.splitlines() if " │ WARN  │ " in line]
    assert len(headers) == 4 and all(h.split(" │ ")[2].startswith("src/python/agent/python_tool.cpp:")
                                     for h in headers), child.stdout


async def test_callback_gets_python_values_and_coroutines_run_off_the_callers_loop(server):
    seen = []
    caller_loop = asyncio.get_running_loop()

    async def callback(args):
        seen.append((args, asyncio.get_running_loop() is caller_loop))
        await asyncio.sleep(0)
        return json.dumps({"ok": True})

    server.script([{"json": completion(None, tool_calls=[tool_call("t", '{"b":[true,null],"a":1}')],
                                       finish_reason="tool_calls")},
                   {"json": completion("fine")}])
    agent = make_agent(server)
    await agent.add_tool(sync_tool("t", callback))
    assert await agent.run_simple("go") == "fine"
    assert seen == [({"a": 1, "b": [True, None]}, False)]
    assert list(seen[0][0]) == ["a", "b"]


async def test_concurrent_runs_stay_isolated(server):
    server.script([{"json": completion("answer"), "delay": 0.2}], repeat=True)
    agent = make_agent(server)
    first, second = await asyncio.gather(agent.react("task one"), agent.react("task two"))
    assert (first, second) == ("answer", "answer")
    for index in range(2):
        users = [m["content"] for m in body(server, index)["messages"] if m["role"] == "user"]
        assert users in (["task one"], ["task two"])
    # A later run starts again from the agent's own (empty) conversation.
    await agent.react("task three")
    assert [m["content"] for m in body(server, 2)["messages"] if m["role"] == "user"] == ["task three"]


def compacted(agent):
    for i in range(14):
        agent.add_message({"role": "user", "content": f"m{i}"})
    agent.compact_message_log()


# The configured prompt goes first, once, into every request, beside the system messages the conversation holds.
@pytest.mark.parametrize("prepare, others", [
    (lambda agent: agent.add_message({"role": "system", "content": "Answer in French."}), ["Answer in French."]),
    (compacted, ["Prior conversation history has been compacted. Summary: m0\nm1"]),
    (lambda agent: agent.add_message({"role": "system", "content": "Be brief."}), []),
], ids=["added", "compacted", "already-first"])
async def test_configured_system_prompt_is_sent_first_once(server, prepare, others):
    server.script([{"json": completion("ok")}, {"json": completion("ok")},
                   {"sse": [chunk("ok"), chunk(finish_reason="stop")]}])
    agent = make_agent(server, system_prompt="Be brief.")
    prepare(agent)
    assert await agent.react("q") == "ok"
    assert await agent.run_simple("q") == "ok"
    assert [piece async for piece in await agent.stream("q")] == ["ok"]
    for index in range(3):
        systems = [m["content"] for m in body(server, index)["messages"] if m["role"] == "system"]
        assert systems == ["Be brief."] + others
        assert body(server, index)["messages"][0] == {"role": "system", "content": "Be brief."}


@pytest.mark.parametrize("reply", [
    {"json": completion("slow"), "delay": 30},                          # no head in time
    {"pieces": ['{"id": "x", ', '"choices": []}'], "piece_delay": 30},  # the body stalls after a first piece
], ids=["head", "body"])
async def test_a_call_past_the_time_limit_reads_as_a_time_out(server, reply):
    server.script([reply])
    agent = make_agent(server, timeout_secs=1)
    with pytest.raises(RuntimeError, match="^Session error: ReAct run error: Engine timeout: LLM prediction timed out$"):
        await agent.react("q")


async def test_failed_llm_call_is_a_session_error(server):
    server.script([{"status": 400, "body": "bad request"}])
    agent = make_agent(server)
    with pytest.raises(RuntimeError, match="^Session error: ReAct run error: "):
        await agent.react("x")
    with pytest.raises(TypeError, match="task"):
        agent.react(5)


async def test_shell_tool_reached_by_a_model_tool_call(server, tmp_path):
    server.script([{"json": completion(None, tool_calls=[tool_call("shell", '{"command":"pwd; echo hi"}')],
                                       finish_reason="tool_calls")},
                   {"json": completion("ran it")}])
    agent = make_agent(server)
    assert await agent.add_bash_tool("shell", str(tmp_path)) == ()
    assert agent.list_tools() == ["shell"]
    assert await agent.react("run it") == "ran it"
    result = json.loads(tool_message(server))
    assert result["exit_code"] == 0 and result["success"] is True
    assert result["stdout"] == f"{tmp_path.resolve()}\nhi\n" or result["stdout"].endswith("hi\n")


async def test_shell_commands_run_without_the_agents_credentials(server, monkeypatch):
    monkeypatch.setenv("OPENAI_API_KEY", "sk-from-the-environment")
    monkeypatch.setenv("TRYX_TEST_AGENT_KEY", "test-key")  # the agent's own key under another name
    monkeypatch.setenv("TRYX_TEST_PLAIN", "kept")
    server.script([{"json": completion(None, tool_calls=[tool_call("shell", '{"command":"env"}')],
                                       finish_reason="tool_calls")},
                   {"json": completion("ran it")}])
    agent = make_agent(server, api_key="test-key")
    await agent.add_bash_tool("shell", None)
    assert await agent.react("run it") == "ran it"
    environment = json.loads(tool_message(server))["stdout"].splitlines()
    assert "TRYX_TEST_PLAIN=kept" in environment
    assert not [line for line in environment if "OPENAI_API_KEY" in line or "test-key" in line]


# argv[2]: the file the shell command writes its pid to once it runs.
EXIT_WITH_A_RUN_IN_FLIGHT = """
import asyncio, os, sys, threading, time
from tryx_native import Agent, AgentConfig

async def run():
    agent = Agent.from_config(AgentConfig(model="gpt-4", base_url=sys.argv[1], api_key="test-key"))
    await agent.add_bash_tool("shell", None)
    await agent.react("go")

threading.Thread(target=lambda: asyncio.run(run()), daemon=True).start()
while not os.path.exists(sys.argv[2]):
    time.sleep(0.01)
print(open(sys.argv[2]).read().strip(), flush=True)
# The interpreter exits here with the shell command still running.
"""


def test_shell_commands_end_when_the_process_exits_with_a_run_in_flight(server, tmp_path):
    # The command holds the write end of a named pipe open (a child of the module inherits no descriptor), then tells
    # its pid through a file that appears whole.
    watch_path, started = tmp_path / "watch", tmp_path / "started"
    os.mkfifo(watch_path)
    command = f"exec 3>'{watch_path}'; echo $$ > '{started}.part'; mv '{started}.part' '{started}'; exec sleep 300"
    server.script([{"json": completion(None, tool_calls=[tool_call("shell", json.dumps({"command": command}))],
                                       finish_reason="tool_calls")},
                   {"json": completion("never")}])
    watch = os.open(watch_path, os.O_RDONLY | os.O_NONBLOCK)
    try:
        child = subprocess.run([sys.executable, "-c", EXIT_WITH_A_RUN_IN_FLIGHT, server.base_url, str(started)],
                               capture_output=True, text=True, timeout=60)
        assert child.returncode == 0, child.stderr
        command_pid = int(child.stdout)
        # The pipe reads its end once no process holds it open: the command must be gone with its parent.
        ended = select.select([watch], [], [], 30)[0] and os.read(watch, 1) == b""
        if not ended:
            os.killpg(command_pid, signal.SIGKILL)
        assert ended
    finally:
        os.close(watch)


async def test_duplicate_tool_names(server):
    agent = make_agent(server)
    await agent.add_tool(sync_tool("shell", lambda a: "1"))
    await agent.add_bash_tool("shell", None)  # a Python tool may share a shell tool's name
    with pytest.raises(RuntimeError, match="^Execution failed: Tool execution failed: duplicate async tool: shell$"):
        await agent.add_tool(sync_tool("shell", lambda a: "2"))
    with pytest.raises(RuntimeError, match="^Execution failed: Tool execution failed: duplicate tool: shell$"):
        await agent.add_bash_tool("shell", "/tmp")
    assert agent.list_tools() == ["shell"]
    with pytest.raises(TypeError, match="tool"):
        agent.add_tool("shell")
    with pytest.raises(TypeError, match="parameters"):
        PythonTool("n", "d", {"type": "object"}, "{}", print)


def test_python_tool_schema_forms():
    assert PythonTool("n", "d", "p", '{"b": 1, "a": [1, 2]}', print).schema_json() == '{"a":[1,2],"b":1}'
    tool = PythonTool(name="n", description="d", parameters="", schema=" {} ", callback=lambda args: "{}")
    assert (tool.name(), tool.description(), tool.schema_json()) == ("n", "d", "{}")


SCHEMA_FORM = ('; give the JSON text of the tool\'s argument schema, such as json.dumps({"type": "object", '
               '"properties": {"city": {"type": "string"}}})')


class Callback:
    def __call__(self, args):
        return "{}"


# An empty schema text makes a tool without a schema: it is offered without a "parameters" member, which the format
# reads as a function that takes none, and the model's call reaches the callback with an empty dict.
@pytest.mark.parametrize("schema", ["", " \n"], ids=["empty", "blank"])
async def test_python_tool_with_an_empty_schema_takes_no_parameters(server, schema):
    server.script([{"json": completion(None, tool_calls=[tool_call("now", "")], finish_reason="tool_calls")},
                   {"json": completion("noon")}])
    seen = []
    tool = PythonTool("now", "the time", "", schema, lambda args: seen.append(args) or '"12:00"')
    assert tool.schema_json() == "null"
    agent = make_agent(server)
    await agent.add_tool(tool)
    assert await agent.react("time?") == "noon"
    assert seen == [{}]
    assert [t["function"] for t in body(server, 0)["tools"] if t["function"]["name"] == "now"] == [
        {"description": "the time", "name": "now"}]


# A schema the model's service could not take, or a callback that cannot be called, is refused when the tool is
# made: the schema must be the JSON text of an object (or empty), the callback anything callable.
@pytest.mark.parametrize("schema, callback, error, text", [
    ("{} x", print, ValueError, "argument 'schema' is not JSON (syntax error"),
    ("{", print, ValueError, "argument 'schema' is not JSON ("),
    ('{"max": -1e400}', print, ValueError, "argument 'schema' is not JSON (number overflow at line 1 column "),
    ("[]", print, ValueError, "argument 'schema' is a JSON array, not an object"),
    ('"object"', print, ValueError, "argument 'schema' is a JSON string, not an object"),
    ("null", print, ValueError, "argument 'schema' is a JSON null, not an object"),
    ("{}", None, TypeError, "argument 'callback': 'NoneType' object is not callable"),
    ("{}", '{"temp": 20}', TypeError, "argument 'callback': 'str' object is not callable"),
    ("{}", Callback(), None, None),
    ("{}", sunny, None, None),
], ids=["trailing-text", "unclosed", "overflow", "array", "string", "null", "none", "text", "call-method",
        "coroutine-function"])
def test_python_tool_refuses_a_bad_schema_or_callback_when_made(schema, callback, error, text):
    if error is None:
        assert PythonTool("n", "d", "", schema, callback).schema_json() == "{}"
        return
    with pytest.raises(error) as refused:
        PythonTool("n", "d", "", schema, callback)
    assert str(refused.value).startswith(text)
    if error is ValueError:
        assert str(refused.value).endswith(SCHEMA_FORM)


@pytest.mark.parametrize("base_url", ["file:///etc/passwd", "gopher://127.0.0.1:1/_x", "ht tp://not a url"])
async def test_only_web_base_urls_are_reached(base_url):
    agent = Agent.from_config(AgentConfig(base_url=base_url, api_key="k"))
    with pytest.raises(RuntimeError, match="^Session error: ReAct run error: LLM error: HTTP error: builder error") as error:
        await agent.react("x")
    assert "root:" not in str(error.value)


@pytest.mark.parametrize("written, sent", URLS_BY_SCHEME)
async def test_a_base_url_without_a_web_scheme_is_refused_unsent(server, written, sent):
    base_url = url_on(server, written)
    server.script([{"json": completion("whole")}, {"sse": [chunk("streamed")]}])
    agent = Agent.from_config(AgentConfig(base_url=base_url, api_key="sk-0123456789"))
    if sent:
        assert await agent.react("x") == "whole"
        assert [piece async for piece in await agent.stream("x")] == ["streamed"]
        assert len(server.requests) == 2
        return
    refusal = scheme_refusal(base_url.replace("s3cret", "****") + "/chat/completions")
    with pytest.raises(RuntimeError) as whole:
        await agent.react("x")
    assert str(whole.value) == "Session error: ReAct run error: LLM error: HTTP error: " + refusal
    iterator = await agent.stream("x")
    with pytest.raises(RuntimeError) as streamed:
        await iterator.__anext__()
    assert str(streamed.value).endswith("Request failed: " + refusal), streamed.value
    assert server.requests == []


async def test_password_of_the_base_url_is_not_shown():
    agent = Agent.from_config(AgentConfig(base_url="http://user:s3cret@127.0.0.1:1/v1", api_key="sk-0123456789"))
    assert agent.config()["base_url"] == "http://user:****@127.0.0.1:1/v1"
    assert agent.config()["api_key"] == "****6789"
    iterator = await agent.stream("x")
    with pytest.raises(RuntimeError) as error:
        await iterator.__anext__()
    assert "s3cret" not in str(error.value)
    assert "http://user:****@127.0.0.1:1/v1/chat/completions" in str(error.value)
