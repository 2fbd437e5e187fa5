"""Bus throughput: messages per second from Bus.publish_text to a Subscriber in another process, and
Caller.call_text round trips per second, next to the same through the eclipse-zenoh package.

Run with the built module on PYTHONPATH (source scripts/paths.sh): python bench/bench_bus.py [--messages N] [--calls N]
Prints the figures and the ratios ours / eclipse-zenoh; asserts nothing.
"""

import argparse
import asyncio
import json
import os
import socket
import subprocess
import sys
import time

# Both ends name their loopback links; no multicast scouting leaves the machine (children inherit this).
os.environ.setdefault("TRYX_ZENOH_NO_MULTICAST", "1")


def free_endpoint():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return f"tcp/127.0.0.1:{s.getsockname()[1]}"


def zenoh_config(listen=None, connect=None):
    import zenoh

    config = {"mode": "peer", "scouting": {"multicast": {"enabled": False}}}
    if listen:
        config["listen"] = {"endpoints": [listen]}
    if connect:
        config["connect"] = {"endpoints": [connect]}
    return zenoh.Config.from_json5(json.dumps(config))


# ---- child roles: they listen, report "ready", then report their figures as one JSON line ----

async def child_tryx_subscriber(endpoint, count):
    import tryx_native as t

    bus = await t.Bus.create(t.BusConfig(listen=[endpoint]))
    subscriber = await t.Subscriber.create(bus, "bench/topic")
    print("ready", flush=True)
    received, first = 0, None
    while received < count:
        text = await subscriber.recv_with_timeout_ms(3000)
        if text is None:
            break
        if text == "warm":
            continue
        first = first or time.perf_counter()
        received += 1
    print(json.dumps({"received": received, "seconds": time.perf_counter() - (first or time.perf_counter())}), flush=True)


async def child_tryx_callable(endpoint, count):
    import tryx_native as t

    bus = await t.Bus.create(t.BusConfig(listen=[endpoint]))
    callable_ = await t.Callable.create(bus, "bench/call")
    await callable_.start()
    print("ready", flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)


def child_zenoh_subscriber(endpoint, count):
    import threading

    import zenoh

    done = threading.Event()
    state = {"received": 0, "first": None, "last": None}

    def on_sample(sample):
        if sample.payload.to_bytes() == b"warm":
            return
        now = time.perf_counter()
        state["first"] = state["first"] or now
        state["last"] = now
        state["received"] += 1
        if state["received"] >= count:
            done.set()

    session = zenoh.open(zenoh_config(listen=endpoint))
    subscriber = session.declare_subscriber("bench/topic", on_sample)
    print("ready", flush=True)
    while not done.wait(3.0):
        if state["last"] is not None and time.perf_counter() - state["last"] > 3.0:
            break
    seconds = (state["last"] or 0) - (state["first"] or 0)
    print(json.dumps({"received": state["received"], "seconds": seconds}), flush=True)
    subscriber.undeclare()
    session.close()


def child_zenoh_queryable(endpoint, count):
    import zenoh

    session = zenoh.open(zenoh_config(listen=endpoint))
    queryable = session.declare_queryable("bench/call", lambda query: query.reply("bench/call", query.payload))
    print("ready", flush=True)
    sys.stdin.read()
    queryable.undeclare()
    session.close()


# ---- the driving side ----

def start_child(role, endpoint, count):
    process = subprocess.Popen([sys.executable, __file__, "--child", role, endpoint, str(count)],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert process.stdout.readline().strip() == "ready"
    return process


def finish(process):
    process.stdin.close()
    line = process.stdout.readline()
    process.wait(timeout=30)
    return json.loads(line) if line.strip() else None


async def tryx_publish(count):
    import tryx_native as t

    endpoint = free_endpoint()
    child = start_child("tryx-sub", endpoint, count)
    bus = await t.Bus.create(t.BusConfig(connect=[endpoint]))
    for _ in range(20):  # until the subscription is known here
        await bus.publish_text("bench/topic", "warm")
        await asyncio.sleep(0.05)
    started = time.perf_counter()
    for i in range(count):
        await bus.publish_text("bench/topic", f"message {i}")
    sent = time.perf_counter() - started
    report = finish(child)
    return sent, report


def zenoh_publish(count):
    import zenoh

    endpoint = free_endpoint()
    child = start_child("zenoh-sub", endpoint, count)
    session = zenoh.open(zenoh_config(connect=endpoint))
    for _ in range(20):
        session.put("bench/topic", b"warm")
        time.sleep(0.05)
    started = time.perf_counter()
    for i in range(count):
        session.put("bench/topic", f"message {i}".encode())
    sent = time.perf_counter() - started
    report = finish(child)
    session.close()
    return sent, report


async def tryx_calls(count):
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
    started = time.perf_counter()
    for i in range(count):
        await caller.call_text(f"call {i}")
    seconds = time.perf_counter() - started
    finish(child)
    return seconds


def zenoh_calls(count):
    import zenoh

    endpoint = free_endpoint()
    child = start_child("zenoh-queryable", endpoint, count)
    session = zenoh.open(zenoh_config(connect=endpoint))
    for _ in range(50):
        if list(session.get("bench/call", payload=b"warm", timeout=1.0)):
            break
        time.sleep(0.1)
    started = time.perf_counter()
    for i in range(count):
        replies = [reply.ok.payload.to_bytes() for reply in session.get("bench/call", payload=f"call {i}".encode())]
        assert replies
    seconds = time.perf_counter() - started
    finish(child)
    session.close()
    return seconds


def rate(count, seconds):
    return count / seconds if seconds > 0 else float("inf")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--messages", type=int, default=20000)
    parser.add_argument("--calls", type=int, default=2000)
    parser.add_argument("--child", nargs=3)
    args = parser.parse_args()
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

    ours_sent, ours = asyncio.run(tryx_publish(args.messages))
    theirs_sent, theirs = zenoh_publish(args.messages)
    ours_calls = asyncio.run(tryx_calls(args.calls))
    theirs_calls = zenoh_calls(args.calls)

    ours_rate = rate(ours["received"], ours["seconds"])
    theirs_rate = rate(theirs["received"], theirs["seconds"])
    print(f"publish -> subscriber in another process ({args.messages} messages sent)")
    print(f"  tryx_native    sent {rate(args.messages, ours_sent):10.0f} msg/s, received {ours['received']:6d} "
          f"at {ours_rate:10.0f} msg/s")
    print(f"  eclipse-zenoh  sent {rate(args.messages, theirs_sent):10.0f} msg/s, received {theirs['received']:6d} "
          f"at {theirs_rate:10.0f} msg/s")
    print(f"  ratio tryx_native / eclipse-zenoh (received rate): {ours_rate / theirs_rate:.2f}")
    print(f"call round trips ({args.calls} calls, one at a time)")
    print(f"  tryx_native    Caller.call_text  {rate(args.calls, ours_calls):10.0f} calls/s")
    print(f"  eclipse-zenoh  Session.get       {rate(args.calls, theirs_calls):10.0f} calls/s")
    print(f"  ratio tryx_native / eclipse-zenoh: {rate(args.calls, ours_calls) / rate(args.calls, theirs_calls):.2f}")


if __name__ == "__main__":
    main()
