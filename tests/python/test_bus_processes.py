"""The bus between processes: tryx_native processes over TCP, two of them and a mesh of them starting together,
and a peer of the eclipse-zenoh package exchanging TextPayload bytes with our Bus."""

import asyncio
import contextlib
import json
import os
import queue
import socket
import struct
import subprocess
import sys
import threading
import time
import uuid
from pathlib import Path

import pytest

import tryx_native as t
from fixtures.bus_helpers import NO_REPLIES
from fixtures.common import free_endpoint, until

FIXTURES = Path(__file__).parent / "fixtures"
# A newer eclipse-zenoh than the venv's, installed apart by scripts/setup.sh (requirements-peer.txt), for what the
# venv's release cannot do itself.
NEWER_ZENOH = Path(__file__).parents[2] / ".venv" / "peer-zenoh"


def text_payload(text):
    """The TextPayload bytes of a text (or of any bytes, as if they were one), written independently of the
    module."""
    data = text if isinstance(text, bytes) else text.encode()
    n = len(data)
    if n <= 8:
        return data + b"\xff" * (8 - n)
    return data + struct.pack("<Ii", ((n >> 6) << 8) | 0x80 | (n & 0x3F), -n)


def start(script, *args, path_first=None):
    """A fixture script in a child process, its stdout read line by line; `path_first` goes before the module
    search path."""
    env = os.environ.copy()
    if path_first is not None:
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(path_first), env.get("PYTHONPATH")]))
    process = subprocess.Popen(
        [sys.executable, str(FIXTURES / script), *args],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
        env=env,
    )
    # One reader thread per child, so that a wait that times out never loses a line.
    process.lines = queue.Queue()

    def pump():
        for line in process.stdout:
            process.lines.put(line.strip())
        process.lines.put(None)

    threading.Thread(target=pump, daemon=True).start()
    return process


async def read_line(process, timeout=20):
    try:
        line = await asyncio.to_thread(process.lines.get, True, timeout)
    except queue.Empty:
        raise TimeoutError from None
    assert line is not None, "the child process ended"
    return line


def stop(process):
    try:
        process.stdin.close()
        process.wait(timeout=10)
    finally:
        if process.poll() is None:
            process.kill()


@contextlib.asynccontextmanager
async def tryx_peer():
    """fixtures/bus_peer.py listening, our Bus connected to it, and a Caller of its PREFIX/call that it has
    answered: (child, prefix, bus, caller)."""
    prefix = f"tryx/proc/{uuid.uuid4().hex}"
    endpoint = free_endpoint()
    child = start("bus_peer.py", prefix, "--listen", endpoint)
    try:
        assert await read_line(child) == "ready"
        bus = await t.Bus.create(t.BusConfig(connect=[endpoint]))
        caller = await t.Caller.create(bus, f"{prefix}/call")
        assert await until(lambda: caller.call_text("hello"), timeout=40) == "HELLO"
        yield child, prefix, bus, caller
    finally:
        stop(child)


@pytest.mark.timeout(90)
async def test_two_processes_publish_call_and_stream():
    async with tryx_peer() as (child, prefix, bus, caller):
        # Large enough to cross the link in many fragments, with two-byte characters cut between them.
        large = "\u00e9t\u00e9 abc" * 150_000
        assert await caller.call_text(large) == large.upper()

        query = await t.Query.create(bus, f"{prefix}/stream")
        iterator = await query.stream_text("40")
        assert [text async for text in iterator] == [f"part {i}" for i in range(40)]

        # Published until the child hears it: the first samples may go out before its subscription is known.
        for _ in range(50):
            await bus.publish_text(f"{prefix}/topic", "sync")
            try:
                if await read_line(child, timeout=0.3) == "got sync":
                    break
            except TimeoutError:
                pass
        for text in ["", "first", "\u00e9t\u00e9 " * 100]:
            await bus.publish_text(f"{prefix}/topic", text)
            line = await read_line(child)
            while line == "got sync":
                line = await read_line(child)
            assert line == f"got {text}".strip()


# Calls at once on a callable in another process that answers none of them in time: each call cut by its time
# limit says that nothing answered, whichever of the messaging layer's timers for the query ends it first (the
# querying session's, or that of a node routing the query, which replies "Timeout" as well).
@pytest.mark.timeout(120)
async def test_calls_cut_by_their_time_limit_say_that_nothing_answered():
    # PREFIX/slow was declared before PREFIX/call: the caller that reached one reaches both.
    async with tryx_peer() as (child, prefix, bus, caller):
        slow = f"{prefix}/slow"
        query = await t.Query.create(bus, slow)
        callers = [await t.Caller.create(bus, slow) for _ in range(20)]
        calls = ([slow_caller.call_text("x") for slow_caller in callers] + [query.query_text("x") for _ in range(20)]
                 + [query.query_text_timeout_ms("x", 1000) for _ in range(20)])
        outcomes = await asyncio.gather(*calls, return_exceptions=True)
        assert [(type(outcome), str(outcome)) for outcome in outcomes] == [(RuntimeError, NO_REPLIES)] * len(calls)


class ZenohPeer:
    """The eclipse-zenoh fixture process, one JSON command per line."""

    def __init__(self, *args, path_first=None):
        self.process = start("zenoh_peer.py", *args, path_first=path_first)

    async def event(self, timeout=20):
        return json.loads(await read_line(self.process, timeout))

    async def command(self, **command):
        self.process.stdin.write(json.dumps(command) + "\n")
        self.process.stdin.flush()
        events = []
        while True:
            event = await self.event()
            if event["event"] in ("ok", "error"):
                assert event["event"] == "ok", event
                return events
            events.append(event)


@contextlib.asynccontextmanager
async def peer_and_bus():
    """An eclipse-zenoh peer listening, and our Bus connected to it."""
    endpoint = free_endpoint()
    peer = ZenohPeer("--mode", "peer", "--listen", endpoint)
    try:
        assert (await peer.event())["event"] == "ready"
        yield peer, await t.Bus.create(t.BusConfig(connect=[endpoint]))
    finally:
        stop(peer.process)


async def subscribed_peer(peer, bus, key):
    """Has the peer subscribe to `key` and publishes there until it hears us: the first samples may go out before
    its subscription is known."""
    await peer.command(op="sub", key=key)
    for _ in range(50):
        await bus.publish_text(key, "sync")
        try:
            if (await peer.event(timeout=0.3))["event"] == "sample":
                return
        except TimeoutError:
            pass


async def next_sample(peer):
    """The payload of the peer's next sample that is not one of the sync samples."""
    event = await peer.event()
    while event["event"] != "sample" or event["payload"] == text_payload("sync").hex():
        event = await peer.event()
    return bytes.fromhex(event["payload"])


async def subscriber_hearing_peer(peer, bus, key):
    """A subscriber on `key` that has heard the peer, with the sync samples drained."""
    subscriber = await t.Subscriber.create(bus, key)
    for _ in range(50):
        await peer.command(op="put", key=key, payload=text_payload("sync").hex())
        if await subscriber.recv_with_timeout_ms(300) == "sync":
            break
    while await subscriber.recv_with_timeout_ms(300) is not None:
        pass
    return subscriber


@pytest.mark.timeout(90)
async def test_text_payloads_with_an_eclipse_zenoh_peer():
    key = f"tryx/interop/{uuid.uuid4().hex}"
    async with peer_and_bus() as (peer, bus):
        # Our samples, as the other implementation sees their bytes.
        await subscribed_peer(peer, bus, f"{key}/to_peer")
        for text in ["hello", "hello world"]:
            await bus.publish_text(f"{key}/to_peer", text)
            assert await next_sample(peer) == text_payload(text)

        # Its samples: TextPayload bytes are read; a plain put is skipped, not misread as a shorter text.
        subscriber = await subscriber_hearing_peer(peer, bus, f"{key}/from_peer")
        await peer.command(op="put", key=f"{key}/from_peer", payload=b"hello world!".hex())
        # So is one whose text is not UTF-8 past a long ASCII run (which is counted, block by block, as it arrives);
        # characters at the edges of those blocks are read.
        not_utf8 = text_payload(b"a" * 16384 + b"\xff" + b"b" * 100)
        await peer.command(op="put", key=f"{key}/from_peer", payload=not_utf8.hex())
        edges = ["a" * 16383 + "\u00e9" + "b" * 100, "a" * 16384 + "\u2713", "a" * 32767 + "\U0001F600"]
        for text in ["", "12345678", "ni\u00f1o " * 20, *edges]:
            await peer.command(op="put", key=f"{key}/from_peer", payload=text_payload(text).hex())
            assert await subscriber.recv_with_timeout_ms(10000) == text

        # Its queries to our queryable, and the plain-text error reply of a failing handler.
        queryable = await t.Queryable.create(bus, f"{key}/ours")

        def handler(text):
            if text == "boom":
                raise ValueError("boom")
            return text + "!"

        await queryable.run(handler)

        async def peer_get(payload):
            # Repeated until the peer knows our queryable.
            for _ in range(50):
                events = await peer.command(op="get", selector=f"{key}/ours", payload=payload, timeout=5)
                replies = [(r["ok"], bytes.fromhex(r["payload"])) for r in events if r["event"] == "reply"]
                if replies:
                    return replies
                await asyncio.sleep(0.2)
            return []

        assert await peer_get(text_payload("hi").hex()) == [(True, text_payload("hi!"))]
        assert await peer_get(text_payload("boom").hex()) == [
            (False, b"Handler error: Query error: ValueError: boom")
        ]
        assert await peer_get(None) == [(False, b"Handler error: Query error: No payload in query")]
        assert await peer_get(b"plain text!!".hex()) == [
            (False, b"Handler error: Serialization error: payload of 12 bytes has no long-form trailer")
        ]

        # Our query to its queryable.
        await peer.command(op="queryable", key=f"{key}/theirs", reply=text_payload("pong").hex())
        query = await t.Query.create(bus, f"{key}/theirs")
        assert await until(lambda: query.query_text_timeout_ms("ping", 1000)) == "pong"
        # A reply that is not a TextPayload is reported, not misread.
        await peer.command(op="queryable", key=f"{key}/plain", reply=b"plain reply!".hex())
        plain = await t.Query.create(bus, f"{key}/plain")

        async def refusal_once_routed():
            # "No replies" until our session knows the new queryable, which may take a while on a loaded machine.
            try:
                await plain.query_text_timeout_ms("ping", 1000)
            except RuntimeError as error:
                if str(error).startswith("Query error: No replies"):
                    raise
                return str(error)
            return "a reply read as text"

        assert (await until(refusal_once_routed)).startswith("Serialization error: ")


@pytest.mark.timeout(120)
async def test_large_non_ascii_payloads_with_an_eclipse_zenoh_peer():
    # Over 1 MB, so that it travels in fragments, and with characters of two and three UTF-8 bytes.
    large = "\u00e9t\u00e9 \u2713 abc " * 90_000
    key = f"tryx/interop/{uuid.uuid4().hex}"
    async with peer_and_bus() as (peer, bus):
        # Our sample, byte for byte.
        await subscribed_peer(peer, bus, f"{key}/to_peer")
        await bus.publish_text(f"{key}/to_peer", large)
        assert await next_sample(peer) == text_payload(large)

        # Its sample.
        subscriber = await subscriber_hearing_peer(peer, bus, f"{key}/from_peer")
        await peer.command(op="put", key=f"{key}/from_peer", payload=text_payload(large).hex())
        assert await subscriber.recv_with_timeout_ms(10000) == large

        # Its query to our queryable, and our reply.
        queryable = await t.Queryable.create(bus, f"{key}/ours")
        await queryable.run(lambda text: text[::-1])
        for _ in range(50):
            events = await peer.command(op="get", selector=f"{key}/ours", payload=text_payload(large).hex(), timeout=10)
            replies = [(r["ok"], bytes.fromhex(r["payload"])) for r in events if r["event"] == "reply"]
            if replies:
                break
            await asyncio.sleep(0.2)
        assert replies == [(True, text_payload(large[::-1]))]

        # Our query to its queryable: the request's bytes as it sees them, and its reply.
        await peer.command(op="queryable", key=f"{key}/theirs", reply=text_payload(large.upper()).hex())
        query = await t.Query.create(bus, f"{key}/theirs")
        assert await until(lambda: query.query_text_timeout_ms(large, 10000)) == large.upper()
        event = await peer.event()
        while event["event"] != "query":
            event = await peer.event()
        assert bytes.fromhex(event["payload"]) == text_payload(large)


async def replies_to_get(peer, selector, text):
    """The replies to one query of the eclipse-zenoh peer with `text` as TextPayload bytes: (ok, bytes) each."""
    events = await peer.command(op="get", selector=selector, payload=text_payload(text).hex(), timeout=5)
    return [(event["ok"], bytes.fromhex(event["payload"])) for event in events if event["event"] == "reply"]


# A remote session that declares a subscriber on a key whose first character is not ASCII (a valid key) must not
# stop our process: it goes on answering queries. Eclipse-zenoh 1.9.0 panics on such a key itself, so the peer
# here is a later release.
@pytest.mark.timeout(120)
async def test_a_foreign_subscriber_on_a_key_starting_with_a_non_ascii_character_leaves_us_answering():
    prefix = f"tryx/proc/{uuid.uuid4().hex}"
    endpoint = free_endpoint()
    child = start("bus_peer.py", prefix, "--listen", endpoint)
    peer = None
    try:
        assert await read_line(child) == "ready"
        peer = ZenohPeer("--mode", "peer", "--connect", endpoint, path_first=NEWER_ZENOH)
        ready = await peer.event()
        assert ready["event"] == "ready" and ready["version"] == "1.10.2", ready
        answered = [(True, text_payload("HELLO"))]
        for _ in range(100):  # until the peer knows our callable
            if await replies_to_get(peer, f"{prefix}/call", "hello"):
                break
            await asyncio.sleep(0.2)
        assert await replies_to_get(peer, f"{prefix}/call", "hello") == answered

        await peer.command(op="sub", key="\u00e9/x")
        # Sent after the declaration on the same link, so each is read after it.
        for text in ["after", "and after"]:
            assert await replies_to_get(peer, f"{prefix}/call", text) == [(True, text_payload(text.upper()))]
    finally:
        if peer is not None:
            stop(peer.process)
        stop(child)


MESH_PEERS = 10


def free_endpoints(count):
    """`count` distinct loopback TCP endpoints that were free a moment ago."""
    probes = [socket.socket() for _ in range(count)]
    try:
        for probe in probes:
            probe.bind(("127.0.0.1", 0))
        return [f"tcp/127.0.0.1:{probe.getsockname()[1]}" for probe in probes]
    finally:
        for probe in probes:
            probe.close()


# Peers that start together, each connecting to all the others and declaring half a second after opening (as a
# program does that sets up its agents once its bus is open), all meet: every one answers every other. A
# declaration made while the peers connect can hang only now and then, so the mesh is made several times; a peer
# that hangs says nothing and fails its round at the bound.
@pytest.mark.timeout(240)
@pytest.mark.parametrize("round_", range(3))
async def test_peers_starting_together_all_meet(round_):
    prefix = f"tryx/mesh/{uuid.uuid4().hex}"
    endpoints = free_endpoints(MESH_PEERS)
    peers = [
        start("mesh_peer.py", prefix, str(i), str(MESH_PEERS), own, *(other for other in endpoints if other != own))
        for i, own in enumerate(endpoints)
    ]
    try:
        deadline = time.monotonic() + 150
        outcomes = []
        for peer in peers:
            try:
                outcomes.append(await read_line(peer, timeout=max(deadline - time.monotonic(), 1)))
            except TimeoutError:
                outcomes.append("silent")
        assert outcomes == ["met"] * MESH_PEERS
    finally:
        for peer in peers:
            stop(peer)
