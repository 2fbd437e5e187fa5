"""Python callbacks called from runtime tasks: plain and async handlers, their failures as texts, coroutines."""

import asyncio
import contextvars
import os
import resource
import subprocess
import sys
import threading
import weakref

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

    # A leak shows as one reference per call (hundreds); the last call's thread may still be letting go of its own
    # reference when a count is taken, so a count may read one or two high at either end.
    before = await calls(20)
    after = await calls(200)
    assert all(now <= then + 2 for now, then in zip(after, before)), (before, after)


async def test_run_with_python_works_with_objects_on_a_blocking_thread():
    assert await bridge.length([1, 2, 3]) == "3"
    with pytest.raises(TypeError, match="no length"):
        await bridge.length(5)


# Jobs that hold `hold` block until the gate lets them go; `peak` is the most that ran at once.
HOLDING = r"""
import asyncio, sys, threading
import tryx_bridge_test as bridge

lock = threading.Lock()
active = peak = 0
entered = threading.Semaphore(0)
gate = threading.Semaphore(0)

def hold(n):
    global active, peak
    with lock:
        active += 1
        peak = max(peak, active)
    entered.release()
    gate.acquire()
    with lock:
        active -= 1
    return n
"""

BOUND_SCRIPT = HOLDING + r"""
async def main():
    calls = asyncio.gather(*(bridge.call(hold, n) for n in range(6)))
    # Two jobs hold both threads; each one let go lets exactly one waiting job in.
    for _ in range(2):
        assert entered.acquire(timeout=60)
    for _ in range(4):
        gate.release()
        assert entered.acquire(timeout=60)
    for _ in range(2):
        gate.release()
    print(await calls, peak)

asyncio.run(main())
"""


def run_script(script, env=None, timeout=120):
    return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=timeout,
                          env={**os.environ, **(env or {})})


def test_the_user_code_pool_stops_at_its_bound_and_jobs_beyond_it_wait():
    finished = run_script(BOUND_SCRIPT, {"TRYX_USER_CODE_THREADS": "2"})
    assert finished.returncode == 0, finished.stderr
    assert finished.stdout == "[0, 1, 2, 3, 4, 5] 2\n", finished.stderr


# Threads cannot be started once the address space is used up: each thread reserves a 64 MiB stack here and the
# limit leaves room for about three more. The parent lets the jobs go once the pool has said it cannot grow.
ADDRESS_SPACE_SCRIPT = HOLDING + r"""
import resource

def release_on_input():
    sys.stdin.readline()
    for _ in range(20):
        gate.release()

async def main():
    assert await bridge.call(lambda n: n, 0) == 0
    threading.Thread(target=release_on_input, daemon=True).start()
    with open("/proc/self/status") as status:
        size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (size + 3 * 64 * 2**20 + 32 * 2**20, resource.RLIM_INFINITY))
    results = await asyncio.gather(*(bridge.call(hold, n) for n in range(20)))
    print("done", results == list(range(20)), peak < 20, flush=True)

asyncio.run(main())
"""


@pytest.mark.timeout(180)
def test_a_pool_thread_that_cannot_be_started_leaves_its_job_waiting():
    def big_stacks():
        resource.setrlimit(resource.RLIMIT_STACK, (64 * 2**20, resource.RLIM_INFINITY))

    child = subprocess.Popen(
        [sys.executable, "-c", ADDRESS_SPACE_SCRIPT], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, text=True, preexec_fn=big_stacks,
        env={**os.environ, "TRYX_USER_CODE_THREADS": "1000", "MALLOC_ARENA_MAX": "1"})
    try:
        errors = []
        for line in child.stderr:
            errors.append(line)
            if "could not start a tryx-usercode thread" in line:
                break
        child.stdin.write("go\n")
        child.stdin.flush()
        out, rest = child.communicate(timeout=120)
    finally:
        child.kill()
        child.wait()
    errors.append(rest)
    assert child.returncode == 0, "".join(errors)
    assert out == "done True True\n", "".join(errors)


REFUSED_SCRIPT = r"""
import asyncio
import tryx_bridge_test as bridge

bridge.refuse_thread_states(False)

async def main():
    # Before any call: a pool thread keeps the state it made, so only a thread that never entered is refused one.
    bridge.refuse_thread_states(True)
    try:
        await bridge.call(lambda n: n + 1, 2)
    except RuntimeError as error:
        print(error)
    finally:
        bridge.refuse_thread_states(False)
    print(await bridge.call(lambda n: n + 1, 3))

asyncio.run(main())
"""


def test_a_thread_state_that_cannot_be_made_fails_the_job_not_the_process():
    finished = run_script(REFUSED_SCRIPT)
    assert finished.returncode == 0, finished.stderr
    assert finished.stdout.splitlines() == [
        "RuntimeError: could not create a Python thread state for this thread (out of memory)", "4"], finished.stderr


# Six calls one after another on a pool of two threads: a thread that runs a call again still has what the
# previous one left in its thread-local storage.
KEPT_STATE_SCRIPT = r"""
import asyncio, threading
import tryx_bridge_test as bridge

local = threading.local()

def handler(_):
    before = getattr(local, "calls", 0)
    local.calls = before + 1
    return threading.get_ident(), before

async def main():
    calls = {}
    for n in range(6):
        thread, before = await bridge.call(handler, n)
        assert before == calls.get(thread, 0), (thread, before, calls)
        calls[thread] = before + 1
    print(len(calls) <= 2)

asyncio.run(main())
"""


def test_a_pool_thread_keeps_its_thread_state_from_one_call_to_the_next():
    finished = run_script(KEPT_STATE_SCRIPT, {"TRYX_USER_CODE_THREADS": "2"})
    assert finished.returncode == 0, finished.stderr
    assert finished.stdout == "True\n", finished.stderr


def test_a_native_threads_state_goes_when_the_thread_ends():
    local = threading.local()
    freed = threading.Event()

    class Held:
        pass

    def keep():
        local.held = Held()
        weakref.finalize(local.held, freed.set)

    bridge.call_on_new_thread(keep)
    # The thread state held the value; it was cleared with the thread.
    assert freed.is_set()
