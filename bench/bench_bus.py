"""Bus speed between two processes, Python on both sides, next to the eclipse-zenoh package doing the same.

For payloads of 8 B, 1 KB, 64 KB and 1 MB:
  publish -> subscriber   messages per second received by a Python callback in another process: our awaited
                          publish_text (and a pipelined variant that awaits batches of 64) against the
                          reference's synchronous put; the subscriber side is Subscriber.run with a Python
                          callback against a Python callback of the reference's subscriber.
  calls                   round trips one at a time with a Python handler on the serving side (Callable.run
                          against a Python queryable callback): calls per second and the median round trip,
                          beside the median get/queryable round trip of the zenoh crate itself (the native twin
                          of bench_zenoh.py, built by cargo), the floor of a call.

Run with the built module on PYTHONPATH (source scripts/paths.sh): python bench/bench_bus.py [--scale F]
[--reference-tcp]
Prints the figures and the ratios ours / eclipse-zenoh; asserts nothing.
"""

import argparse
import asyncio
import json
import os
import socket
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_zenoh import run_twin  # noqa: E402

# Both ends name their loopback links; no multicast scouting leaves the machine (children inherit this).
os.environ.setdefault("TRYX_ZENOH_NO_MULTICAST", "1")

SIZES = [("8 B", 8, 20000, 2000), ("1 KB", 1024, 20000, 2000), ("64 KB", 65536, 2000, 500), ("1 MB", 1 << 20, 200, 50)]
# The reference sends payloads above 3 KB through shared memory between processes of one machine by default
# (this layer's crate is built without it); --reference-tcp turns that off, for the cost over the same link.
REFERENCE_SHARED_MEMORY = os.environ.get("TRYX_BENCH_REFERENCE_SHM", "1") == "1"
IDLE_END = 3.0  # a subscriber that hears nothing for this long reports what it has


def free_endpoint():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return f"tcp/127.0.0.1:{s.getsockname()[1]}"


def zenoh_config(listen=None, connect=None):
    import zenoh

    config = {"mode": "peer", "scouting": {"multicast": {"enabled": False}}}
    if not REFERENCE_SHARED_MEMORY:
        config["transport"] = {"shared_memory": {"enabled": False}}
    if listen:
        config["listen"] = {"endpoints": [listen]}
    if connect:
        config["connect"] = {"endpoints": [connect]}
    return zenoh.Config.from_json5(json.dumps(config))


class Counter:
    """Counts samples (not the warm-up ones) in a Python callback, as both subscribers do."""

    def __init__(self, count):
        self.count, self.received, self.first, self.last = count, 0, None, None

    def __call__(self, payload):
        if payload in ("warm", b"warm"):
            return
        now = time.perf_counter()
        self.first = self.first or now
        self.last = now
        self.received += 1

    def report(self):
        seconds = (self.last or 0) - (self.first or 0)
        return json.dumps({"received": self.received, "seconds": seconds})

    def finished(self):
        return self.received >= self.count or (self.last is not None and time.perf_counter() - self.last > IDLE_END)


# ---- child roles: they listen, report "ready", then report their figures as one JSON line ----

async def child_tryx_subscriber(endpoint, count):
    import tryx_native as t

    bus = await t.Bus.create(t.BusConfig(listen=[endpoint]))
    subscriber = await t.Subscriber.create(bus, "bench/topic")
    counter = Counter(count)
    running = asyncio.ensure_future(subscriber.run(counter))
    print("ready", flush=True)
    started = time.perf_counter()
    while not counter.finished() and (counter.first or time.perf_counter() - started < 60):
        await asyncio.sleep(0.05)
    running.cancel()
    print(counter.report(), flush=True)


def child_zenoh_subscriber(endpoint, count):
    import zenoh

    counter = Counter(count)
    session = zenoh.open(zenoh_config(listen=endpoint))
    subscriber = session.declare_subscriber("bench/topic", lambda sample: counter(sample.payload.to_bytes()))
    print("ready", flush=True)
    started = time.perf_counter()
    while not counter.finished() and (counter.first or time.perf_counter() - started < 60):
        time.sleep(0.05)
    print(counter.report(), flush=True)
    subscriber.undeclare()
    session.close()


async def child_tryx_callable(endpoint, count):
    import tryx_native as t

    bus = await t.Bus.create(t.BusConfig(listen=[endpoint]))
    callable_ = await t.Callable.create(bus, "bench/call")
    await callable_.run(lambda text: text)
    print("ready", flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)
    print("{}", flush=True)


def child_zenoh_queryable(endpoint, count):
    import zenoh

    session = zenoh.open(zenoh_config(listen=endpoint))
    queryable = session.declare_queryable("bench/call", lambda query: query.reply("bench/call", query.payload.to_bytes()))
    print("ready", flush=True)
    sys.stdin.read()
    print("{}", flush=True)
    queryable.undeclare()
    session.close()


def start_child(role, endpoint, count):
    process = subprocess.Popen([sys.executable, __file__, "--child", role, endpoint, str(count)],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert process.stdout.readline().strip() == "ready"
    return process


def finish(process):
    process.stdin.close()
    line = process.stdout.readline()
    process.wait(timeout=60)
    return json.loads(line) if line.strip() else None


# ---- the driving side ----

async def tryx_publish(size, count, batch):
    import tryx_native as t

    endpoint = free_endpoint()
    child = start_child("tryx-sub", endpoint, count)
    bus = await t.Bus.create(t.BusConfig(connect=[endpoint]))
    publisher = await t.Publisher.create(bus, "bench/topic")
    for _ in range(20):  # until the subscription is known here
        await publisher.publish_text("warm")
        await asyncio.sleep(0.05)
    text = "x" * size
    started = time.perf_counter()
    if batch == 1:
        for _ in range(count):
            await publisher.publish_text(text)
    else:
        for done in range(0, count, batch):
            await asyncio.gather(*(publisher.publish_text(text) for _ in range(min(batch, count - done))))
    sent = time.perf_counter() - started
    return sent, finish(child)


def zenoh_publish(size, count):
    import zenoh

    endpoint = free_endpoint()
    child = start_child("zenoh-sub", endpoint, count)
    session = zenoh.open(zenoh_config(connect=endpoint))
    publisher = session.declare_publisher("bench/topic")
    for _ in range(20):
        publisher.put(b"warm")  # the reference's warm-up is its raw bytes
        time.sleep(0.05)
    payload = b"x" * (size + 8)  # the same bytes on the wire as our text and its 8-byte trailer
    started = time.perf_counter()
    for _ in range(count):
        publisher.put(payload)
    sent = time.perf_counter() - started
    report = finish(child)
    publisher.undeclare()
    session.close()
    return sent, report


async def tryx_calls(size, count):
    import tryx_native as t

    endpoint = free_endpoint()
    child = start_child("tryx-callable", endpoint, count)
    bus = await t.Bus.create(t.BusConfig(connect=[endpoint]))
    caller = await t.Caller.create(bus, "bench/call")
    for _ in range(50):  # until the callable is known here
        try:
            await caller.call_text("warm")
            break
        except RuntimeError:
            await asyncio.sleep(0.1)
    text = "x" * size
    times = []
    for _ in range(count):
        started = time.perf_counter()
        await caller.call_text(text)
        times.append(time.perf_counter() - started)
    finish(child)
    return times


def zenoh_calls(size, count):
    import zenoh

    endpoint = free_endpoint()
    child = start_child("zenoh-queryable", endpoint, count)
    session = zenoh.open(zenoh_config(connect=endpoint))
    for _ in range(50):
        if list(session.get("bench/call", payload=b"warm", timeout=1.0)):
            break
        time.sleep(0.1)
    payload = b"x" * (size + 8)
    times = []
    for _ in range(count):
        started = time.perf_counter()
        replies = [reply.ok.payload.to_bytes() for reply in session.get("bench/call", payload=payload)]
        times.append(time.perf_counter() - started)
        assert replies
    finish(child)
    session.close()
    return times


async def threads_with_subscribers(subscribers, messages):
    """The most threads the process had while `subscribers` callbacks on one topic each took `messages` texts
    (counted by the loop between its waits, so that the count does not slow the callbacks down)."""
    import tryx_native as t

    bus = await t.Bus.create(t.BusConfig(listen=[free_endpoint()]))
    peak = len(os.listdir("/proc/self/task"))
    received = 0

    def callback(text):
        nonlocal received
        received += 1

    subs = [await t.Subscriber.create(bus, "bench/fan") for _ in range(subscribers)]
    runs = [asyncio.ensure_future(sub.run(callback)) for sub in subs]
    publisher = await t.Publisher.create(bus, "bench/fan")
    for i in range(messages):
        await publisher.publish_text(str(i))
        peak = max(peak, len(os.listdir("/proc/self/task")))
    deadline = time.monotonic() + 30
    while received < subscribers * messages and time.monotonic() < deadline:
        peak = max(peak, len(os.listdir("/proc/self/task")))
        await asyncio.sleep(0.005)
    for run in runs:
        run.cancel()
    return peak


def rate(count, seconds):
    return count / seconds if seconds > 0 else float("inf")


def received_rate(report):
    return rate(report["received"], report["seconds"]) if report and report["received"] > 1 else 0.0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scale", type=float, default=1.0, help="multiplies every message and call count")
    parser.add_argument("--child", nargs=3)
    parser.add_argument("--reference-tcp", action="store_true",
                        help="the reference without shared memory, over TCP as this layer (children inherit it)")
    args = parser.parse_args()
    if args.reference_tcp:
        global REFERENCE_SHARED_MEMORY
        REFERENCE_SHARED_MEMORY = False
        os.environ["TRYX_BENCH_REFERENCE_SHM"] = "0"
    if args.child:
        role, endpoint, count = args.child
        count = int(count)
        roles = {
            "tryx-sub": lambda: asyncio.run(child_tryx_subscriber(endpoint, count)),
            "tryx-callable": lambda: asyncio.run(child_tryx_callable(endpoint, count)),
            "zenoh-sub": lambda: child_zenoh_subscriber(endpoint, count),
            "zenoh-queryable": lambda: child_zenoh_queryable(endpoint, count),
        }
        roles[role]()
        return

    print(f"reference: eclipse-zenoh {'with shared memory (its default)' if REFERENCE_SHARED_MEMORY else 'over TCP only'}")
    print("publish -> Python subscriber in another process: received msg/s (received of sent)")
    print(f"{'size':>6} {'awaited':>18} {'pipelined x64':>18} {'eclipse-zenoh put':>18} {'ratio':>6} {'ratio pipelined':>16}")
    for name, size, messages, _ in SIZES:
        count = max(10, int(messages * args.scale))
        _, ours = asyncio.run(tryx_publish(size, count, 1))
        _, piped = asyncio.run(tryx_publish(size, count, 64))
        _, theirs = zenoh_publish(size, count)
        r_ours, r_piped, r_theirs = received_rate(ours), received_rate(piped), received_rate(theirs)
        cell = lambda r, rep: f"{r:9.0f} ({rep['received']}/{count})"  # noqa: E731
        print(f"{name:>6} {cell(r_ours, ours):>18} {cell(r_piped, piped):>18} {cell(r_theirs, theirs):>18} "
              f"{r_ours / r_theirs if r_theirs else 0:6.2f} {r_piped / r_theirs if r_theirs else 0:16.2f}")

    print()
    one = asyncio.run(threads_with_subscribers(1, 200))
    hundred = asyncio.run(threads_with_subscribers(100, 200))
    print(f"threads of the process, callbacks running: 1 subscriber {one}, 100 subscribers {hundred} "
          f"(growth {hundred - one})")

    print()
    print("calls one at a time, Python handler on the serving side: calls/s and median round trip")
    print(f"{'size':>6} {'Caller.call_text':>24} {'eclipse-zenoh get':>24} {'ratio calls/s':>14} {'ratio p50':>10} "
          f"{'crate get p50':>14} {'p50 / crate':>12}")
    for name, size, _, calls in SIZES:
        count = max(10, int(calls * args.scale))
        ours = asyncio.run(tryx_calls(size, count))
        theirs = zenoh_calls(size, count)
        twin = run_twin(argparse.Namespace(messages=10, size=size, roundtrips=count))
        ours_rate, theirs_rate = rate(len(ours), sum(ours)), rate(len(theirs), sum(theirs))
        ours_p50, theirs_p50 = statistics.median(ours) * 1e6, statistics.median(theirs) * 1e6
        crate_p50 = twin["call_us_p50"]
        print(f"{name:>6} {ours_rate:10.0f}/s {ours_p50:9.0f} us {theirs_rate:10.0f}/s {theirs_p50:9.0f} us "
              f"{ours_rate / theirs_rate:14.2f} {ours_p50 / theirs_p50:10.2f} {crate_p50:11.0f} us "
              f"{ours_p50 / crate_p50 if crate_p50 else 0:12.2f}")


if __name__ == "__main__":
    main()
