"""Python callbacks called from runtime tasks: plain and async handlers, their failures as texts, coroutines."""

import asyncio
import contextvars
import sys
import threading

import pytest

import tryx_bridge_test as bridge


class BadStr(Exception):
    def __str__(self):
        raise RuntimeError("no text")


class AwaitableThing:
    def __await__(self):
        yield
        return 1


def sync_double(x):
    return x * 2


async def async_double(x):
    await asyncio.sleep(0)
    return x * 2


def raises(_):
    raise ValueError("boom")


async def async_raises(_):
    await asyncio.sleep(0)
    raise ValueError("boom")


def raises_bad_str(_):
    raise BadStr()


def returns_future(_):
    return asyncio.Future(loop=asyncio.new_event_loop())


@pytest.mark.parametrize(
    ("handler", "argument", "expected"),
    [
        (sync_double, 21, 42),
        (async_double, 21, 42),
        (lambda x: None, 1, None),
        (lambda x: {"k": x}, 1, {"k": 1}),
    ],
)
async def test_handler_results(handler, argument, expected):
    assert await bridge.call(handler, argument) == expected


@pytest.mark.parametrize(
    ("handler", "text"),
    [
        (raises, "ValueError: boom"),
        (async_raises, "ValueError: boom"),
        (raises_bad_str, "BadStr: <exception str() failed>"),
        (42, "TypeError: 'int' object is not callable"),
        (returns_future, "ValueError: a coroutine was expected, got <Future pending>"),
        (lambda _: AwaitableThing(), "ValueError: a coroutine was expected, got <"),
    ],
)
async def test_handler_failures_become_texts(handler, text):
    with pytest.raises(RuntimeError) as caught:
        await bridge.call(handler, None)
    assert str(caught.value).startswith(text)


async def test_builder_form_reads_the_result_on_the_blocking_thread():
    class Text(str):
        pass

    assert await bridge.call_text(lambda s: s.upper(), "abc") == "ABC"
    assert await bridge.call_text(lambda s: Text(s + "!"), "abc") == "abc!"
    with pytest.raises(TypeError, match="did not return a str"):
        await bridge.call_text(lambda s: None, "abc")


async def test_coroutines_run_in_a_fresh_loop_on_another_thread():
    caller_loop = asyncio.get_running_loop()
    seen = {}

    async def handler(_):
        seen["loop"] = asyncio.get_running_loop()
        seen["thread"] = threading.get_ident()
        # An awaitable of the system started here completes on this new loop.
        seen["inner"] = await bridge.result("text", "inner")
        return "done"

    assert await bridge.call(handler, None) == "done"
    assert seen["loop"] is not caller_loop
    assert seen["thread"] != threading.get_ident()
    assert seen["inner"] == "inner"


async def test_two_coroutines_run_at_once_on_two_threads():
    barrier = threading.Barrier(2, timeout=10)

    async def handler(_):
        barrier.wait()
        return threading.get_ident()

    first, second = await asyncio.gather(bridge.call(handler, None), bridge.call(handler, None))
    assert first != second


request_id = contextvars.ContextVar("request_id", default="unset")


async def test_run_coroutine_sees_the_callers_context_variables():
    async def read_and_change():
        value = request_id.get()
        request_id.set("changed inside")
        return value

    request_id.set("outer")
    assert await bridge.run_coroutine(read_and_change()) == "outer"
    assert request_id.get() == "outer"
    with pytest.raises(RuntimeError, match="^ValueError: a coroutine was expected"):
        await bridge.run_coroutine(AwaitableThing())


async def test_callbacks_leak_no_references():
    def handler(x):
        return x

    async def async_handler(x):
        return x

    argument = object()

    async def calls(rounds):
        for h in (handler, async_handler, raises):
            for _ in range(rounds):
                try:
                    await bridge.call(h, argument)
                except RuntimeError:
                    pass
        await bridge.noop()
        return sys.getrefcount(handler), sys.getrefcount(async_handler), sys.getrefcount(argument)

    before = await calls(20)
    assert await calls(200) == before


async def test_run_with_python_works_with_objects_on_a_blocking_thread():
    assert await bridge.length([1, 2, 3]) == "3"
    with pytest.raises(TypeError, match="no length"):
        await bridge.length(5)
