"""The awaitable bridge: futures on the caller's loop, results, errors, cancellation, threads and shutdown."""

import asyncio
import contextvars
import gc
import subprocess
import sys
import threading
import time
import warnings

import pytest

import tryx_bridge_test as bridge


async def settle(predicate, limit=5.0):
    """Waits until predicate() holds (work on native threads ends asynchronously)."""
    deadline = time.monotonic() + limit
    while not predicate():
        assert time.monotonic() < deadline, "condition not reached in time"
        await asyncio.sleep(0.01)


SENTINEL = object()


@pytest.mark.parametrize(
    ("kind", "value", "expected"),
    [
        ("nothing", "", ()),
        ("text", "héllo ✓", "héllo ✓"),
        ("optional_text", "", None),
        ("optional_text", "x", "x"),
        ("flag", "true", True),
        ("flag", "false", False),
        ("object", SENTINEL, SENTINEL),
        ("built", "b", ("built", "b")),
    ],
)
async def test_result_kinds(kind, value, expected):
    result = await bridge.result(kind, value)
    assert result == expected
    assert type(result) is type(expected)
    if kind == "object":
        assert result is SENTINEL


@pytest.mark.parametrize(
    ("kind", "exception", "message"),
    [
        ("runtime_error", RuntimeError, "boom"),
        ("value_error", ValueError, "boom"),
        ("type_error", TypeError, "boom"),
        ("builder_raises", KeyError, "'boom'"),
        # Internal faults surface as the bridge's own exception with its fixed message.
        ("crash", bridge.TaskFailed, "The background task failed"),
        ("builder_empty", bridge.TaskFailed, "The background task failed"),
        # Memory running out inside a task is Python's MemoryError, never the end of the process.
        ("out_of_memory", MemoryError, ""),
    ],
)
async def test_errors(kind, exception, message):
    with pytest.raises(exception) as caught:
        await bridge.result(kind, "boom")
    assert type(caught.value) is exception
    assert str(caught.value) == message


@pytest.mark.parametrize(
    ("kind", "expected", "exception", "message"),
    [
        ("text", "boom", None, None),
        ("nothing", (), None, None),
        ("runtime_error", None, RuntimeError, "boom"),
        ("crash", None, bridge.TaskFailed, "The background task failed"),
        ("out_of_memory", None, MemoryError, "out of memory"),
    ],
)
async def test_work_resolved_at_the_call_keeps_the_contract(kind, expected, exception, message):
    future = bridge.resolved(kind, "boom")
    assert asyncio.isfuture(future)
    assert future.get_loop() is asyncio.get_running_loop()
    assert future.done()
    if exception is None:
        assert await future == expected
    else:
        with pytest.raises(exception) as caught:
            await future
        assert type(caught.value) is exception
        assert str(caught.value) == message


async def twice(make):
    future = make()
    return [await future, await future]


async def through_wait(make):
    done, pending = await asyncio.wait([make()])
    assert not pending
    return done.pop().result()


async def through_task(make):
    async def publisher():
        return await make()

    return await asyncio.create_task(publisher())


async def through_done_callback(make):
    called = asyncio.get_running_loop().create_future()
    future = make()
    future.add_done_callback(called.set_result, context=contextvars.copy_context())
    assert await called is future
    return future.result()


async def through_as_completed(make):
    return [await each for each in asyncio.as_completed([make(), make()])]


# What asyncio's helpers make of an awaitable resolved at the call: each gives its value as it would a done
# asyncio.Future's, and its exception raised by every await.
@pytest.mark.parametrize(
    ("helper", "shape"),
    [
        (twice, lambda v: [v, v]),
        (lambda make: asyncio.gather(make(), make()), lambda v: [v, v]),
        (lambda make: asyncio.wait_for(make(), 5), lambda v: v),
        (lambda make: asyncio.wait_for(make(), 0), lambda v: v),
        (lambda make: asyncio.shield(make()), lambda v: v),
        (lambda make: asyncio.ensure_future(make()), lambda v: v),
        (through_wait, lambda v: v),
        (through_task, lambda v: v),
        (through_done_callback, lambda v: v),
        (through_as_completed, lambda v: [v, v]),
    ],
)
async def test_asyncio_helpers_take_work_resolved_at_the_call(helper, shape):
    assert isinstance(bridge.resolved("nothing", ""), asyncio.Future)
    assert await helper(lambda: bridge.resolved("nothing", "")) == shape(())
    assert await helper(lambda: bridge.resolved("text", "héllo")) == shape("héllo")
    with pytest.raises(RuntimeError, match="^boom$"):
        await helper(lambda: bridge.resolved("runtime_error", "boom"))


async def test_work_resolved_at_the_call_left_unawaited_reports_only_an_unseen_exception():
    loop = asyncio.get_running_loop()
    reported = []
    loop.set_exception_handler(lambda _loop, context: reported.append(context))
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            bridge.resolved("nothing", "")
            bridge.resolved("text", "x")
            bridge.resolved("runtime_error", "seen").exception()
            seen = bridge.resolved("runtime_error", "seen too")
            with pytest.raises(RuntimeError):
                seen.result()
            del seen
            bridge.resolved("runtime_error", "never seen")
            gc.collect()
    finally:
        loop.set_exception_handler(None)
    assert [(c["message"], str(c["exception"])) for c in reported] == [
        ("Future exception was never retrieved", "never seen")
    ]


def test_work_resolved_at_the_call_needs_a_running_loop():
    with pytest.raises(RuntimeError, match="no running event loop"):
        bridge.resolved("text", "x")


async def test_a_value_its_cancelled_future_did_not_take_is_given_back():
    returned = []
    ready = bridge.returnables_ready()
    future = bridge.returnable("kept", returned)
    # The loop does not run meanwhile: the value is made and queued for it, then the future is cancelled
    # before the loop could hand it over.
    deadline = time.monotonic() + 5
    while bridge.returnables_ready() == ready:
        assert time.monotonic() < deadline
    future.cancel()
    await settle(lambda: returned == ["kept"])
    assert await bridge.returnable("taken", returned) == "taken"
    assert returned == ["kept"]


def test_task_failed_is_an_exception_class():
    assert issubclass(bridge.TaskFailed, Exception)
    assert bridge.TaskFailed.__name__ == "BackgroundTaskError"


def test_call_without_running_loop_raises_at_once_and_starts_nothing():
    before = bridge.live_tasks()
    with pytest.raises(RuntimeError, match="no running event loop"):
        bridge.sleep(10_000)
    time.sleep(0.05)
    assert bridge.live_tasks() == before


async def test_noop_resolves_to_empty_tuple_on_the_loop_thread():
    future = bridge.noop()
    assert isinstance(future, asyncio.Future)
    assert future.get_loop() is asyncio.get_running_loop()
    assert await future == ()


async def test_wait_for_timeout_cancels_the_task():
    assert bridge.live_tasks() == 0
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(bridge.sleep(60_000), 0.05)
    await settle(lambda: bridge.live_tasks() == 0)

    # Cancelling the awaiting task cancels the work too.
    task = asyncio.ensure_future(bridge.sleep(60_000))
    await settle(lambda: bridge.live_tasks() == 1)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    await settle(lambda: bridge.live_tasks() == 0)


async def test_cancel_just_after_completion_raises_nothing_in_the_loop():
    loop = asyncio.get_running_loop()
    errors = []
    loop.set_exception_handler(lambda _loop, context: errors.append(context))
    try:
        outcomes = {"cancelled": 0, "done": 0}
        for i in range(1000):
            future = bridge.result("text", "x")
            # Spin on this thread (the loop does not run) so that the completion is usually already scheduled
            # when the future is cancelled.
            until = time.perf_counter() + (i % 5) * 20e-6
            while time.perf_counter() < until:
                pass
            future.cancel()
            await asyncio.sleep(0)
            await asyncio.sleep(0)
            outcomes["cancelled" if future.cancelled() else "done"] += 1
        await bridge.noop()
        assert outcomes["cancelled"] == 1000
        assert errors == []
    finally:
        loop.set_exception_handler(None)


def test_many_loops_in_threads_each_resolve_on_their_own_thread():
    failures = []

    def run_loop(index):
        async def main():
            loop_thread = threading.get_ident()
            resolved_on = set()
            futures = []
            for i in range(300):
                future = bridge.sleep(i % 3) if i % 2 else bridge.result("text", f"{index}-{i}")
                future.add_done_callback(lambda _f: resolved_on.add(threading.get_ident()))
                futures.append(future)
            results = await asyncio.gather(*futures)
            if resolved_on != {loop_thread}:
                failures.append(f"loop {index} resolved on {resolved_on}")
            expected = [() if i % 2 else f"{index}-{i}" for i in range(300)]
            if results != expected:
                failures.append(f"loop {index} got wrong results")

        asyncio.run(main())

    threads = [threading.Thread(target=run_loop, args=(n,)) for n in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert failures == []


def test_a_closed_loop_leaves_its_future_pending():
    loop = asyncio.new_event_loop()

    async def start():
        return bridge.sleep(50)

    future = loop.run_until_complete(start())
    loop.close()
    # The work ends and its completion waits for a loop that will never drain it; nothing else is held up.
    deadline = time.monotonic() + 5
    while bridge.live_tasks() > 0 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert bridge.live_tasks() == 0
    assert not future.done()

    async def next_loop():
        return await bridge.result("text", "next loop")

    assert asyncio.run(next_loop()) == "next loop"


async def test_a_full_user_code_pool_of_coroutine_runners_still_completes():
    # 600 callbacks returning coroutines, more than the user-code pool's bound, hold every one of its threads while
    # awaiting awaitables of their own; those completions must not queue behind them.
    async def handler(n):
        await bridge.sleep(100)
        return await bridge.result("text", str(n))

    results = await asyncio.wait_for(asyncio.gather(*(bridge.call(handler, n) for n in range(600))), 60)
    assert results == [str(n) for n in range(600)]


@pytest.mark.timeout(120)
async def test_user_code_that_never_returns_does_not_hold_up_the_modules_own_io():
    # 600 callbacks block until released; meanwhile the module's own blocking work (opening a bus session)
    # still runs.
    import socket

    import tryx_native as t

    release = threading.Event()
    calls = [bridge.call(lambda n: release.wait(60) and n, n) for n in range(600)]
    try:
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            endpoint = f"tcp/127.0.0.1:{s.getsockname()[1]}"
        bus = await asyncio.wait_for(t.Bus.create(t.BusConfig(listen=[endpoint])), 30)
        assert isinstance(bus, t.Bus)
    finally:
        release.set()
    assert await asyncio.gather(*calls) == list(range(600))


async def test_no_references_or_objects_leak():
    marker = object()

    async def one_round():
        assert await bridge.result("object", marker) is marker
        assert await bridge.result("text", "abc") == "abc"
        assert await bridge.result("built", "b") == ("built", "b")
        with pytest.raises(ValueError):
            await bridge.result("value_error", "bad")
        with pytest.raises(bridge.TaskFailed):
            await bridge.result("crash", "x")
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(bridge.sleep(10_000), 0.001)
        future = bridge.result("object", marker)
        future.cancel()
        assert await bridge.resolved("text", "abc") == "abc"
        with pytest.raises(RuntimeError):
            await bridge.resolved("runtime_error", "bad")
        bridge.resolved("nothing", "")
        await asyncio.sleep(0)

    async def quiet_refcount():
        # Works end on native threads, and releases made there without the interpreter lock are applied by the
        # next entry into the module: the count is read once it has stopped moving, the same way both times.
        await settle(lambda: bridge.live_tasks() == 0)
        previous = None
        while True:
            await bridge.noop()
            gc.collect()
            count = sys.getrefcount(marker)
            if count == previous:
                return count
            previous = count
            await asyncio.sleep(0.01)

    for _ in range(50):
        await one_round()
    refs = await quiet_refcount()
    objects = len(gc.get_objects())

    for _ in range(300):
        await one_round()
    assert await quiet_refcount() == refs
    assert len(gc.get_objects()) - objects < 100


SHUTDOWN_SCRIPT = """
import asyncio, sys, time
import tryx_bridge_test as bridge

async def slow(_):
    await asyncio.sleep(0.3)
    return 1

async def start():
    return (
        [bridge.call(slow, None) for _ in range(20)]
        + [bridge.call(lambda _: time.sleep(0.3), None) for _ in range(20)]
        + [bridge.sleep(n % 300) for n in range(2000)]
    )

loop = asyncio.new_event_loop()
pending = loop.run_until_complete(start())
loop.run_until_complete(asyncio.sleep(float(sys.argv[1])))
print("leaving", flush=True)
"""


# Python exits while coroutines run on the user-code pool, sync callbacks sleep, and completions are being delivered:
# at once, in the middle, and as the callbacks end.
@pytest.mark.parametrize("exit_after", ["0", "0.15", "0.2", "0.29"])
def test_interpreter_exit_with_work_pending_is_clean(exit_after):
    for _ in range(3):
        finished = subprocess.run(
            [sys.executable, "-c", SHUTDOWN_SCRIPT, exit_after], capture_output=True, text=True, timeout=60
        )
        assert finished.returncode == 0, finished.stderr
        assert finished.stdout == "leaving\n"
        assert finished.stderr == ""


FORK_SCRIPT = r"""
import asyncio, os, signal, socket, sys
import tryx_bridge_test as bridge
import tryx_native as t

async def parent_work():
    assert await bridge.result("text", "parent") == "parent"
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    return await t.Bus.create(t.BusConfig(listen=[f"tcp/127.0.0.1:{port}"]))

bus = asyncio.run(parent_work())
pid = os.fork()
if pid == 0:
    signal.alarm(20)  # a hang ends the child with SIGALRM, which the parent reports

    async def child_work():
        assert await bridge.result("text", "child") == "child"
        assert await asyncio.gather(*(bridge.sleep(1) for _ in range(20))) == [()] * 20
        try:
            await t.Bus.create(t.BusConfig(listen=[]))
            return "a bus opened in the child"
        except RuntimeError as error:
            return "refused" if "forked" in str(error) else str(error)

    outcome = asyncio.run(child_work())
    print("child", outcome, flush=True)
    os._exit(0)
_, status = os.waitpid(pid, 0)
print("status", status)

async def after():
    return await bridge.result("text", "parent again")

print(asyncio.run(after()))
"""


def test_a_forked_child_starts_a_runtime_of_its_own():
    finished = subprocess.run([sys.executable, "-c", FORK_SCRIPT], capture_output=True, text=True, timeout=90)
    assert finished.returncode == 0, finished.stderr
    assert finished.stdout.splitlines() == ["child refused", "status 0", "parent again"], finished.stderr


RELEASE_QUEUE_FORK_SCRIPT = r"""
import asyncio, os, signal
import tryx_bridge_test as bridge

async def text(value):
    return await bridge.result("text", value)

assert asyncio.run(text("parent")) == "parent"
bridge.hold_release_queue(object())
pid = os.fork()
if pid == 0:
    signal.alarm(60)  # a hang ends the child with SIGALRM, which the parent reports
    print("child", asyncio.run(text("child")), flush=True)
    os._exit(0)
bridge.let_go_release_queue()
_, status = os.waitpid(pid, 0)
print("status", status)
print(asyncio.run(text("parent again")))
"""


# Forked while another thread holds the queue of references dropped off the interpreter lock (the thread is not in
# the child to let go): the child's calls still run, and the parent's queue is applied as before.
def test_a_forked_child_is_not_held_up_by_a_release_queued_at_the_fork():
    finished = subprocess.run(
        [sys.executable, "-c", RELEASE_QUEUE_FORK_SCRIPT], capture_output=True, text=True, timeout=90
    )
    assert finished.returncode == 0, finished.stderr
    assert finished.stdout.splitlines() == ["child child", "status 0", "parent again"], finished.stderr


IDLE_LOOP_FORK_SCRIPT = r"""
import asyncio, os
import tryx_bridge_test as bridge

async def text(value):
    return await bridge.result("text", value)

async def within_limit(value):
    try:
        return await asyncio.wait_for(text(value), 20)
    except TimeoutError:
        return "never completed"

# The loop gets its completion queue here, and is idle when the process forks.
loop = asyncio.new_event_loop()
print(loop.run_until_complete(text("parent")), flush=True)
pid = os.fork()
if pid == 0:
    print("child", loop.run_until_complete(within_limit("child")), flush=True)
    os._exit(0)
_, status = os.waitpid(pid, 0)
print("status", status)
print(loop.run_until_complete(within_limit("parent again")))
"""


# The child inherits a loop that has a completion queue (with the parent's eventfd in the epoll instance both
# share): its awaitables complete through a queue of its own, and the parent's keep completing through its own.
def test_a_forked_child_completes_awaitables_on_an_idle_loop_it_inherited():
    finished = subprocess.run([sys.executable, "-c", IDLE_LOOP_FORK_SCRIPT], capture_output=True, text=True, timeout=90)
    assert finished.returncode == 0, finished.stderr
    assert finished.stdout.splitlines() == ["parent", "child child", "status 0", "parent again"], finished.stderr
