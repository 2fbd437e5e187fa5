"""The bus classes over real Zenoh sessions: settings, publish and subscribe, queries, queryables, callables."""

import asyncio
import gc
import socket
import subprocess
import sys
import uuid

import pytest

import tryx_native as t

NO_REPLIES = "Query error: No replies received \u2014 query may have timed out or no callable is listening"


def free_endpoint():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return f"tcp/127.0.0.1:{s.getsockname()[1]}"


@pytest.fixture
async def bus():
    # A session of its own that finds no other peer: listening on loopback, connecting to nothing.
    return await t.Bus.create(t.BusConfig(listen=[free_endpoint()]))


@pytest.fixture
def key():
    return f"tryx/test/{uuid.uuid4().hex}"


def test_bus_config_fields():
    config = t.BusConfig()
    assert (config.mode, config.connect, config.listen, config.peer) == ("peer", None, None, None)
    config.connect = ("tcp/h:1",)
    read = config.connect
    read.append("x")
    assert config.connect == ["tcp/h:1"]
    config.mode = "router"
    config.peer = None
    assert config.mode == "router"
    with pytest.raises(TypeError, match="argument 'listen'"):
        t.BusConfig(listen="tcp/h:1")
    with pytest.raises(TypeError, match="^argument 'mode': 'None' is not an instance of 'str'$"):
        t.BusConfig(mode=None)
    assert t.BusConfig("router").mode == "router"


@pytest.mark.parametrize(
    "config, error",
    [
        (lambda: t.BusConfig(mode="router", listen=[free_endpoint()], peer="ignored"), None),
        (lambda: t.BusConfig(listen=[]), None),
        # A mode other than the three is refused, not taken as a peer that listens on every interface.
        (lambda: t.BusConfig(mode="Router", listen=[free_endpoint()]), 'Session error: unknown bus mode "Router"'),
        # A configuration text the messaging layer refuses is reported, not replaced by its defaults.
        (lambda: t.BusConfig(listen=["not a locator"]), "Session error: "),
    ],
)
async def test_bus_create_from_a_config(config, error):
    if error is None:
        assert isinstance(await t.Bus.create(config()), t.Bus)
    else:
        with pytest.raises(RuntimeError) as raised:
            await t.Bus.create(config())
        assert str(raised.value).startswith(error)


async def test_a_listen_endpoint_in_use_is_a_session_error():
    endpoint = free_endpoint()
    first = await t.Bus.create(t.BusConfig(listen=[endpoint]))
    with pytest.raises(RuntimeError, match="^Session error: "):
        await t.Bus.create(t.BusConfig(listen=[endpoint]))
    del first


@pytest.mark.parametrize(
    "files, expect_error",
    [
        ({}, False),
        ({"bus.json": '{"bus": {"mode": 5, "listen": "x"}}'}, False),
        ({"bus.json": '{"bus": {"mode": "clients"}}'}, True),
        ({"bus.yaml": "bus:\n  listen: ['not a locator']\n"}, True),
    ],
)
async def test_bus_create_reads_the_bus_section_of_the_configuration_files(tmp_path, monkeypatch, files, expect_error):
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.chdir(tmp_path)
    conf = tmp_path / ".ryx" / "conf"
    conf.mkdir(parents=True)
    for name, text in files.items():
        (conf / name).write_text(text)
    if expect_error:
        with pytest.raises(RuntimeError, match="^Session error: "):
            await t.Bus.create()
    else:
        assert isinstance(await t.Bus.create(), t.Bus)


TEXTS = ["", "hello", "12345678", "123456789", "x" * 5000, "h\u00e9llo w\u00f6rld \u2603", "\u20ac\u20ac\u20ac"]


async def test_texts_arrive_unchanged_through_bus_and_publisher(bus, key):
    subscriber = await t.Subscriber.create(bus, key)
    publisher = await t.Publisher.create(bus, key)
    assert publisher.topic() == key
    for text in TEXTS:
        assert await bus.publish_text(key, text) == ()
        assert await subscriber.recv_with_timeout_ms(5000) == text
        await publisher.publish_text(text)
        assert await subscriber.recv() == text


async def test_publish_json_is_compact_with_sorted_keys(bus, key):
    subscriber = await t.Subscriber.create(bus, key)
    await bus.publish_json(key, {"b": 1, "a": [1, 2.5, "s"]})
    assert await subscriber.recv_with_timeout_ms(5000) == '{"a":[1,2.5,"s"],"b":1}'
    await bus.publish_json(key, None)
    assert await subscriber.recv_json_with_timeout_ms(5000) is None
    await bus.publish_json(key, {"k": [1, 2]})
    assert await subscriber.recv_json_with_timeout_ms(5000) == {"k": [1, 2]}
    with pytest.raises(ValueError):
        bus.publish_json(key, {1, 2})


async def test_time_outs(bus, key):
    subscriber = await t.Subscriber.create(bus, key)
    assert await subscriber.recv_with_timeout_ms(0) is None
    await bus.publish_text(key, "queued")
    await asyncio.sleep(0.2)
    assert await subscriber.recv_with_timeout_ms(0) == "queued"
    # The largest time-out is clamped instead of overflowing the clock.
    waiting = asyncio.ensure_future(subscriber.recv_with_timeout_ms(2**64 - 1))
    await asyncio.sleep(0.1)
    await bus.publish_text(key, "late")
    assert await asyncio.wait_for(waiting, 5) == "late"
    with pytest.raises(OverflowError):
        subscriber.recv_with_timeout_ms(-1)


async def test_invalid_topics(bus):
    with pytest.raises(RuntimeError, match="^Subscriber error: "):
        await t.Subscriber.create(bus, "")
    with pytest.raises(RuntimeError, match="^Session error: "):
        await bus.publish_text("a//b", "x")
    publisher = await t.Publisher.create(bus, "")
    assert publisher.topic() == ""
    with pytest.raises(RuntimeError, match="^Session error: "):
        await publisher.publish_text("x")
    with pytest.raises(RuntimeError, match="^Query error: "):
        await t.Queryable.create(bus, "a/b/")


async def test_run_stops_at_the_callbacks_exception_and_keeps_the_rest(bus, key):
    subscriber = await t.Subscriber.create(bus, key)
    seen = []

    def callback(text):
        seen.append(text)
        raise ValueError("stop")

    await bus.publish_text(key, "first")
    await bus.publish_text(key, "second")
    with pytest.raises(ValueError, match="stop"):
        await subscriber.run(callback)
    assert seen == ["first"]
    assert await subscriber.recv_with_timeout_ms(5000) == "second"


async def test_run_hands_over_queued_texts_in_order_and_keeps_those_after_a_failure(bus, key):
    subscriber = await t.Subscriber.create(bus, key)
    seen = []

    def callback(text):
        seen.append(text)
        if text == "9":
            raise ValueError("stop at 9")

    # Queued before the loop starts, so they are handed over together.
    for i in range(50):
        await bus.publish_text(key, str(i))
    with pytest.raises(ValueError, match="stop at 9"):
        await subscriber.run(callback)
    assert seen == [str(i) for i in range(10)]
    rest = [await subscriber.recv_with_timeout_ms(5000) for _ in range(40)]
    assert rest == [str(i) for i in range(10, 50)]

    # The same for a JSON text that does not parse.
    for text in ["1", "[2]", "not json", "3"]:
        await bus.publish_text(key, text)
    values = []
    with pytest.raises(RuntimeError):
        await subscriber.run_json(values.append)
    assert values == [1, [2]]
    assert await subscriber.recv_with_timeout_ms(5000) == "3"


async def test_run_runs_coroutine_callbacks_to_completion(bus, key):
    subscriber = await t.Subscriber.create(bus, key)
    seen = []

    async def callback(value):
        await asyncio.sleep(0)
        seen.append(value)
        if len(seen) == 2:
            raise KeyError("done")

    await bus.publish_json(key, {"n": 1})
    await bus.publish_json(key, {"n": 2})
    with pytest.raises(KeyError):
        await subscriber.run_json(callback)
    assert seen == [{"n": 1}, {"n": 2}]
    await bus.publish_text(key, "not json")
    with pytest.raises(RuntimeError):
        await subscriber.run_json(lambda value: None)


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
    with pytest.raises(RuntimeError) as raised:
        await query.query_text_timeout_ms("not json", 2000)
    assert str(raised.value) == NO_REPLIES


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
    await asyncio.sleep(0.2)
    with pytest.raises(RuntimeError) as raised:
        await query.query_text_timeout_ms("x", 500)
    assert str(raised.value) == NO_REPLIES


async def test_serving_objects_outlive_the_bus_object(key):
    serving_bus = await t.Bus.create(t.BusConfig(listen=[free_endpoint()]))
    callable_ = await t.Callable.create(serving_bus, key + "/call")
    await callable_.start()
    queryable = await t.Queryable.create(serving_bus, key + "/query")
    await queryable.start()
    subscriber = await t.Subscriber.create(serving_bus, key + "/topic")
    caller = await t.Caller.create(serving_bus, key + "/call")
    query = await t.Query.create(serving_bus, key + "/query")
    publisher = await t.Publisher.create(serving_bus, key + "/topic")
    del serving_bus
    gc.collect()
    await asyncio.sleep(0.2)
    assert await caller.call_text("still here") == "still here"
    assert await query.query_text("and here") == "and here"
    await publisher.publish_text("heard")
    assert await subscriber.recv_with_timeout_ms(5000) == "heard"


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


async def test_concurrent_receives_are_served_in_call_order(bus, key):
    subscriber = await t.Subscriber.create(bus, key)
    publisher = await t.Publisher.create(bus, key)
    for trial in range(10):
        receives = [subscriber.recv() for _ in range(5)]
        texts = [f"{trial}-{i}" for i in range(5)]
        for text in texts:
            await publisher.publish_text(text)
        assert await asyncio.gather(*receives) == texts


async def take_or_cancel(future, turns):
    """Lets the loop run `turns` times, then cancels the receive; its value when it was resolved first."""
    for _ in range(turns):
        await asyncio.sleep(0)
    if future.cancel():
        return None
    return await future


@pytest.mark.timeout(120)
async def test_cancelled_receives_leave_their_texts_for_the_next(bus, key):
    subscriber = await t.Subscriber.create(bus, key)
    publisher = await t.Publisher.create(bus, key)
    count = 400
    received = []

    async def publish_all():
        for i in range(count):
            await publisher.publish_text(str(i))
            if i % 20 == 0:
                await asyncio.sleep(0)

    publishing = asyncio.ensure_future(publish_all())
    # Receives cancelled at every moment: before their turn, while waiting, and just as their text arrives.
    for attempt in range(20 * count):
        if len(received) == count:
            break
        receive = subscriber.recv_with_timeout_ms(5000) if attempt % 2 else subscriber.recv()
        text = await take_or_cancel(receive, attempt % 5)
        if text is not None:
            received.append(text)
    await publishing
    while len(received) < count:
        text = await subscriber.recv_with_timeout_ms(2000)
        assert text is not None, f"lost texts: got {len(received)} of {count}"
        received.append(text)
    assert received == [str(i) for i in range(count)]


async def collect_through_wait_for(receive, count, done_sending, drain):
    """Receives through asyncio.wait_for with a time-out short enough that it often fires just as the value
    arrives, until the end of the iteration or, once `done_sending` is set, a time-out; then takes what is left
    with `drain` (None at the end)."""
    received = []
    while not (done_sending.is_set() and len(received) >= count):
        try:
            received.append(await asyncio.wait_for(receive(), 0.0005 * (1 + len(received) % 4)))
        except TimeoutError:
            if done_sending.is_set():
                break
        except StopAsyncIteration:
            return received
    while (text := await drain()) is not None:
        received.append(text)
    return received


RECEIVES = {
    "recv": lambda subscriber: subscriber.recv(),
    "recv_with_timeout_ms": lambda subscriber: subscriber.recv_with_timeout_ms(5000),
    "recv_json_with_timeout_ms": lambda subscriber: subscriber.recv_json_with_timeout_ms(5000),
}


@pytest.mark.timeout(120)
@pytest.mark.parametrize("receive", RECEIVES)
async def test_receives_timed_out_by_wait_for_lose_and_repeat_nothing(bus, key, receive):
    subscriber = await t.Subscriber.create(bus, key)
    publisher = await t.Publisher.create(bus, key)
    count = 1000
    done_sending = asyncio.Event()

    async def publish_all():
        for i in range(count):
            await publisher.publish_text(str(i))
            if i % 10 == 0:
                await asyncio.sleep(0)
        done_sending.set()

    publishing = asyncio.ensure_future(publish_all())
    drain = (lambda: subscriber.recv_json_with_timeout_ms(1000)) if "json" in receive else (
        lambda: subscriber.recv_with_timeout_ms(1000))
    received = await collect_through_wait_for(lambda: RECEIVES[receive](subscriber), count, done_sending, drain)
    await publishing
    expected = list(range(count)) if "json" in receive else [str(i) for i in range(count)]
    assert received == expected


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


async def test_a_received_text_whose_future_is_dropped_unread_goes_to_the_next_receive(bus, key):
    subscriber = await t.Subscriber.create(bus, key)
    publisher = await t.Publisher.create(bus, key)
    for first in ("a", "b"):
        pending = subscriber.recv()
        await publisher.publish_text(first)
        await publisher.publish_text(first + "2")
        await asyncio.wait([pending])
        assert pending.done() and not pending.cancelled()
        del pending
        assert await subscriber.recv() == first
        assert await subscriber.recv() == first + "2"
    # A value read by a callback of gather (no coroutine awaits the future itself) was taken.
    reads = [subscriber.recv(), subscriber.recv()]
    await publisher.publish_text("c")
    await publisher.publish_text("d")
    assert await asyncio.gather(*reads) == ["c", "d"]
    del reads
    assert await subscriber.recv_with_timeout_ms(100) is None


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


@pytest.mark.timeout(60)
async def test_error_replies_of_another_implementation_read_as_text():
    zenoh = pytest.importorskip("zenoh")
    import json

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


NON_ASCII_KEYS_SCRIPT = r"""
import asyncio, sys
import tryx_native as t

async def main(endpoint):
    bus = await t.Bus.create(t.BusConfig(listen=[endpoint]))
    failures = []
    for key in ["\u00e9/x", "\u65e5\u672c", "\u00a0x"]:
        publisher = await t.Publisher.create(bus, key)
        for attempt in [
            lambda: bus.publish_text(key, "x"),
            lambda: publisher.publish_text("x"),
            lambda: t.Subscriber.create(bus, key),
            lambda: t.Queryable.create(bus, key),
            lambda: t.Callable.create(bus, key),
        ]:
            try:
                made = await attempt()
                if isinstance(made, t.Callable):
                    await made.start()
                failures.append(f"accepted {key!r}")
            except RuntimeError as error:
                if "non-ASCII" not in str(error):
                    failures.append(str(error))
        query = await t.Query.create(bus, key)
        try:
            await query.query_text_timeout_ms("x", 500)
            failures.append(f"queried {key!r}")
        except RuntimeError as error:
            if "non-ASCII" not in str(error):
                failures.append(str(error))
    # The session is still sound: keys inside a path may hold any character, and serving objects release cleanly.
    queryable = await t.Queryable.create(bus, "tryx/\u00e9t\u00e9")
    await queryable.start()
    assert await (await t.Query.create(bus, "tryx/\u00e9t\u00e9")).query_text("ok") == "ok"
    print("FAILURES", failures)

asyncio.run(main(sys.argv[1]))
"""


def test_keys_that_start_with_a_non_ascii_character_are_refused_cleanly():
    import subprocess
    import sys

    done = subprocess.run(
        [sys.executable, "-c", NON_ASCII_KEYS_SCRIPT, free_endpoint()], capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr
    assert "FAILURES []" in done.stdout, done.stdout + done.stderr
    assert "panic" not in done.stderr


async def test_serving_objects_whose_handlers_refer_to_them_are_freed_by_the_collector(bus, key):
    # Each handler keeps its own object alive through a closure: only the garbage collector can free them.
    queryable = await t.Queryable.create(bus, key + "/query")
    await queryable.run(lambda text: f"{text} from {queryable!r}")
    callable_ = await t.Callable.create(bus, key + "/call")
    await callable_.run(lambda text: f"{text} from {callable_!r}")
    subscriber = await t.Subscriber.create(bus, key + "/topic")
    heard = []
    running = asyncio.ensure_future(subscriber.run(lambda text: heard.append((text, subscriber))))
    query = await t.Query.create(bus, key + "/query")
    caller = await t.Caller.create(bus, key + "/call")
    assert (await query.query_text("q")).startswith("q from ")
    assert (await caller.call_text("c")).startswith("c from ")
    await bus.publish_text(key + "/topic", "first")
    await settle_until(lambda: len(heard) == 1)

    del queryable, callable_, subscriber
    heard.clear()
    gc.collect()
    for target in (query, caller):
        with pytest.raises(RuntimeError) as raised:
            await (target.query_text_timeout_ms("x", 500) if target is query else target.call_text("x"))
        assert str(raised.value) == NO_REPLIES
    # The subscriber's loop ends at its next text, which finds no callback left.
    await bus.publish_text(key + "/topic", "second")
    with pytest.raises(RuntimeError, match="released"):
        await asyncio.wait_for(running, 10)
    assert heard == []


async def settle_until(predicate, limit=5.0):
    deadline = asyncio.get_running_loop().time() + limit
    while not predicate():
        assert asyncio.get_running_loop().time() < deadline, "condition not reached in time"
        await asyncio.sleep(0.01)


RECEIVE_IN_A_FORKED_CHILD = r"""
import asyncio, os, signal, socket, sys
import tryx_native as t

async def parent_work():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    bus = await t.Bus.create(t.BusConfig(listen=[f"tcp/127.0.0.1:{port}"]))
    subscriber = await t.Subscriber.create(bus, "fork/topic")
    queryable = await t.Queryable.create(bus, "fork/stream")
    await queryable.run_stream(lambda request, sender: None)
    stream = await (await t.Query.create(bus, "fork/stream")).stream_text("go")
    return bus, subscriber, queryable, stream

bus, subscriber, queryable, stream = asyncio.run(parent_work())
pid = os.fork()
if pid == 0:
    signal.alarm(20)  # a hang ends the child with SIGALRM, which the parent reports

    async def child_work():
        calls = {
            "recv": subscriber.recv,
            "recv_with_timeout_ms": lambda: subscriber.recv_with_timeout_ms(60000),
            "recv_json_with_timeout_ms": lambda: subscriber.recv_json_with_timeout_ms(60000),
            "run": lambda: subscriber.run(print),
            "run_json": lambda: subscriber.run_json(print),
            "__anext__": stream.__anext__,
        }
        for name, call in calls.items():
            try:
                await call()
                print(name, "returned", flush=True)
            except RuntimeError as error:
                print(name, str(error), flush=True)

    asyncio.run(child_work())
    os._exit(0)
_, status = os.waitpid(pid, 0)
print("status", status, flush=True)
"""


def test_receives_on_objects_made_before_a_fork_fail_in_the_child():
    finished = subprocess.run([sys.executable, "-c", RECEIVE_IN_A_FORKED_CHILD], capture_output=True, text=True,
                              timeout=90)
    assert finished.returncode == 0, finished.stderr
    layer = ("the messaging layer was started before this process was forked and cannot run in the child; "
             "use it in the process that started it, or start child processes with the spawn method")
    subscriber_error = "Subscriber error: " + layer
    assert finished.stdout.splitlines() == [
        "recv " + subscriber_error,
        "recv_with_timeout_ms " + subscriber_error,
        "recv_json_with_timeout_ms " + subscriber_error,
        "run " + subscriber_error,
        "run_json " + subscriber_error,
        "__anext__ Query error: " + layer,
        "status 0",
    ], finished.stderr
