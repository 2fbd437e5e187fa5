"""Callers and callables on one real Zenoh session: echo and handlers, refused starts, and calls cancelled at any
moment leaving later calls their own replies."""

import asyncio

import pytest

import tryx_native as t
from fixtures.bus_helpers import NO_REPLIES, take_or_cancel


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

    failing = await t.Callable.create(bus, key + "/fail")
    await failing.run(lambda text: 1 / 0)
    with pytest.raises(RuntimeError) as raised:
        await (await t.Caller.create(bus, key + "/fail")).call_text("x")
    assert str(raised.value) == NO_REPLIES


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
