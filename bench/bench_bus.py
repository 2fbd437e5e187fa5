"""Bus speed between two processes, Python on both sides, next to the eclipse-zenoh package doing the same.

For payloads of 8 B, 1 KB, 64 KB and 1 MB:
  publish -> subscriber   a Python callback in another process receives what is published: our awaited
                          publish_text (and a pipelined variant that awaits batches of 64) against the
                          reference's synchronous put; the subscriber side is Subscriber.run with a Python
                          callback against a Python callback of the reference's subscriber. Both publishers
                          may drop messages under load, so each row shows the messages sent per second of
                          sending, how many of them arrived, and the delivered rate: messages that arrived per
                          second from the first send to the last arrival (the ratios use this one).
  calls                   round trips one at a time with a Python handler on the serving side (Callable.run
                          against a Python queryable callback): calls per second and the median round trip,
                          against the reference's synchronous get and the same get driven from an asyncio
                          loop the way an asyncio program calls a blocking library, `await
                          loop.run_in_executor(None, get)` on the loop's default executor; beside them the
                          median get/queryable round trip of the zenoh crate itself (the native twin of
                          bench_zenoh.py, built by cargo), the floor of a call. Every caller, ours and the
                          reference's, makes WARM_CALLS untimed calls of the row's size first, so that the
                          fresh pages of the first large payloads count on neither side.
  32 calls in flight      8 B calls to one callable, 32 outstanding at a time: ours as rounds of
                          asyncio.gather over 32 call_text, the reference as rounds of 32 gets issued at once
                          (each get returns its reply channel at once) and then read.
Every row also gives the CPU time per message of each process (all its threads): publisher and subscriber,
caller and callee.

Run with the built module on PYTHONPATH (source scripts/paths.sh): python bench/bench_bus.py [--scale F]
[--reference-tcp]
Prints the figures and the ratios ours / eclipse-zenoh (for CPU: ours / reference, lower is better); asserts
nothing.
"""

import argparse
import asyncio
import contextlib
import json
import os
import socket
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_zenoh import run_twin  # noqa: E402
from children import Child  # noqa: E402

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
    """Counts samples (not the warm-up ones) in a Python callback, as both subscribers do, and the process's CPU
    time from the first counted sample on."""

    def __init__(self, count):
        self.count, self.received, self.first, self.last, self.cpu_first = count, 0, None, None, None

    def __call__(self, payload):
        if payload in ("warm", b"warm"):
            return
        now = time.perf_counter()
        if self.first is None:
            self.first, self.cpu_first = now, time.process_time()
        self.last = now
        self.received += 1

    def report(self):
        # perf_counter is the system's monotonic clock: the driving process compares `last` with its own times.
        seconds = (self.last or 0) - (self.first or 0)
        cpu = time.process_time() - self.cpu_first if self.cpu_first is not None else 0.0
        return json.dumps({"received": self.received, "seconds": seconds, "last": self.last, "cpu": cpu})

    def finished(self):
        return self.received >= self.count or (self.last is not None and time.perf_counter() - self.last > IDLE_END)


# Untimed calls of a row's own size that each caller makes before it times the row, ours and the reference's
# alike: a process's first large payloads go to fresh pages, faulted in one by one, and a caller and callee made
# for the row would otherwise pay that inside the figures of one side more than the other's.
WARM_CALLS = 50


def warm_payload(size):
    """A warm-up text of `size` bytes, which the serving side does not count."""
    return "warm" + "x" * (size - 4)


class Echo:
    """The serving side's handler on both sides: answers with what it was given, counts the calls (not the
    warm-up ones) and the process's CPU time from the first counted call on."""

    def __init__(self):
        self.calls, self.cpu_first = 0, None

    def __call__(self, payload):
        if payload[:4] not in ("warm", b"warm"):
            if self.cpu_first is None:
                self.cpu_first = time.process_time()
            self.calls += 1
        return payload

    def report(self):
        cpu = time.process_time() - self.cpu_first if self.cpu_first is not None else 0.0
        return json.dumps({"calls": self.calls, "cpu": cpu})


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
    echo = Echo()
    await callable_.run(echo)
    print("ready", flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)
    print(echo.report(), flush=True)


def child_zenoh_queryable(endpoint, count):
    import zenoh

    session = zenoh.open(zenoh_config(listen=endpoint))
    echo = Echo()
    queryable = session.declare_queryable("bench/call",
                                          lambda query: query.reply("bench/call", echo(query.payload.to_bytes())))
    print("ready", flush=True)
    sys.stdin.read()
    print(echo.report(), flush=True)
    queryable.undeclare()
    session.close()


@contextlib.contextmanager
def child_role(role, endpoint, count):
    """A child process in `role`, once it is ready; killed if it still runs when the block is left."""
    with Child([sys.executable, __file__, "--child", role, endpoint, str(count)],
               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True) as process:
        assert process.stdout.readline().strip() == "ready"
        yield process


def finish(process):
    process.stdin.close()
    line = process.stdout.readline()
    process.wait(timeout=60)
    return json.loads(line) if line.strip() else None


# ---- the driving side ----

class Run:
    """What one run measured on the driving side (messages or calls, seconds, CPU) beside the child's report."""

    def __init__(self, count, started, seconds, cpu, child, times=None):
        self.count, self.started, self.seconds, self.cpu, self.child, self.times = (
            count, started, seconds, cpu, child or {}, times)

    # publish rows
    def received(self):
        return self.child.get("received", 0)

    def sent_rate(self):
        return rate(self.count, self.seconds)

    def delivered_rate(self):
        last = self.child.get("last")
        return rate(self.received(), last - self.started) if last and self.received() > 1 else 0.0

    def sender_cpu_us(self):  # the publisher or the caller
        return self.cpu / self.count * 1e6

    def subscriber_cpu_us(self):
        return self.child.get("cpu", 0.0) / self.received() * 1e6 if self.received() else 0.0

    # call rows
    def call_rate(self):
        return rate(self.count, self.seconds)

    def p50_us(self):
        return statistics.median(self.times) * 1e6 if self.times else 0.0

    def callee_cpu_us(self):
        calls = self.child.get("calls", 0)
        return self.child.get("cpu", 0.0) / calls * 1e6 if calls else 0.0


async def tryx_publish(size, count, batch):
    import tryx_native as t

    endpoint = free_endpoint()
    with child_role("tryx-sub", endpoint, count) as child:
        bus = await t.Bus.create(t.BusConfig(connect=[endpoint]))
        publisher = await t.Publisher.create(bus, "bench/topic")
        for _ in range(20):  # until the subscription is known here
            await publisher.publish_text("warm")
            await asyncio.sleep(0.05)
        text = "x" * size
        cpu, started = time.process_time(), time.perf_counter()
        if batch == 1:
            for _ in range(count):
                await publisher.publish_text(text)
        else:
            for done in range(0, count, batch):
                await asyncio.gather(*(publisher.publish_text(text) for _ in range(min(batch, count - done))))
        sent = time.perf_counter() - started
        report = finish(child)  # what the publisher's threads still send after the loop counts too
    return Run(count, started, sent, time.process_time() - cpu, report)


def zenoh_publish(size, count):
    import zenoh

    endpoint = free_endpoint()
    with child_role("zenoh-sub", endpoint, count) as child:
        session = zenoh.open(zenoh_config(connect=endpoint))
        publisher = session.declare_publisher("bench/topic")
        for _ in range(20):
            publisher.put(b"warm")  # the reference's warm-up is its raw bytes
            time.sleep(0.05)
        payload = b"x" * (size + 8)  # the same bytes on the wire as our text and its 8-byte trailer
        cpu, started = time.process_time(), time.perf_counter()
        for _ in range(count):
            publisher.put(payload)
        sent = time.perf_counter() - started
        report = finish(child)
        run = Run(count, started, sent, time.process_time() - cpu, report)
        publisher.undeclare()
        session.close()
    return run


async def tryx_calls(size, count, in_flight=1):
    import tryx_native as t

    endpoint = free_endpoint()
    with child_role("tryx-callable", endpoint, count) as child:
        bus = await t.Bus.create(t.BusConfig(connect=[endpoint]))
        caller = await t.Caller.create(bus, "bench/call")
        for _ in range(50):  # until the callable is known here
            try:
                await caller.call_text("warm")
                break
            except RuntimeError:
                await asyncio.sleep(0.1)
        text = "x" * size
        for _ in range(WARM_CALLS):
            await caller.call_text(warm_payload(size))
        times = []
        cpu, started = time.process_time(), time.perf_counter()
        if in_flight == 1:
            for _ in range(count):
                begun = time.perf_counter()
                await caller.call_text(text)
                times.append(time.perf_counter() - begun)
        else:
            for _ in range(count // in_flight):
                await asyncio.gather(*(caller.call_text(text) for _ in range(in_flight)))
        seconds, cpu = time.perf_counter() - started, time.process_time() - cpu
        calls = len(times) if in_flight == 1 else count // in_flight * in_flight
        return Run(calls, started, seconds, cpu, finish(child), times)


# The texts of the reference's error replies, each followed by the same get made again. Under load its shared
# memory now and then answers a get with an error instead of the echo.
REFERENCE_ERRORS = []
GET_ATTEMPTS = 5


def answered(replies):
    """The payloads of a get's replies, or None when one of them is an error (its text kept in REFERENCE_ERRORS)."""
    payloads = []
    for reply in replies:
        if reply.ok is None:
            REFERENCE_ERRORS.append(reply.err.payload.to_bytes().decode(errors="replace") if reply.err else "no reply")
            return None
        payloads.append(reply.ok.payload.to_bytes())
    if not payloads:
        REFERENCE_ERRORS.append("no reply")
        return None
    return payloads


def zenoh_get(session, payload, replies=None):
    """One get's reply payloads (`replies`: the get's replies when it was already made); a get answered by an
    error is made again, up to GET_ATTEMPTS gets in all."""
    for _ in range(GET_ATTEMPTS):
        payloads = answered(replies if replies is not None else session.get("bench/call", payload=payload))
        if payloads is not None:
            return payloads
        replies = None
    raise RuntimeError(f"the reference answered {GET_ATTEMPTS} gets in a row with an error: {REFERENCE_ERRORS[-1]}")


def zenoh_calls(size, count, driven="sync"):
    """`driven`: "sync" (one get after another on this thread), "asyncio" (each get awaited through the running
    loop's default executor, as an asyncio program calls a blocking library) or a number of gets in flight."""
    import zenoh

    endpoint = free_endpoint()
    with child_role("zenoh-queryable", endpoint, count) as child:
        session = zenoh.open(zenoh_config(connect=endpoint))
        for _ in range(50):
            if any(reply.ok is not None for reply in session.get("bench/call", payload=b"warm", timeout=1.0)):
                break
            time.sleep(0.1)
        payload = b"x" * (size + 8)
        for _ in range(WARM_CALLS):
            zenoh_get(session, warm_payload(size + 8).encode())
        times = []
        cpu, started = time.process_time(), time.perf_counter()
        if driven == "sync":
            for _ in range(count):
                begun = time.perf_counter()
                zenoh_get(session, payload)
                times.append(time.perf_counter() - begun)
        elif driven == "asyncio":
            async def calls():
                loop = asyncio.get_running_loop()
                await loop.run_in_executor(None, zenoh_get, session, b"warm")  # the executor's thread starts
                begins = time.process_time(), time.perf_counter()
                for _ in range(count):
                    begun = time.perf_counter()
                    await loop.run_in_executor(None, zenoh_get, session, payload)
                    times.append(time.perf_counter() - begun)
                return begins

            cpu, started = asyncio.run(calls())
        else:
            for _ in range(count // driven):
                pending = [session.get("bench/call", payload=payload) for _ in range(driven)]
                for replies in pending:
                    zenoh_get(session, payload, replies)
        seconds, cpu = time.perf_counter() - started, time.process_time() - cpu
        calls = len(times) if driven in ("sync", "asyncio") else count // driven * driven
        run = Run(calls, started, seconds, cpu, finish(child), times)
        session.close()
    return run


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


def ratio(ours, theirs):
    return ours / theirs if theirs else 0.0


def publish_rows(args):
    print("publish -> Python subscriber in another process")
    print("  sent/s: messages sent per second of sending; delivered/s: arrived per second from the first send to the")
    print("  last arrival; CPU: us of the whole process per message sent (publisher) and per message received")
    print(f"{'size':>6} {'publisher':>18} {'sent/s':>9} {'delivered/s':>12} {'arrived':>13} {'pub CPU us':>11} "
          f"{'sub CPU us':>11}")
    ratios = []
    for name, size, messages, _ in SIZES:
        count = max(10, int(messages * args.scale))
        runs = [("awaited", asyncio.run(tryx_publish(size, count, 1))),
                ("pipelined x64", asyncio.run(tryx_publish(size, count, 64))),
                ("eclipse-zenoh put", zenoh_publish(size, count))]
        for label, run in runs:
            print(f"{name if label == 'awaited' else '':>6} {label:>18} {run.sent_rate():9.0f} "
                  f"{run.delivered_rate():12.0f} {f'{run.received()}/{count}':>13} {run.sender_cpu_us():11.1f} "
                  f"{run.subscriber_cpu_us():11.1f}")
        ratios.append((name, runs[0][1], runs[1][1], runs[2][1]))
    print()
    print("ours / eclipse-zenoh: delivered rate (awaited, pipelined), CPU per message (awaited publisher, "
          "subscriber; lower is better)")
    print(f"{'size':>6} {'delivered':>10} {'pipelined':>10} {'pub CPU':>8} {'sub CPU':>8}")
    for name, ours, piped, theirs in ratios:
        print(f"{name:>6} {ratio(ours.delivered_rate(), theirs.delivered_rate()):10.2f} "
              f"{ratio(piped.delivered_rate(), theirs.delivered_rate()):10.2f} "
              f"{ratio(ours.sender_cpu_us(), theirs.sender_cpu_us()):8.2f} "
              f"{ratio(ours.subscriber_cpu_us(), theirs.subscriber_cpu_us()):8.2f}")


def call_rows(args):
    print("calls one at a time, Python handler on the serving side: calls/s, median round trip, CPU us per call")
    print(f"{'size':>6} {'caller':>24} {'calls/s':>9} {'p50 us':>9} {'caller CPU':>11} {'callee CPU':>11}")
    ratios = []
    for name, size, _, calls in SIZES:
        count = max(10, int(calls * args.scale))
        runs = [("Caller.call_text", asyncio.run(tryx_calls(size, count))),
                ("eclipse-zenoh get", zenoh_calls(size, count, "sync")),
                ("eclipse-zenoh get asyncio", zenoh_calls(size, count, "asyncio"))]
        twin = run_twin(argparse.Namespace(messages=10, size=size, roundtrips=count))
        for label, run in runs:
            print(f"{name if label == 'Caller.call_text' else '':>6} {label:>24} {run.call_rate():9.0f} "
                  f"{run.p50_us():9.0f} {run.sender_cpu_us():11.1f} {run.callee_cpu_us():11.1f}")
        print(f"{'':>6} {'zenoh crate get (native)':>24} {'':>9} {twin['call_us_p50']:9.0f}")
        ratios.append((name, runs[0][1], runs[1][1], runs[2][1], twin["call_us_p50"]))
    print()
    print("ours / eclipse-zenoh: calls/s against the sync get and the asyncio-driven get, p50 against the sync get,")
    print("CPU per call against the sync get (lower is better), our p50 over the native crate's")
    print(f"{'size':>6} {'calls/s':>8} {'asyncio':>8} {'p50':>6} {'caller CPU':>11} {'callee CPU':>11} "
          f"{'p50 / crate':>12}")
    for name, ours, sync, driven, crate_p50 in ratios:
        print(f"{name:>6} {ratio(ours.call_rate(), sync.call_rate()):8.2f} "
              f"{ratio(ours.call_rate(), driven.call_rate()):8.2f} {ratio(ours.p50_us(), sync.p50_us()):6.2f} "
              f"{ratio(ours.sender_cpu_us(), sync.sender_cpu_us()):11.2f} "
              f"{ratio(ours.callee_cpu_us(), sync.callee_cpu_us()):11.2f} {ratio(ours.p50_us(), crate_p50):12.2f}")


def in_flight_rows(args, in_flight=32):
    name, size, _, calls = SIZES[0]
    count = max(in_flight, int(calls * 4 * args.scale) // in_flight * in_flight)
    ours = asyncio.run(tryx_calls(size, count, in_flight))
    theirs = zenoh_calls(size, count, in_flight)
    print(f"{in_flight} calls in flight to one callable, {name}: calls/s, CPU us per call")
    print(f"{'caller':>24} {'calls/s':>9} {'caller CPU':>11} {'callee CPU':>11}")
    for label, run in (("Caller.call_text", ours), ("eclipse-zenoh get", theirs)):
        print(f"{label:>24} {run.call_rate():9.0f} {run.sender_cpu_us():11.1f} {run.callee_cpu_us():11.1f}")
    print(f"{'ours / eclipse-zenoh':>24} {ratio(ours.call_rate(), theirs.call_rate()):9.2f} "
          f"{ratio(ours.sender_cpu_us(), theirs.sender_cpu_us()):11.2f} "
          f"{ratio(ours.callee_cpu_us(), theirs.callee_cpu_us()):11.2f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scale", type=float, default=1.0, help="multiplies every message and call count")
    parser.add_argument("--child", nargs=3)
    parser.add_argument("--reference-tcp", action="store_true",
                        help="the reference without shared memory, over TCP as this layer (children inherit it)")
    parser.add_argument("--only", choices=["publish", "threads", "calls", "in-flight"], action="append",
                        help="run only these sections (repeatable)")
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

    sections = args.only or ["publish", "threads", "calls", "in-flight"]
    print(f"reference: eclipse-zenoh {'with shared memory (its default)' if REFERENCE_SHARED_MEMORY else 'over TCP only'}")
    if "publish" in sections:
        publish_rows(args)
        print()
    if "threads" in sections:
        one = asyncio.run(threads_with_subscribers(1, 200))
        hundred = asyncio.run(threads_with_subscribers(100, 200))
        print(f"threads of the process, callbacks running: 1 subscriber {one}, 100 subscribers {hundred} "
              f"(growth {hundred - one})")
        print()
    if "calls" in sections:
        call_rows(args)
        print()
    if "in-flight" in sections:
        in_flight_rows(args)
    if REFERENCE_ERRORS:
        print(f"\nthe reference answered {len(REFERENCE_ERRORS)} gets with an error, each made again (first: "
              f"{REFERENCE_ERRORS[0]})")


if __name__ == "__main__":
    main()
