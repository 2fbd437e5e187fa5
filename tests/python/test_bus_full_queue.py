"""A Callable or Queryable whose handler is held up, flooded by a peer of the eclipse-zenoh package in a process of
its own: the calls beyond its queue are turned away at once, the calls within it are answered in their order
once the handler goes on, and the link stays up meanwhile, between peers as behind a router."""

import asyncio
import contextlib
import threading
import uuid

import pytest

import tryx_native as t
from fixtures.common import free_endpoint, until
from test_bus_processes import ZenohPeer, stop, text_payload
from test_bus_router import end, start_router

QUEUE = 256
CALLS = 300
BUSY = b"Handler error: busy: 256 calls are waiting"


@contextlib.asynccontextmanager
async def flooding_peer(layout):
    """The eclipse-zenoh peer and our Bus, meeting directly (peer) or as clients of a router of ours."""
    endpoint = free_endpoint()
    router = None
    if layout == "peer":
        peer = ZenohPeer("--mode", "peer", "--listen", endpoint)
    else:
        router = await start_router(endpoint)
        peer = ZenohPeer("--mode", "client", "--connect", endpoint)
    try:
        assert (await peer.event())["event"] == "ready"
        mode = "peer" if layout == "peer" else "client"
        yield peer, await t.Bus.create(t.BusConfig(mode=mode, connect=[endpoint]))
    finally:
        stop(peer.process)
        if router is not None:
            end(router)


async def serve(bus, key, kind, handler):
    served = await (t.Callable if kind == "Callable" else t.Queryable).create(bus, key)
    await served.run(handler)
    return served


class Flood:
    """What the peer heard of its flood of queries, from its events in whatever order they are read."""

    def __init__(self):
        self.replies, self.ended = {}, set()

    def take(self, events):
        """Tallies the flood's events; returns the others."""
        rest = []
        for event in events:
            if "index" not in event:
                rest.append(event)
            elif event["event"] == "reply":
                assert event["index"] not in self.replies, event
                self.replies[event["index"]] = (event["ok"], bytes.fromhex(event["payload"]))
            else:
                self.ended.add(event["index"])
        return rest

    async def wait(self, peer, done):
        while not done():
            self.take([await peer.event(timeout=60)])


async def peer_call(peer, flood, key, text):
    """The peer's one query, repeated until it is answered (the peer may not know our declaration yet)."""

    async def once():
        events = flood.take(await peer.command(op="get", selector=key, payload=text_payload(text).hex(), timeout=5))
        replies = [(r["ok"], bytes.fromhex(r["payload"])) for r in events if r["event"] == "reply"]
        if not replies:
            raise RuntimeError("not answered")
        return replies

    return await until(once, timeout=60)


@pytest.mark.timeout(240)
@pytest.mark.parametrize("layout, kind", [("peer", "Callable"), ("peer", "Queryable"), ("router", "Callable")])
async def test_calls_beyond_a_full_queue_are_turned_away_at_once_and_the_link_stays_up(layout, kind):
    key = f"tryx/flood/{uuid.uuid4().hex}"
    held, taken, flood = threading.Event(), [], Flood()

    def slow(text):
        taken.append(text)
        held.wait(180)
        return text

    async with flooding_peer(layout) as (peer, bus):
        flooded = await serve(bus, f"{key}/slow", kind, slow)
        other = await serve(bus, f"{key}/other", kind, lambda text: "other " + text)
        # Declared after the flooded one: once the peer reaches it, it reaches both.
        assert await peer_call(peer, flood, f"{key}/other", "ready") == [(True, text_payload("other ready"))]

        payloads = [text_payload(str(i)).hex() for i in range(CALLS)]
        flood.take(await peer.command(op="gets", selector=f"{key}/slow", payloads=payloads, timeout=180))
        # While the handler holds its first call, the calls that found every place taken hear why. Before, the
        # 258th query held up the thread reading the link, and nothing more came from our side.
        await flood.wait(peer, lambda: len(flood.replies) >= CALLS - QUEUE - 1)
        assert set(flood.replies.values()) == {(False, BUSY)}
        # The same link carries the peer's call to the other handler, and our own calls answer.
        assert await peer_call(peer, flood, f"{key}/other", "still here") == [
            (True, text_payload("other still here"))]
        own = await (t.Caller if kind == "Callable" else t.Query).create(bus, f"{key}/other")
        assert await (own.call_text if kind == "Callable" else own.query_text)("mine") == "other mine"

        held.set()
        await flood.wait(peer, lambda: len(flood.ended) == CALLS)
        busy = [i for i in range(CALLS) if flood.replies[i] == (False, BUSY)]
        # The first call is taken at once or once all have come: 256 wait besides the one held.
        assert len(busy) in (CALLS - QUEUE - 1, CALLS - QUEUE)
        answered = [str(i) for i in range(CALLS) if i not in busy]
        assert taken == answered
        assert all(flood.replies[int(i)] == (True, text_payload(i)) for i in answered)
        assert await peer_call(peer, flood, f"{key}/slow", "after") == [(True, text_payload("after"))]
        del flooded, other


async def test_calls_from_the_same_process_wait_beyond_the_queue(bus, key):
    # Made on the loop's thread, which the handler's answers need: they are queued, whatever the queue holds.
    held = threading.Event()
    served = await serve(bus, key, "Callable", lambda text: held.wait(60) and text)
    caller = await t.Caller.create(bus, key)
    calls = [caller.call_text(str(i)) for i in range(CALLS)]
    held.set()
    assert await asyncio.gather(*calls) == [str(i) for i in range(CALLS)]
    del served


async def test_calls_from_a_second_bus_of_the_same_process_are_turned_away_like_another_process(router, key):
    held = threading.Event()
    serving = await t.Bus.create(t.BusConfig(mode="client", connect=[router]))
    calling = await t.Bus.create(t.BusConfig(mode="client", connect=[router]))
    served = await serve(serving, key, "Callable", lambda text: held.wait(60) and text)
    other = await serve(serving, f"{key}/other", "Callable", lambda text: "other " + text)
    caller = await t.Caller.create(calling, key)
    # Declared after the held one: once the second Bus reaches it, it reaches both.
    reaching = await t.Caller.create(calling, f"{key}/other")
    assert await until(lambda: reaching.call_text("ready")) == "other ready"

    calls = [asyncio.ensure_future(caller.call_text(str(i))) for i in range(CALLS)]
    try:
        # The calls that found every place taken hear why at once, while the handler still holds its first call.
        deadline = asyncio.get_running_loop().time() + 60
        while sum(call.done() for call in calls) < CALLS - QUEUE - 1:
            assert asyncio.get_running_loop().time() < deadline, "the busy replies did not come"
            await asyncio.sleep(0.05)
    finally:
        held.set()
    results = await asyncio.gather(*calls, return_exceptions=True)
    busy = [i for i, result in enumerate(results) if isinstance(result, RuntimeError)]
    assert {str(results[i]) for i in busy} == {"Query error: " + BUSY.decode()}
    # The first call is taken at once or once all have come: 256 wait besides the one held.
    assert len(busy) in (CALLS - QUEUE - 1, CALLS - QUEUE)
    assert [results[i] for i in range(CALLS) if i not in busy] == [str(i) for i in range(CALLS) if i not in busy]
    del served, other
