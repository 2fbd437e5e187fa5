"""Callers and callables on one real Zenoh session: echo and handlers, refused starts, and calls cancelled at any
moment leaving later calls their own replies."""

import asyncio
import threading

import pytest

import tryx_native as t
from fixtures.bus_helpers import NO_REPLIES, take_or_cancel
from fixtures.common import async_wait_until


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


async def test_a_callable_answers_calls_that_arrive_while_its_handler_runs(bus, key):
    # The first call's handler returns only once the second call's handler has run; a failing call in between
    # gets its own error, and each call its own reply.
    first_inside, second_ran = threading.Event(), threading.Event()

    def handler(text):
        if text == "first":
            first_inside.set()
            return "re:first" if second_ran.wait(60) else "second never ran"
        if text == "bad":
            raise ValueError(text)
        second_ran.set()
        return "re:" + text

    callable_ = await t.Callable.create(bus, key)
    await callable_.run(handler)
    caller = await t.Caller.create(bus, key)
    first = asyncio.ensure_future(caller.call_text("first"))
    await async_wait_until(first_inside.is_set, "the first handler to run")
    with pytest.raises(RuntimeError) as raised:
        await (await t.Query.create(bus, key)).query_text_timeout_ms("bad", 5000)
    assert str(raised.value) == NO_REPLIES
    assert await caller.call_text("second") == "re:second"
    assert await first == "re:first"


async def test_a_queryable_answers_one_query_at_a_time(bus, key):
    lock = threading.Lock()
    inside, most = [0], [0]

    def handler(text):
        with lock:
            inside[0] += 1
            most[0] = max(most[0], inside[0])
        threading.Event().wait(0.01)  # gives a second query the time to be taken, were it to be
        with lock:
            inside[0] -= 1
        return text

    queryable = await t.Queryable.create(bus, key)
    await queryable.run(handler)
    query = await t.Query.create(bus, key)
    texts = [str(n) for n in range(8)]
    assert await asyncio.gather(*(query.query_text(text) for text in texts)) == texts
    assert most[0] == 1
