"""Callers and callables on one real Zenoh session: echo and handlers, refused starts, and calls cancelled at any
moment leaving later calls their own replies."""

import asyncio
import json
import threading
import time

import pytest

import tryx_native as t
from fixtures.bus_helpers import NO_REPLIES, take_or_cancel
from fixtures.chat_server import completion, tool_call
from fixtures.common import async_wait_until, free_endpoint, make_agent


async def test_caller_and_callable(bus, key):
    caller = await t.Caller.create(bus, key)
    callable_ = await t.Callable.create(bus, key)
    assert await callable_.is_started() is False
    with pytest.raises(RuntimeError) as raised:
        await caller.call_text("x")
    assert str(raised.value) == NO_REPLIES
    await callable_.start()
    assert await callable_.is_started() is True
    assert await caller.call_text("") == ""
    assert await caller.call_text("hello") == "hello"
    for start in (callable_.start, lambda: callable_.run(str), lambda: callable_.run_json(str)):
        with pytest.raises(RuntimeError, match="^Already started$"):
            await start()



async def test_calls_cancelled_at_any_moment_leave_later_calls_their_own_replies(bus, key):
    callable_ = await t.Callable.create(bus, key)
    await callable_.run(lambda text: "re:" + text)
    caller = await t.Caller.create(bus, key)
    query = await t.Query.create(bus, key)
    # Cancelled before the reply, as it arrives and after it; each later call gets its own reply.
    for attempt in range(200):
        call = caller.call_text(str(attempt)) if attempt % 2 else query.query_text_timeout_ms(str(attempt), 5000)
        reply = await take_or_cancel(call, attempt % 7)
        assert reply in (None, f"re:{attempt}")
    texts = [str(n) for n in range(100)]
    assert await asyncio.gather(*(caller.call_text(text) for text in texts)) == ["re:" + text for text in texts]


async def test_callable_with_an_invalid_uri_keeps_its_handler(bus, key):
    bad = await t.Callable.create(bus, "")
    with pytest.raises(RuntimeError, match="^Query error: "):
        await bad.run_json(lambda value: value)
    assert await bad.is_started() is False


async def test_callable_json_handler(bus, key):
    callable_ = await t.Callable.create(bus, key)
    await callable_.run_json(lambda value: {"sum": sum(value), "items": value})
    caller = await t.Caller.create(bus, key)
    assert await caller.call_text("[1, 2]") == '{"items":[1,2],"sum":3}'


async def serve_with(bus, key, kind, handler):
    """A Callable or a Queryable on `key` answering through `handler`, and the call that reaches it."""
    if kind == "Callable":
        served = await t.Callable.create(bus, key)
        await served.run(handler)
        return served, (await t.Caller.create(bus, key)).call_text
    served = await t.Queryable.create(bus, key)
    await served.run(handler)
    return served, (await t.Query.create(bus, key)).query_text


# Handlers that keep state without a lock rely on this: one call at a time, in arrival order.
@pytest.mark.parametrize("kind", ["Callable", "Queryable"])
async def test_one_call_at_a_time_in_arrival_order(bus, key, kind):
    lock = threading.Lock()
    inside, most, seen = [0], [0], []

    def handler(text):
        with lock:
            inside[0] += 1
            most[0] = max(most[0], inside[0])
            seen.append(text)
        time.sleep(0.05)  # long enough for the next call to be taken at once, were it to be
        with lock:
            inside[0] -= 1
        return "re:" + text

    served, call = await serve_with(bus, key, kind, handler)
    texts = [str(n) for n in range(5)]
    answered = []
    futures = [call(text) for text in texts]
    for future in futures:
        future.add_done_callback(lambda done: answered.append(done.result()))
    assert await asyncio.gather(*futures) == ["re:" + text for text in texts]
    assert most[0] == 1
    assert seen == texts
    assert answered == ["re:" + text for text in texts]


HANDLER_ERROR = "Handler error: Query error: ZeroDivisionError: division by zero"


async def caller_call_text(bus, key, server):
    return await (await t.Caller.create(bus, key)).call_text("x")


async def query_text(bus, key, server):
    return await (await t.Query.create(bus, key)).query_text("x")


async def query_text_timeout_ms(bus, key, server):
    return await (await t.Query.create(bus, key)).query_text_timeout_ms("x", 5000)


async def rpc_client_list(bus, key, server):
    return await (await make_agent().rpc_client(key, bus)).list()


async def remote_agent_tool(bus, key, server):
    """Raises what an agent's model is told when its remote agent tool reaches the handler."""
    server.script([{"json": completion(None, tool_calls=[tool_call("helper", {"task": "x"})],
                                       finish_reason="tool_calls")},
                   {"json": completion("done")}])
    agent = make_agent(server)
    await agent.add_remote_agent_tool("helper", key, bus)
    assert await agent.react("ask the helper") == "done"
    [told] = [m["content"] for m in json.loads(server.requests[1]["body"])["messages"] if m["role"] == "tool"]
    raise RuntimeError(told)


# Every way Python waits for a first reply hears the handler's failure rather than that nobody listens.
@pytest.mark.parametrize("kind", ["Callable", "Queryable"])
@pytest.mark.parametrize(("call", "expected"), [pytest.param(call, expected, id=call.__name__) for call, expected in [
    (caller_call_text, "Query error: " + HANDLER_ERROR),
    (query_text, "Query error: " + HANDLER_ERROR),
    (query_text_timeout_ms, "Query error: " + HANDLER_ERROR),
    (rpc_client_list, "Tool execution failed: Query error: " + HANDLER_ERROR),
    (remote_agent_tool, 'Error: Tool error: Failed("Tool execution failed: Query error: ' + HANDLER_ERROR + '")'),
]])
async def test_a_handlers_error_reaches_its_caller(bus, key, server, kind, call, expected):
    served, _ = await serve_with(bus, key, kind, lambda text: 1 / 0)
    with pytest.raises(RuntimeError) as raised:
        await call(bus, key, server)
    assert str(raised.value) == expected


@pytest.mark.timeout(120)
async def test_a_flooded_callable_whose_handler_blocks_holds_one_thread(server, key):
    # An eclipse-zenoh peer floods a callable whose handler blocks: it takes one call and the rest wait their
    # turn, so another callable, a subscriber callback and an agent's Python tool still answer meanwhile.
    zenoh = pytest.importorskip("zenoh")
    from test_bus_processes import text_payload

    endpoint = free_endpoint()
    bus = await t.Bus.create(t.BusConfig(listen=[endpoint]))
    config = {"mode": "peer", "scouting": {"multicast": {"enabled": False}}, "connect": {"endpoints": [endpoint]}}
    peer = zenoh.open(zenoh.Config.from_json5(json.dumps(config)))
    release = threading.Event()
    entered = []

    def blocking(text):
        if text == "probe":
            return "ready"
        entered.append(text)
        release.wait(60)
        return "late"

    flooded = await t.Callable.create(bus, f"{key}/flooded")
    await flooded.run(blocking)
    pending = []
    try:
        def probe():
            replies = peer.get(f"{key}/flooded", payload=text_payload("probe"), timeout=2)
            return any(reply.ok is not None for reply in replies)

        # The peer may take a moment to know the callable.
        await async_wait_until(lambda: asyncio.to_thread(probe), "the peer to reach the callable")
        pending = [peer.get(f"{key}/flooded", payload=text_payload("flood"), timeout=60) for _ in range(300)]
        await async_wait_until(lambda: entered, "the flooded handler to block")

        other = await t.Callable.create(bus, f"{key}/other")
        await other.run(lambda text: "re:" + text)
        assert await (await t.Caller.create(bus, f"{key}/other")).call_text("x") == "re:x"

        heard = []
        subscriber = await t.Subscriber.create(bus, f"{key}/topic")
        receiving = asyncio.ensure_future(subscriber.run(heard.append))

        async def published_and_heard():
            await bus.publish_text(f"{key}/topic", "hello")
            return heard

        await async_wait_until(published_and_heard, "the subscriber callback to run")
        assert heard[0] == "hello"
        receiving.cancel()

        server.script([{"json": completion(None, tool_calls=[tool_call("add", '{"a":1,"b":2}')],
                                           finish_reason="tool_calls")},
                       {"json": completion("3")}])
        agent = make_agent(server)
        await agent.add_tool(t.PythonTool("add", "adds", "", '{"type":"object"}', lambda args: "3"))
        assert await agent.react("1+2?") == "3"
        sent = json.loads(server.requests[1]["body"])["messages"]
        assert [m["content"] for m in sent if m["role"] == "tool"] == ["3"]

        assert entered == ["flood"]
    finally:
        release.set()
        pending.clear()
        peer.close()
