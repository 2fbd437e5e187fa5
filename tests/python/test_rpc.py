"""Agent RPC between two processes on loopback: an agent served by a second process answers runs, tool lists
and tool calls against the local chat server, other agents use it as a tool (whole and streamed runs, and a
single served tool), and callers get clear answers when requests are malformed, concurrent, refused, longer
than the bus's default query time-out, or cut off by the death of the serving process."""

import asyncio
import json
import uuid
from types import SimpleNamespace

import pytest

import tryx_native as t
from fixtures.chat_server import ChatServer, chunk, completion, tool_call, tool_call_delta
from fixtures.common import async_wait_until, free_endpoint, typed_numbers, until
from test_bus_processes import ZenohPeer, start, stop, text_payload

pytestmark = pytest.mark.timeout(120)


def settings(server):
    config = t.AgentConfig(name="caller", model="gpt-4", base_url=server.base_url, api_key="test-key")
    config.rate_limit_capacity = 100000
    return config


def bodies(server):
    return [json.loads(request["body"]) for request in server.requests]


def user_texts(body):
    return [message["content"] for message in body["messages"] if message["role"] == "user"]


def tool_results(body):
    return [message["content"] for message in body["messages"] if message["role"] == "tool"]


def serve(chat, router=None):
    """Starts the serving process (fixtures/served_agent.py): a peer listening on a fresh loopback endpoint, or
    with `router`, a client of that router. `endpoint` and `mode` are what a caller's bus needs to reach it."""
    prefix = f"tryx/rpc/{uuid.uuid4().hex}"
    if router is None:
        endpoint, mode = free_endpoint(), "peer"
        child = start("served_agent.py", prefix, chat.base_url, "--listen", endpoint)
    else:
        endpoint, mode = router, "client"
        child = start("served_agent.py", prefix, chat.base_url, "--mode", mode, "--connect", endpoint)
    assert child.lines.get(timeout=30) == "ready"
    return SimpleNamespace(prefix=prefix, endpoint=endpoint, mode=mode, process=child)


@pytest.fixture(scope="module")
def chat(module_server):
    """The model of the served agent and of the callers; each test scripts it first."""
    return module_server


@pytest.fixture(scope="module", params=["peer", "client"])
def served(request, chat, router):
    """The serving process: a peer that callers connect to, or, like its callers, a client of the router."""
    remote = serve(chat, router if request.param == "client" else None)
    yield remote
    stop(remote.process)


@pytest.fixture
async def bus(served):
    return await t.Bus.create(t.BusConfig(mode=served.mode, connect=[served.endpoint]))


async def client_of(chat, served, bus, name):
    """A client of PREFIX/<name>, once the two processes have met."""
    client = await t.Agent.from_config(settings(chat)).rpc_client(f"{served.prefix}/{name}", bus)
    await until(client.list, timeout=40)
    return client


async def test_served_agent_answers_runs_tool_lists_and_tool_calls(chat, served, bus):
    client = await client_of(chat, served, bus, "agent")
    assert client.endpoint() == f"{served.prefix}/agent"

    chat.script([{"json": completion("Paris")}])
    assert await client.llm_run("Capital of France?") == {"text": "Paris"}
    assert user_texts(bodies(chat)[0]) == ["Capital of France?"]

    # Only synchronous tools are listed and the shell tool is not served here; the Python tool is still
    # callable by name.
    assert await client.list() == {"tools": []}
    assert await client.call("add", '{"a": 2, "b": 3}') == 5

    with pytest.raises(RuntimeError) as missing:
        await client.call("nope", "{}")
    assert str(missing.value) == "Tool execution failed: Tool not found: nope"

    chat.script([{"status": 400, "body": "bad request"}])
    with pytest.raises(RuntimeError) as failed:
        await client.llm_run("fail please")
    assert str(failed.value).startswith("Tool execution failed: Session error: ReAct run error: LLM error: ")


async def test_run_longer_than_the_default_query_timeout(chat, served, bus):
    client = await client_of(chat, served, bus, "agent")
    chat.script([{"delay": 11, "json": completion("worth the wait")}])
    assert await client.llm_run("take your time") == {"text": "worth the wait"}


async def test_agent_uses_a_served_agent_and_a_served_tool_in_its_run(chat, served, bus):
    await client_of(chat, served, bus, "agent")
    caller = t.Agent.from_config(settings(chat))
    await caller.add_remote_agent_tool("helper", f"{served.prefix}/agent", bus)
    await caller.add_python_tool("add", f"zenoh/{served.prefix}/tools", bus)
    assert sorted(caller.list_tools()) == ["add", "helper"]

    chat.script([
        {"json": completion(None, tool_calls=[tool_call("helper", {"task": "what is 6 x 7?"}, "c1"),
                                              tool_call("add", {"a": 40, "b": 2}, "c2")],
                            finish_reason="tool_calls")},
        {"json": completion("six times seven is 42")},  # the served agent's run
        {"json": completion("Both say 42.")},
    ])
    assert await caller.react("Ask the helper and check with add.") == "Both say 42."
    sent = bodies(chat)
    # The model is told which members the remote agent tool reads; the served tool's arguments are its own.
    offered = {tool["function"]["name"]: tool["function"]["parameters"] for tool in sent[0]["tools"]}
    helper = offered["helper"]
    assert helper["type"] == "object" and "required" not in helper
    assert sorted(helper["properties"]) == ["args", "method", "task", "tool_name"]
    assert helper["properties"]["task"]["type"] == "string"
    assert "task for the remote agent" in helper["properties"]["task"]["description"]
    assert helper["properties"]["method"]["enum"] == ["llm/run", "stream/run", "tool/list", "tool/call"]
    assert offered["add"] == {}
    assert user_texts(sent[1]) == ["what is 6 x 7?"]
    assert tool_results(sent[2]) == ['{"text":"six times seven is 42"}', "42"]


# Arguments with numbers no double holds: beyond 64 bits either way, a float's 34 digits, beyond a double's range,
# negative zero, nested in arrays and objects.
NUMBERS = ('{"z": 123456789012345678901234567890, "list": [-9223372036854775809, 18446744073709551616, '
           '0.1000000000000000055511151231257827, 1e400, -0.0, {"deep": [1E+2, -123456789012345678901234567890]}]}')


# NUMBERS but for the one beyond a double's range, which a tool's result may not hold (the result is refused).
RESULT_NUMBERS = NUMBERS.replace("1e400, ", "")


# What a served tool is given and what it gives back keep their numbers as written, however the call comes: in a
# "tool/call" request written by hand, through the client's call, as the "args" a model gives a remote agent tool, or
# as a model's arguments for a single served tool. "inspect" answers with what json.loads gave it of its arguments,
# "echo" with the JSON text it is given as its result.
@pytest.mark.parametrize("tool, arguments, numbers", [
    pytest.param("inspect", NUMBERS, NUMBERS, id="arguments"),
    pytest.param("echo", json.dumps({"json": RESULT_NUMBERS}), RESULT_NUMBERS, id="result"),
])
@pytest.mark.parametrize("route", ["request", "client", "remote-agent-tool", "remote-tool"])
async def test_a_served_tool_gets_and_gives_back_numbers_as_written(chat, served, bus, route, tool, arguments,
                                                                   numbers):
    client = await client_of(chat, served, bus, "agent")
    call_request = '{"method": "tool/call", "tool_name": "%s", "args": %s}' % (tool, arguments)
    if route == "request":
        caller = await t.Caller.create(bus, f"{served.prefix}/agent")
        response = json.loads(await caller.call_text(call_request))
        assert response["ok"], response
        got = response["result"]
    elif route == "client":
        got = await client.call(tool, arguments)
    else:
        caller = t.Agent.from_config(settings(chat))
        if route == "remote-agent-tool":
            await caller.add_remote_agent_tool("helper", f"{served.prefix}/agent", bus)
            call = tool_call("helper", call_request)
        else:
            await caller.add_python_tool(tool, f"zenoh/{served.prefix}/tools", bus)
            call = tool_call(tool, arguments)
        chat.script([{"json": completion(None, tool_calls=[call], finish_reason="tool_calls")},
                     {"json": completion("seen")}])
        assert await caller.react("Call it.") == "seen"
        got = json.loads(tool_results(bodies(chat)[1])[0])
    assert typed_numbers(got) == typed_numbers(json.loads(numbers))


# NUMBERS as compact JSON, members sorted, every number as written: the arguments a stream's tool-call event shows.
NUMBERS_COMPACT = ('{"list":[-9223372036854775809,18446744073709551616,0.1000000000000000055511151231257827,1e400,'
                   '-0.0,{"deep":[1E+2,-123456789012345678901234567890]}],"z":123456789012345678901234567890}')


# The tool-call event of a streamed run keeps the model's numbers as written: read from the replies of a
# "stream/run" query, and in the chunks a remote agent tool folds the run into.
@pytest.mark.parametrize("route", ["query", "remote-agent-tool"])
async def test_a_streamed_runs_tool_call_event_keeps_its_numbers_as_written(chat, served, bus, route):
    await client_of(chat, served, bus, "agent")
    served_run = [
        {"sse": [chunk(tool_calls=[tool_call_delta(0, id="call_1", name="inspect", arguments=NUMBERS)]),
                 chunk(finish_reason="tool_calls")]},
        {"sse": [chunk("seen"), chunk(finish_reason="stop")]},
    ]
    if route == "query":
        chat.script(served_run)
        query = await t.Query.create(bus, f"{served.prefix}/agent")
        request = json.dumps({"method": "stream/run", "task": "inspect"})
        events = [json.loads(reply)["result"]["event"] async for reply in await query.stream_text(request)]
        calls = [event for event in events if event["type"] == "tool_call"]
        assert [typed_numbers(call["args"]) for call in calls] == [typed_numbers(json.loads(NUMBERS))]
    else:
        caller = t.Agent.from_config(settings(chat))
        await caller.add_remote_agent_tool("helper", f"{served.prefix}/agent", bus)
        call = tool_call("helper", {"method": "stream/run", "task": "inspect"})
        chat.script([{"json": completion(None, tool_calls=[call], finish_reason="tool_calls")}, *served_run,
                     {"json": completion("done")}])
        assert await caller.react("Let the helper inspect.") == "done"
        folded = json.loads(tool_results(bodies(chat)[3])[0])
        assert folded["chunks"] == ["[tool_call] name=inspect id=call_1 args=" + NUMBERS_COMPACT, "seen"]


async def test_streamed_run_through_the_remote_tool(chat, served, bus):
    await client_of(chat, served, bus, "agent")
    caller = t.Agent.from_config(settings(chat))
    await caller.add_remote_agent_tool("helper", f"{served.prefix}/agent", bus)
    chat.script([
        {"json": completion(None, tool_calls=[tool_call("helper", {"method": "stream/run", "task": "count"})],
                            finish_reason="tool_calls")},
        {"sse": [chunk("one, "), chunk("two"), chunk(finish_reason="stop")]},  # the served agent streams
        {"json": completion("It counted.")},
    ])
    assert await caller.react("Let the helper count.") == "It counted."
    sent = bodies(chat)
    assert sent[1]["stream"] is True
    assert user_texts(sent[1]) == ["count"]
    assert json.loads(tool_results(sent[2])[0]) == {"chunks": ["one, ", "two"], "text": "one, two"}


async def test_malformed_and_unknown_requests_are_answered(chat, served, bus):
    await client_of(chat, served, bus, "agent")
    caller = await t.Caller.create(bus, f"{served.prefix}/agent")
    cases = [
        ("{not json", "invalid request JSON: "),
        ('{"task": "no method"}', "invalid request JSON: missing field `method`"),
        ('{"method": "LLM/RUN"}', "unsupported method"),
        # A tool is found by its whole name: nothing runs without one, nor for the end of "add".
        ('{"method": "tool/call", "args": {"a": 1, "b": 2}}', "Tool not found: "),
        ('{"method": "tool/call", "tool_name": "", "args": {"a": 1, "b": 2}}', "Tool not found: "),
        ('{"method": "tool/call", "tool_name": "d", "args": {"a": 1, "b": 2}}', "Tool not found: d"),
        # Arguments are an object: JSON text given as a string would reach the tool as a str.
        ('{"method": "tool/call", "tool_name": "add", "args": "{\\"a\\": 1, \\"b\\": 2}"}',
         "Invalid input: args must be a JSON object, not a JSON string"),
        ('{"method": "tool/call", "tool_name": "add", "args": [1, 2]}',
         "Invalid input: args must be a JSON object, not a JSON array"),
    ]
    for request, error in cases:
        response = json.loads(await caller.call_text(request))
        assert response["ok"] is False and response["result"] is None
        assert response["error"].startswith(error), response


# A served run whose model only ever calls tools ends at the agent's step limit (10) as an error reply naming the
# limit, whole or streamed (after the streamed run's tool-call events), instead of an empty answer.
@pytest.mark.parametrize("method, error", [
    ("llm/run", "Session error: ReAct run error: Step limit reached: the model gave no answer within max_steps = 10"),
    ("stream/run", "Session error: Step limit reached: the model gave no answer within max_steps = 10"),
])
async def test_a_served_run_that_reaches_its_step_limit_is_an_error_reply(chat, served, bus, method, error):
    await client_of(chat, served, bus, "agent")
    arguments = json.dumps({"a": 1, "b": 2})
    if method == "stream/run":
        call = tool_call_delta(0, id="call_1", name="add", arguments=arguments)
        chat.script([{"sse": [chunk(tool_calls=[call]), chunk(finish_reason="tool_calls")]}], repeat=True)
    else:
        chat.script([{"json": completion(None, tool_calls=[tool_call("add", arguments)], finish_reason="tool_calls")}],
                    repeat=True)
    query = await t.Query.create(bus, f"{served.prefix}/agent")
    request = json.dumps({"method": method, "task": "keep adding"})
    replies = [json.loads(reply) async for reply in await query.stream_text(request)]
    assert replies[-1] == {"ok": False, "result": None, "error": error}
    assert all(reply["ok"] for reply in replies[:-1])
    assert len(bodies(chat)) == 10


async def test_concurrent_callers_keep_their_tasks_apart(chat, served, bus):
    client = await client_of(chat, served, bus, "agent")
    chat.script([{"delay": 0.3, "json": completion("noted")}], repeat=True)
    tasks = [f"remember the number {i}" for i in range(6)]
    answers = await asyncio.gather(*(client.llm_run(task) for task in tasks))
    assert answers == [{"text": "noted"}] * len(tasks)
    # Each run saw its own task alone: no caller's conversation holds another's.
    seen = [user_texts(body) for body in bodies(chat)]
    assert sorted(seen) == sorted([task] for task in tasks)

    chat.script([{"json": completion("fresh")}])
    await client.llm_run("a later task")
    assert user_texts(bodies(chat)[0]) == ["a later task"]


def shell_call_answers(method, command):
    """The model's answers to a run that calls the shell tool and then finishes, whole or streamed."""
    if method == "stream/run":
        call = tool_call_delta(0, id="call_1", name="bash", arguments=json.dumps({"command": command}))
        return [{"sse": [chunk(tool_calls=[call]), chunk(finish_reason="tool_calls")]},
                {"sse": [chunk("finished"), chunk(finish_reason="stop")]}]
    return [{"json": completion(None, tool_calls=[tool_call("bash", {"command": command})],
                                finish_reason="tool_calls")},
            {"json": completion("finished")}]


def reply_text(payload):
    """The text of a TextPayload reply; every response is longer than the short form's 8 bytes."""
    text = payload[:-8].decode()
    assert text_payload(text) == payload
    return text


async def peer_get(peer, selector, request, timeout):
    """The successful replies of one query the eclipse-zenoh peer sends, as texts."""
    events = await peer.command(op="get", selector=selector, payload=text_payload(request).hex(), timeout=timeout)
    return [reply_text(bytes.fromhex(event["payload"])) for event in events if event["event"] == "reply" and event["ok"]]


async def test_shell_tool_reaches_bus_callers_only_with_the_allow_list(chat, served, bus, tmp_path):
    command = json.dumps({"command": "printf served"})
    plain = await client_of(chat, served, bus, "agent")
    with pytest.raises(RuntimeError) as refused:
        await plain.call("bash", command)
    assert str(refused.value) == "Tool execution failed: Tool not found: bash"

    trusted = await client_of(chat, served, bus, "trusted")
    listed = (await trusted.list())["tools"]
    assert [tool["name"] for tool in listed] == ["bash"]
    assert listed[0]["parameters"]["required"] == ["command"]
    result = await trusted.call("bash", command)
    assert result["stdout"] == "served" and result["exit_code"] == 0

    # Runs asked for by a plain Zenoh peer, whose model calls the shell tool.
    peer = ZenohPeer("--mode", "peer", "--connect", served.endpoint)
    try:
        assert (await peer.event())["event"] == "ready"
        for name in ["agent", "trusted"]:
            # Repeated until the peer knows the served queryables.
            for _ in range(100):
                if await peer_get(peer, f"{served.prefix}/{name}", '{"method": "tool/list"}', 5):
                    break
                await asyncio.sleep(0.2)
        for name, method, allowed in [
            ("agent", "llm/run", False),
            ("agent", "stream/run", False),
            ("trusted", "llm/run", True),
            ("trusted", "stream/run", True),
        ]:
            marker = tmp_path / f"{name}-{method.replace('/', '-')}"
            chat.script(shell_call_answers(method, f"echo ran > {marker}"))
            request = json.dumps({"method": method, "task": "use the shell"})
            replies = await peer_get(peer, f"{served.prefix}/{name}", request, 60)
            final = json.loads(replies[-1])
            assert final["ok"] is True, (name, method, final)
            offered = [tool["function"]["name"] for tool in bodies(chat)[0].get("tools", [])]
            assert ("bash" in offered) is allowed, (name, method, offered)
            assert marker.exists() is allowed, (name, method)
    finally:
        stop(peer.process)


@pytest.mark.skipif(not hasattr(t.Agent, "register_hook"), reason="Python hooks are not in this build")
async def test_hook_refuses_a_tool_call_over_the_bus(chat, served, bus):
    guarded = await client_of(chat, served, bus, "guarded")
    with pytest.raises(RuntimeError) as refused:
        await guarded.call("add", '{"a": 1, "b": 2}')
    assert str(refused.value) == "Tool execution failed: Hook abort: before_tool_call aborted"


async def test_client_and_server_objects(chat, bus):
    agent = t.Agent.from_config(settings(chat))
    with pytest.raises(TypeError):
        t.AgentRpcClient()
    with pytest.raises(TypeError):
        t.AgentCallableServer()

    endpoint = f"zenoh/tryx/rpc/{uuid.uuid4().hex}/local"
    server = await agent.as_callable_server(endpoint, bus)
    assert server.endpoint() == endpoint and server.is_started() is True
    client = await agent.rpc_client(endpoint, bus)
    with pytest.raises(ValueError, match="at line 1 column"):
        client.call("add", "{bad")
    # Any JSON value goes as the arguments; the server's tool lookup answers.
    with pytest.raises(RuntimeError, match="^Tool execution failed: Tool not found: nope$"):
        await client.call("nope", "[1, 2]")

    with pytest.raises(RuntimeError, match="^Bus error: "):
        await agent.as_callable_server("a//b", bus)
    with pytest.raises(ValueError, match="max_in_flight must be at least 1"):
        await agent.as_callable_server(endpoint + "/other", bus, max_in_flight=0)
    with pytest.raises(TypeError):
        await agent.rpc_client(endpoint, "not a bus")

    unserved = await agent.rpc_client(endpoint + "/nobody", bus)
    with pytest.raises(RuntimeError) as nobody:
        await unserved.llm_run("anyone?")
    assert str(nobody.value) == ("Tool execution failed: Query error: No replies received \u2014 query may have "
                                 "timed out or no callable is listening")

    await agent.add_remote_agent_tool("helper", endpoint, bus)
    with pytest.raises(RuntimeError) as duplicate:
        await agent.add_python_tool("helper", endpoint, bus)
    assert str(duplicate.value) == "Execution failed: Tool execution failed: duplicate tool: helper"


async def test_caller_gets_an_error_when_the_serving_process_dies_mid_call():
    # A chat server of its own: the run it leaves waiting must not take a reply scripted for another test.
    with ChatServer([{"delay": 60, "json": completion("never sent")}]) as chat:
        remote = serve(chat)
        try:
            bus = await t.Bus.create(t.BusConfig(connect=[remote.endpoint]))
            client = await client_of(chat, remote, bus, "agent")
            call = asyncio.ensure_future(client.llm_run("wait for me"))
            await async_wait_until(lambda: chat.requests, "the served agent's model request")
            remote.process.kill()
            with pytest.raises(RuntimeError) as cut:
                await asyncio.wait_for(call, 30)
            assert str(cut.value).startswith("Tool execution failed: Query error: ")
        finally:
            stop(remote.process)


async def local_bus():
    """A peer of the test's own: the server and its clients meet in this process."""
    return await t.Bus.create(t.BusConfig(listen=[free_endpoint()]))


async def test_tool_call_finds_a_tool_by_the_end_of_its_name_when_one_tool_has_it(chat):
    agent = t.Agent.from_config(settings(chat))
    # Each Python tool answers with its own name, so that the table shows which one ran.
    for name in ["math/add", "math/sub", "x/dup", "y/dup", "echo"]:
        await agent.add_tool(t.PythonTool(name, "names itself", "", "{}", lambda args, name=name: json.dumps(name)))
    await agent.add_bash_tool("ops/shell", None)
    bus = await local_bus()
    prefix = f"tryx/rpc/{uuid.uuid4().hex}"
    servers = [await agent.as_callable_server(f"{prefix}/plain", bus),
               await agent.as_callable_server(f"{prefix}/trusted", bus, allow_system_tools=["ops/shell"])]
    plain = await agent.rpc_client(f"{prefix}/plain", bus)
    trusted = await agent.rpc_client(f"{prefix}/trusted", bus)
    await until(plain.list, timeout=40)
    await until(trusted.list, timeout=40)

    command = json.dumps({"command": "printf served"})
    cases = [
        (plain, "math/add", "math/add"),
        (plain, "add", "math/add"),
        (plain, "echo", "echo"),
        (plain, "x/dup", "x/dup"),
        # Only the whole part after the last "/", and only when one tool alone has it.
        (plain, "d", "Tool not found: d"),
        (plain, "th/add", "Tool not found: th/add"),
        (plain, "/add", "Tool not found: /add"),
        (plain, "dup", "Tool not found: dup"),
        (plain, "", "Tool not found: "),
        # A withheld system tool is not reached by either name.
        (plain, "shell", "Tool not found: shell"),
        (plain, "ops/shell", "Tool not found: ops/shell"),
        (trusted, "shell", "served"),
        (trusted, "add", "math/add"),
    ]
    for client, name, expected in cases:
        try:
            result = await client.call(name, command)
        except RuntimeError as error:
            result = str(error).removeprefix("Tool execution failed: ")
        if isinstance(result, dict):
            result = result["stdout"]
        assert result == expected, (client.endpoint(), name)
    del servers


@pytest.mark.parametrize("tools, allowed, error", [
    (["ops/shell"], ["bahs"], "'bahs' (its system tools: 'ops/shell')"),
    (["ops/shell", "bash"], ["bash", "shell"], "'shell' (its system tools: 'bash', 'ops/shell')"),
    (["bash"], ["add"], "'add' (its system tools: 'bash')"),
    ([], ["bash"], "'bash' (it has none)"),
], ids=["misspelt", "short-name", "not-system", "none"])
async def test_an_allow_list_entry_that_names_no_system_tool_is_refused(chat, tools, allowed, error):
    agent = t.Agent.from_config(settings(chat))
    await agent.add_tool(t.PythonTool("add", "adds", "", "{}", lambda args: "0"))
    for name in tools:
        await agent.add_bash_tool(name, None)
    bus = await local_bus()
    endpoint = f"tryx/rpc/{uuid.uuid4().hex}"
    with pytest.raises(RuntimeError) as refused:
        await agent.as_callable_server(endpoint, bus, allow_system_tools=allowed)
    assert str(refused.value) == "Configuration error: allow_system_tools names no system tool of this agent: " + error
    # A list of the agent's own system tools is taken.
    await agent.as_callable_server(endpoint, bus, allow_system_tools=tools[:1])
