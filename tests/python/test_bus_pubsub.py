"""Publish and subscribe on one real Zenoh session: texts and JSON unchanged, time-outs, callback loops, and
receives that are cancelled or timed out at any moment losing and repeating nothing."""

import asyncio
import threading

import pytest

import tryx_native as t
from fixtures.bus_helpers import collect_through_wait_for, take_or_cancel
from fixtures.common import async_wait_until, wait_until


# ASCII is copied into the str 64 and then 32 bytes at a time: non-ASCII characters in a first round, in a later
# one of either width and in the tail after the last whole round.
TEXTS = ["", "hello", "12345678", "123456789", "x" * 5000, "h\u00e9llo w\u00f6rld \u2603", "\u20ac\u20ac\u20ac",
         "y" * 32, "\u00e9" + "y" * 40, "y" * 40 + "\u2603" + "y" * 40, "y" * 70 + "\u00e9" + "y" * 30,
         "y" * 64 + "\U0001F600"]


async def test_texts_arrive_unchanged_through_bus_and_publisher(bus, key):
    subscriber = await t.Subscriber.create(bus, key)
    publisher = await t.Publisher.create(bus, key)
    assert publisher.topic() == key
    for text in TEXTS:
        assert await bus.publish_text(key, text) == ()
        assert await subscriber.recv_with_timeout_ms(5000) == text
        await publisher.publish_text(text)
        assert await subscriber.recv() == text
    # The same texts through a callback loop.
    received = []

    def take(text):
        received.append(text)
        if len(received) == len(TEXTS):
            raise EOFError

    for text in TEXTS:
        await publisher.publish_text(text)
    with pytest.raises(EOFError):
        await subscriber.run(take)
    assert received == TEXTS


async def test_every_publish_returns_an_asyncio_future(bus, key):
    # A publish completes at the call: its future comes back done, and is an asyncio.Future all the same.
    publisher = await t.Publisher.create(bus, key)
    unusable = await t.Publisher.create(bus, "a//b")
    loop = asyncio.get_running_loop()
    for publish in (lambda: bus.publish_text(key, "x"), lambda: bus.publish_json(key, [1]),
                    lambda: bus.publish_text(key, "x" * (1 << 20)), lambda: publisher.publish_text("x"),
                    lambda: publisher.publish_json({"a": 1})):
        future = publish()
        assert isinstance(future, asyncio.Future) and future.get_loop() is loop and future.done()
        assert await future == ()
    failed = unusable.publish_text("x")
    assert isinstance(failed, asyncio.Future)
    with pytest.raises(RuntimeError, match="^Session error: "):
        await failed


async def test_publishes_that_wait_for_a_busy_bus_arrive_whole(bus, key):
    # Subscriptions being made hold the Bus's lock at moments: a publish that finds it taken waits for its turn
    # with its own copy of the topic and the text, which the caller may have dropped by then.
    subscriber = await t.Subscriber.create(bus, key)
    texts = [f"{i}:" + "z" * (i * 9000) for i in range(10)]
    subscriptions = [t.Subscriber.create(bus, f"{key}/other{i}") for i in range(10)]
    await asyncio.gather(*subscriptions, *(bus.publish_text(key, text) for text in texts))
    received = [await subscriber.recv_with_timeout_ms(5000) for _ in texts]
    assert sorted(received) == sorted(texts)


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
    # A zero time-out returns at once: once the text is queued, it returns the text.
    assert await async_wait_until(lambda: subscriber.recv_with_timeout_ms(0), "the text to be queued") == "queued"
    # The largest time-out is clamped instead of overflowing the clock.
    waiting = asyncio.ensure_future(subscriber.recv_with_timeout_ms(2**64 - 1))
    await asyncio.sleep(0.1)
    await bus.publish_text(key, "late")
    assert await asyncio.wait_for(waiting, 5) == "late"
    with pytest.raises(OverflowError):
        subscriber.recv_with_timeout_ms(-1)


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


async def test_concurrent_receives_are_served_in_call_order(bus, key):
    subscriber = await t.Subscriber.create(bus, key)
    publisher = await t.Publisher.create(bus, key)
    for trial in range(10):
        receives = [subscriber.recv() for _ in range(5)]
        texts = [f"{trial}-{i}" for i in range(5)]
        for text in texts:
            await publisher.publish_text(text)
        assert await asyncio.gather(*receives) == texts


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


MOMENTS = ["before the first text", "while waiting", "right after a text", "through wait_for"]


@pytest.mark.timeout(120)
@pytest.mark.parametrize("method", ["run", "run_json"])
@pytest.mark.parametrize("moment", MOMENTS)
async def test_a_cancelled_loop_ends_and_loses_nothing(bus, key, method, moment):
    # Texts are numbers, so that run_json takes them too; the callback notes each as text.
    subscriber = await t.Subscriber.create(bus, key)
    publisher = await t.Publisher.create(bus, key)
    loop = asyncio.get_running_loop()
    seen = []
    cancel_done = threading.Event()
    run = None

    def callback(value):
        seen.append(str(value))
        if moment == "right after a text" and str(value) == "5":
            # Holds the loop inside its batch until the cancellation has reached the loop's future.
            loop.call_soon_threadsafe(cancel_then_go_on)
            assert cancel_done.wait(60)

    def cancel_then_go_on():
        run.cancel()
        loop.call_soon(cancel_done.set)  # after the future's own done-callbacks

    async def publish(texts):
        for n, text in enumerate(texts):
            await publisher.publish_text(text)
            if n % 5 == 0:
                await asyncio.sleep(0)

    rounds = 8 if moment == "through wait_for" else 1
    for attempt in range(rounds):
        sent = []
        seen.clear()
        cancel_done.clear()
        if moment == "before the first text":
            run = getattr(subscriber, method)(callback)
            run.cancel()
        elif moment == "while waiting":
            run = getattr(subscriber, method)(callback)
            sent = ["0"]
            await publish(sent)
            await async_wait_until(lambda: seen, "the loop's first text")
            await asyncio.sleep(0.05)  # back in its wait, most likely; any moment must do
            run.cancel()
        elif moment == "right after a text":
            # Published before the loop starts: the loop takes those queued as one batch, cancelled inside it.
            sent = [str(n) for n in range(20)]
            await publish(sent)
            run = getattr(subscriber, method)(callback)
        else:
            sent = [str(attempt * 1000 + n) for n in range(100)]
            publishing = asyncio.ensure_future(publish(sent))
            with pytest.raises(TimeoutError):
                await asyncio.wait_for(getattr(subscriber, method)(callback), 0.002 * (1 + attempt))
            await publishing
        if moment != "through wait_for":
            with pytest.raises(asyncio.CancelledError):
                await run
        if moment == "right after a text":
            assert seen == sent[:sent.index("5") + 1]
        later = [str(100000 + n) for n in range(10)]
        await publish(later)
        received = []
        while not received or received[-1] != later[-1]:
            text = await subscriber.recv_with_timeout_ms(5000)
            assert text is not None, f"texts lost or kept by the loop: seen {seen}, received {received}"
            received.append(text)
        assert seen + received == sent + later, (seen, received)
        assert await subscriber.recv_with_timeout_ms(0) is None


@pytest.mark.parametrize("method", ["run", "run_json"])
@pytest.mark.parametrize("cancelled", ["the future", "a task awaiting it"])
@pytest.mark.parametrize("second", ["in the same batch", "in the next batch"])
async def test_no_call_starts_once_cancel_returned(bus, key, method, cancelled, second):
    # The caller cancels while the callback is inside its first text and goes on without letting its event loop
    # turn (as one that publishes right away does): the second text is not handed to the callback but to the next
    # receive, made here from another thread's loop while this one is still held up. The second text was queued
    # with the first, or arrived while the callback was inside the first, so that the first was the last text of its
    # batch and the second starts the next.
    subscriber = await t.Subscriber.create(bus, key)
    await bus.publish_text(key, "1")
    if second == "in the same batch":
        await bus.publish_text(key, "2")
    seen, received = [], []
    inside, go = threading.Event(), threading.Event()

    def callback(value):
        seen.append(str(value))
        inside.set()
        assert go.wait(60)

    async def receive_elsewhere():
        received.append(await subscriber.recv_with_timeout_ms(30000))

    run = getattr(subscriber, method)(callback)
    if cancelled == "a task awaiting it":
        async def await_run(future):
            await future

        run = asyncio.ensure_future(await_run(run))
    await async_wait_until(inside.is_set, "the callback's first text")
    if second == "in the next batch":
        await bus.publish_text(key, "2")
    run.cancel()
    go.set()
    elsewhere = threading.Thread(target=lambda: asyncio.run(receive_elsewhere()), daemon=True)
    elsewhere.start()
    wait_until(lambda: received or len(seen) > 1, "the second text, given to the callback or to the receive")
    assert (seen, received) == (["1"], ["2"])
    elsewhere.join()
    with pytest.raises(asyncio.CancelledError):
        await run
    await bus.publish_text(key, "3")
    assert await subscriber.recv_with_timeout_ms(5000) == "3"
