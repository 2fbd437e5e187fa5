"""Bus sessions over real Zenoh: settings, opening from a configuration, refused keys, and the serving objects'
lifetimes beside their session's (release, collection, a fork)."""

import asyncio
import gc
import re
import subprocess
import sys

import pytest

import tryx_native as t
from fixtures.bus_helpers import NO_REPLIES
from fixtures.common import async_wait_until, free_endpoint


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


def naming(reason, endpoint):
    """The pattern of a failed open's text: the reason (a pattern) and the endpoint it failed on."""
    return f"Session error: {reason}: {re.escape(repr(endpoint))}$"


# Each error a pattern that the text starts with.
@pytest.mark.parametrize(
    "config, error",
    [
        (lambda: t.BusConfig(mode="router", listen=[free_endpoint()], peer="ignored"), None),
        (lambda: t.BusConfig(listen=[]), None),
        # A mode other than the three is refused, not taken as a peer that listens on every interface.
        (lambda: t.BusConfig(mode="Router", listen=[free_endpoint()]), 'Session error: unknown bus mode "Router"'),
        # A configuration text the messaging layer refuses is reported, not replaced by its defaults.
        (lambda: t.BusConfig(listen=["not a locator"]), "Session error: "),
        # An endpoint whose address does not resolve is named after the resolver's reason, listening or
        # connecting, whichever place it has in its list.
        (lambda: t.BusConfig(listen=["tcp/127.0.0.1"]), naming("invalid socket address", "tcp/127.0.0.1")),
        (lambda: t.BusConfig(listen=[free_endpoint(), "tcp/127.0.0.1:99999"]),
         naming("invalid port value", "tcp/127.0.0.1:99999")),
        (lambda: t.BusConfig(mode="router", listen=["tcp/nosuchhost.invalid:7447"]),
         naming("failed to lookup address information: .+", "tcp/nosuchhost.invalid:7447")),
        (lambda: t.BusConfig(listen=[free_endpoint()], connect=[free_endpoint(), "udp/127.0.0.1"]),
         naming("invalid socket address", "udp/127.0.0.1")),
        # An endpoint of a protocol the messaging layer has no link for is named likewise.
        (lambda: t.BusConfig(listen=[free_endpoint(), "foo/127.0.0.1:7447"]),
         naming("Unicast not supported for foo protocol", "foo/127.0.0.1:7447")),
        (lambda: t.BusConfig(listen=[free_endpoint()], connect=["tcp/127.0.0.1:9", "bar/x"]),
         naming("Unicast not supported for bar protocol", "bar/x")),
        # A client that reaches none of its routers lists them as they were given.
        (lambda: t.BusConfig(mode="client", connect=["tcp/127.0.0.1"]),
         r"Session error: Unable to connect to any of \[tcp/127\.0\.0\.1\]!$"),
    ],
)
async def test_bus_create_from_a_config(config, error):
    if error is None:
        assert isinstance(await t.Bus.create(config()), t.Bus)
    else:
        with pytest.raises(RuntimeError) as raised:
            await t.Bus.create(config())
        assert re.match(error, str(raised.value)), str(raised.value)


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


async def test_invalid_topics(bus):
    with pytest.raises(RuntimeError, match="^Subscriber error: "):
        await t.Subscriber.create(bus, "")
    with pytest.raises(RuntimeError, match="^Session error: "):
        await bus.publish_text("a//b", "x")
    # A Publisher checks its topic once, but fails every publish with the text of a publish on the Bus.
    with pytest.raises(RuntimeError, match="^Session error: ") as through_bus:
        await bus.publish_text("a//b", "x")
    publisher = await t.Publisher.create(bus, "a//b")
    assert publisher.topic() == "a//b"
    for publish in (publisher.publish_text("x"), publisher.publish_json({"a": 1}), publisher.publish_text("y" * 5000)):
        with pytest.raises(RuntimeError) as through_publisher:
            await publish
        assert str(through_publisher.value) == str(through_bus.value)
    publisher = await t.Publisher.create(bus, "")
    assert publisher.topic() == ""
    with pytest.raises(RuntimeError, match="^Session error: "):
        await publisher.publish_text("x")
    with pytest.raises(RuntimeError, match="^Query error: "):
        await t.Queryable.create(bus, "a/b/")


INVALID_KEYS = [
    ("a//b", "empty chunks are forbidden"),
    ("a/b/", "empty chunks are forbidden"),
    ("", "empty chunks are forbidden"),
    ("a#b", "forbidden characters"),
    ("a/**/**", "canon-form"),
]

REFUSING_OPERATIONS = {
    "publish": lambda bus, key: bus.publish_text(key, "x"),
    "publish_json": lambda bus, key: bus.publish_json(key, {"a": 1}),
    "Publisher": lambda bus, key: publisher_put(bus, key),
    "subscribe": lambda bus, key: t.Subscriber.create(bus, key),
    "query": lambda bus, key: query_once(bus, key),
    "Queryable": lambda bus, key: t.Queryable.create(bus, key),
}


async def publisher_put(bus, key):
    await (await t.Publisher.create(bus, key)).publish_text("x")


async def query_once(bus, key):
    await (await t.Query.create(bus, key)).query_text_timeout_ms("x", 500)


@pytest.mark.parametrize("operation", list(REFUSING_OPERATIONS))
@pytest.mark.parametrize("key, message", INVALID_KEYS, ids=[case[0] or "empty" for case in INVALID_KEYS])
async def test_refused_keys_name_the_fault_without_a_build_path(bus, operation, key, message):
    with pytest.raises(RuntimeError) as refused:
        await REFUSING_OPERATIONS[operation](bus, key)
    text = str(refused.value)
    assert f"Invalid Key Expr `{key}`: " in text and message in text
    # The layer's errors name the file and line they were made at, on the machine that built it.
    assert " at /" not in text and ".rs:" not in text
    assert not text.endswith(".")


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


# A key may start with any character, in every use, between peers as through a router.
@pytest.mark.parametrize("first", ["\u00e9/", "\u65e5\u672c", "\u00a0"], ids=["e-acute", "cjk", "nbsp"])
async def test_keys_that_start_with_a_non_ascii_character_are_served(bus, key, first):
    key = first + key
    subscriber = await t.Subscriber.create(bus, f"{key}/*")
    publisher = await t.Publisher.create(bus, f"{key}/b")
    await bus.publish_text(f"{key}/a", "through the bus")
    await publisher.publish_text("through a publisher")
    received = [await subscriber.recv_with_timeout_ms(5000) for _ in range(2)]
    assert received == ["through the bus", "through a publisher"]
    queryable = await t.Queryable.create(bus, f"{key}/query")
    await queryable.run(lambda text: f"queried {text}")
    callable_ = await t.Callable.create(bus, f"{key}/call")
    await callable_.run(lambda text: f"called {text}")
    assert await (await t.Query.create(bus, f"{key}/query")).query_text("q") == "queried q"
    assert await (await t.Caller.create(bus, f"{key}/call")).call_text("c") == "called c"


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
    await async_wait_until(lambda: len(heard) == 1, "the first text")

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
