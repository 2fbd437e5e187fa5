"""Queries and queryables on real Zenoh sessions: repliers, start sequences, text, JSON and streamed handlers,
errors as the querier reads them, and stream reads cancelled or timed out at any moment."""

import asyncio
import gc
import json
import uuid

import pytest

import tryx_native as t
from fixtures.bus_helpers import NO_REPLIES, collect_through_wait_for, take_or_cancel
from fixtures.common import async_wait_until, free_endpoint


async def test_queries_with_no_one_and_several_repliers(bus, key):
    query = await t.Query.create(bus, key)
    assert query.topic() == key
    with pytest.raises(RuntimeError) as raised:
        await query.query_text_timeout_ms("x", 300)
    assert str(raised.value) == NO_REPLIES

    echo = await t.Queryable.create(bus, key)
    other = await t.Queryable.create(bus, key, handler=lambda text: "other")
    await echo.start()
    await other.start()
    assert await query.query_text("") in ("", "other")
    assert await query.query_text_timeout_ms("ping", 5000) in ("ping", "other")


async def test_queryable_start_sequences(bus, key):
    queryable = await t.Queryable.create(bus, key)
    await queryable.run(lambda text: text.upper())
    for start, text in [(queryable.start, "Not connected"), (lambda: queryable.run(str), "Already started"),
                        (lambda: queryable.run_json(str), "Already started"),
                        (lambda: queryable.run_stream(str), "Already started")]:
        with pytest.raises(RuntimeError) as raised:
            await start()
        assert str(raised.value) == text
    # The handler that was serving goes on serving.
    assert await (await t.Query.create(bus, key)).query_text("abc") == "ABC"

    second = await t.Queryable.create(bus, key + "/2")
    await second.start()
    with pytest.raises(RuntimeError, match="^Already started$"):
        await second.run(str)


async def test_text_and_json_handlers(bus, key):
    text_queryable = await t.Queryable.create(bus, key + "/text")

    async def shout(text):
        await asyncio.sleep(0)
        return text.upper()

    await text_queryable.run(shout)
    json_queryable = await t.Queryable.create(bus, key + "/json")
    await json_queryable.run_json(lambda value: {"got": value, "b": [1, 2]})
    assert await (await t.Query.create(bus, key + "/text")).query_text("hi") == "HI"
    query = await t.Query.create(bus, key + "/json")
    assert await query.query_text('{"k": [1, 2]}') == '{"b":[1,2],"got":{"k":[1,2]}}'
    with pytest.raises(RuntimeError, match="^Query error: Handler error: Query error: .* at line 1 column "):
        await query.query_text_timeout_ms("not json", 2000)


async def collect(iterator):
    return [text async for text in iterator]


@pytest.mark.timeout(60)
@pytest.mark.parametrize("count", [0, 3, 40])
async def test_streams_of_any_length(bus, key, count):
    # More chunks than the reply channel holds must flow while the handler runs.
    def handler(request, sender):
        for i in range(int(request)):
            sender.send(f"chunk {i}")

    queryable = await t.Queryable.create(bus, key)
    await queryable.run_stream(handler)
    query = await t.Query.create(bus, key)
    iterator = await query.stream_text(str(count))
    assert await collect(iterator) == [f"chunk {i}" for i in range(count)]
    with pytest.raises(StopAsyncIteration, match="Stream exhausted"):
        await iterator.__anext__()


@pytest.mark.timeout(60)
async def test_stream_handler_errors_and_late_sends(bus, key):
    kept = []

    async def handler(request, sender):
        sender.close()
        sender.send("a")
        sender.send("b")
        kept.append(sender)
        if request == "fail":
            raise ValueError("bad request")

    queryable = await t.Queryable.create(bus, key)
    await queryable.run_stream(handler)
    query = await t.Query.create(bus, key)
    assert await collect(await query.stream_text("ok")) == ["a", "b"]
    # The stream ended with the handler: a kept sender is closed.
    with pytest.raises(RuntimeError, match="^channel closed$"):
        kept[0].send("late")

    iterator = await query.stream_text("fail")
    assert await iterator.__anext__() == "a"
    assert await iterator.__anext__() == "b"
    with pytest.raises(RuntimeError) as raised:
        await iterator.__anext__()
    # The serving side's error text reaches the querier as text.
    assert str(raised.value) == "Query error: Stream handler error: Query error: ValueError: bad request"
    with pytest.raises(StopAsyncIteration, match="Stream complete"):
        await iterator.__anext__()
    with pytest.raises(TypeError, match="argument 'chunk'"):
        kept[0].send(5)


async def test_releasing_a_serving_queryable_stops_it(bus, key):
    queryable = await t.Queryable.create(bus, key)
    await queryable.start()
    query = await t.Query.create(bus, key)
    assert await query.query_text("x") == "x"
    del queryable
    gc.collect()

    async def unanswered():
        try:
            await query.query_text_timeout_ms("x", 500)
        except RuntimeError as error:
            assert str(error) == NO_REPLIES
            return True
        return False

    await async_wait_until(unanswered, "the released queryable to stop answering")


async def counting_stream(bus, key, count):
    """A streamed query whose replies are "0" .. str(count - 1): its queryable (keep it) and its iterator."""

    async def handler(request, sender):
        for i in range(count):
            sender.send(str(i))

    queryable = await t.Queryable.create(bus, key)
    await queryable.run_stream(handler)
    return queryable, await (await t.Query.create(bus, key)).stream_text("go")


@pytest.mark.timeout(120)
async def test_stream_reads_timed_out_by_wait_for_lose_and_repeat_nothing(bus, key):
    count = 1000
    _queryable, iterator = await counting_stream(bus, key, count)
    # The stream's own end says when everything came.
    received = await collect_through_wait_for(iterator.__anext__, count, asyncio.Event(), None)
    assert received == [str(i) for i in range(count)]


async def test_a_cancelled_stream_read_leaves_its_reply_for_the_next(bus, key):
    count = 200
    _queryable, iterator = await counting_stream(bus, key, count)
    received = []
    attempt = 0
    while True:
        attempt += 1
        read = iterator.__anext__()
        try:
            # Every sixth read is awaited whole, so the stream makes progress however slow the machine is.
            text = await (read if attempt % 6 == 0 else take_or_cancel(read, attempt % 6))
        except StopAsyncIteration:
            break
        if text is not None:
            received.append(text)
    assert received == [str(i) for i in range(count)]


async def test_json_handler_conversion_failure_is_reported_by_its_text(bus, key):
    queryable = await t.Queryable.create(bus, key)
    await queryable.run_json(lambda value: float("nan"))
    iterator = await (await t.Query.create(bus, key)).stream_text("1")
    with pytest.raises(RuntimeError) as raised:
        await iterator.__anext__()
    assert str(raised.value) == (
        "Query error: Handler error: Query error: Float must be a finite number for JSON conversion"
    )


@pytest.mark.parametrize("result, reason", [
    (1, r"TypeError: .*int"),
    ("\ud800", r"UnicodeEncodeError: .*surrogate"),
])
async def test_a_text_handler_result_that_is_not_a_reply_text_is_reported(bus, key, result, reason):
    queryable = await t.Queryable.create(bus, key)
    await queryable.run(lambda text: result)
    iterator = await (await t.Query.create(bus, key)).stream_text("1")
    with pytest.raises(RuntimeError, match="^Query error: Handler error: Query error: Query error: " + reason):
        await iterator.__anext__()


@pytest.mark.timeout(60)
async def test_error_replies_of_another_implementation_read_as_text():
    zenoh = pytest.importorskip("zenoh")

    endpoint = free_endpoint()
    bus = await t.Bus.create(t.BusConfig(listen=[endpoint]))
    config = {"mode": "peer", "scouting": {"multicast": {"enabled": False}}, "connect": {"endpoints": [endpoint]}}
    peer = zenoh.open(zenoh.Config.from_json5(json.dumps(config)))
    key = f"tryx/test/{uuid.uuid4().hex}"
    errors = {"text": "Timeout".encode(), "bytes": b"\xff\xfe\x00"}
    queryables = [
        peer.declare_queryable(f"{key}/{name}", lambda query, payload=payload: query.reply_err(payload))
        for name, payload in errors.items()
    ]
    try:
        query = await t.Query.create(bus, f"{key}/text")
        # The peer's queryable may take a moment to be known here.
        for _ in range(100):
            iterator = await query.stream_text("x")
            try:
                await iterator.__anext__()
            except StopAsyncIteration:
                await asyncio.sleep(0.05)
                continue
            except RuntimeError as error:
                assert str(error) == "Query error: Timeout"
                break
        else:
            pytest.fail("the peer's queryable was never reached")
        iterator = await (await t.Query.create(bus, f"{key}/bytes")).stream_text("x")
        with pytest.raises(RuntimeError) as raised:
            await iterator.__anext__()
        assert str(raised.value) == "Query error: query returned an error with a 3-byte payload and encoding zenoh/bytes"
    finally:
        for queryable in queryables:
            queryable.undeclare()
        peer.close()
