"""Messages per second and round-trip latency between two Zenoh sessions over loopback TCP: through our
messaging layer (the bench_zenoh executable) and, in the same run, through a native twin written straight on
the zenoh crate the layer wraps (src/zenoh/rust/examples/bench_twin.rs, built by cargo) and through the
eclipse-zenoh package.

Usage: .venv/bin/python bench/bench_zenoh.py [--messages N] [--size BYTES] [--roundtrips M]
Builds the bench_zenoh target in the build folder that scripts/paths.sh names (or TRYX_BUILD_DIR).
"""

import argparse
import json
import os
import socket
import statistics
import subprocess
import threading
import time

import zenoh

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def build_dir():
    return subprocess.run(["bash", "-c", f"source {ROOT}/scripts/paths.sh && echo $build"], check=True,
                          capture_output=True, text=True).stdout.strip()


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def run_ours(args):
    build = build_dir()
    subprocess.run(["cmake", "--build", build, "--target", "bench_zenoh"], check=True, stdout=subprocess.DEVNULL)
    tool = os.path.join(build, "tests", "cpp", "zenoh", "bench_zenoh")
    out = subprocess.run([tool, "--messages", str(args.messages), "--size", str(args.size),
                          "--roundtrips", str(args.roundtrips)], check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def run_twin(args):
    """The same measures written straight on the zenoh crate that the layer wraps (a cargo example beside it)."""
    env = dict(os.environ)
    target = subprocess.run(["bash", "-c", f"source {ROOT}/scripts/paths.sh && echo $TRYX_CARGO_TARGET_DIR"],
                            check=True, capture_output=True, text=True).stdout.strip()
    env["CARGO_TARGET_DIR"] = target
    env["PATH"] = os.path.expanduser("~/.cargo/bin") + os.pathsep + env.get("PATH", "")
    subprocess.run(["cargo", "build", "--release", "--quiet", "--example", "bench_twin", "--manifest-path",
                    os.path.join(ROOT, "src", "zenoh", "rust", "Cargo.toml")], check=True, env=env)
    tool = os.path.join(target, "release", "examples", "bench_twin")
    out = subprocess.run([tool, "--messages", str(args.messages), "--size", str(args.size),
                          "--roundtrips", str(args.roundtrips)], check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


class ArrivalCounter:
    """Counts the samples of an eclipse-zenoh FIFO subscriber on a thread of its own, up to `limit` or until the
    subscriber is undeclared. It waits on the subscriber's handler, not on the subscriber: the package's
    subscriber refuses to be undeclared ("Already borrowed") while another thread waits in its own recv."""

    def __init__(self, subscriber, limit):
        self.samples, self.limit, self.received, self.last = subscriber.handler, limit, 0, None

    def run(self):
        try:
            while self.received < self.limit:
                self.samples.recv()
                self.received += 1
                self.last = time.perf_counter()
        except Exception:  # the channel ended
            pass


def open_session(config):
    config["scouting"] = {"multicast": {"enabled": False}}
    return zenoh.open(zenoh.Config.from_json5(json.dumps(config)))


def run_python(args):
    endpoint = f"tcp/127.0.0.1:{free_port()}"
    a = open_session({"mode": "peer", "listen": {"endpoints": [endpoint]}})
    b = open_session({"mode": "peer", "listen": {"endpoints": []}, "connect": {"endpoints": [endpoint]}})
    payload = b"\x5a" * args.size

    # The package's channels have recv (blocking) and try_recv only.
    def recv_timeout(subscriber, seconds):
        deadline = time.monotonic() + seconds
        while True:
            sample = subscriber.try_recv()
            if sample is not None or time.monotonic() >= deadline:
                return sample
            time.sleep(0.001)

    def warm_up(publisher, subscriber):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            publisher.put(b"\x01")
            if recv_timeout(subscriber, 0.05) is not None:
                break
        while recv_timeout(subscriber, 0.2) is not None:
            pass

    # One way, with the same FIFO channel of 256 as ours and a consumer thread taking the samples.
    subscriber = a.declare_subscriber("bench/throughput", zenoh.handlers.FifoChannel(256))
    publisher = b.declare_publisher("bench/throughput")
    warm_up(publisher, subscriber)
    # As in ours: drops are possible (the default drops rather than blocks), so count arrivals up to the
    # last one; after a second of quiet the subscriber is undeclared, which ends the consumer's recv.
    counter = ArrivalCounter(subscriber, args.messages)
    start = time.perf_counter()
    consumer = threading.Thread(target=counter.run)
    consumer.start()
    for _ in range(args.messages):
        publisher.put(payload)
    publish_seconds = time.perf_counter() - start
    seen = -1
    while consumer.is_alive() and counter.received != seen:
        seen = counter.received
        consumer.join(1.0)
    subscriber.undeclare()
    consumer.join()
    received = counter.received
    seconds = (counter.last - start) if counter.last else 0.0

    pings = a.declare_subscriber("bench/ping", zenoh.handlers.FifoChannel(256))
    pongs = b.declare_subscriber("bench/pong", zenoh.handlers.FifoChannel(256))
    ping = b.declare_publisher("bench/ping")
    pong = a.declare_publisher("bench/pong")
    warm_up(ping, pings)
    warm_up(pong, pongs)

    def echo():
        for _ in range(args.roundtrips):
            pong.put(pings.recv().payload)

    echoer = threading.Thread(target=echo)
    echoer.start()
    rtt_us = []
    for _ in range(args.roundtrips):
        sent = time.perf_counter()
        ping.put(payload)
        pongs.recv()
        rtt_us.append((time.perf_counter() - sent) * 1e6)
    echoer.join()
    rtt_us.sort()
    for declared in (publisher, pings, pongs, ping, pong):
        declared.undeclare()
    b.close()
    a.close()
    return {"impl": "eclipse-zenoh", "messages": args.messages, "received": received, "size": args.size,
            "puts_per_s": args.messages / publish_seconds, "msgs_per_s": received / seconds if seconds else 0.0,
            "roundtrips": len(rtt_us),
            "rtt_us_p50": statistics.median(rtt_us) if rtt_us else 0.0,
            "rtt_us_p99": rtt_us[len(rtt_us) * 99 // 100] if rtt_us else 0.0}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--messages", type=int, default=100000)
    parser.add_argument("--size", type=int, default=64)
    parser.add_argument("--roundtrips", type=int, default=2000)
    args = parser.parse_args()

    ours = run_ours(args)
    twin = run_twin(args)
    theirs = run_python(args)
    print(f"{'':16} {'puts/s':>12} {'received/s':>12} {'received':>10} {'rtt p50 us':>12} {'rtt p99 us':>12}")
    for result in (ours, twin, theirs):
        print(f"{result['impl']:16} {result['puts_per_s']:12.0f} {result['msgs_per_s']:12.0f} {result['received']:10d} "
              f"{result['rtt_us_p50']:12.1f} {result['rtt_us_p99']:12.1f}")
    ratio_rate = ours["msgs_per_s"] / theirs["msgs_per_s"] if theirs["msgs_per_s"] else float("nan")
    ratio_rtt = ours["rtt_us_p50"] / theirs["rtt_us_p50"] if theirs["rtt_us_p50"] else float("nan")
    print(f"ratio tryx/eclipse-zenoh: received/s {ratio_rate:.2f}x, rtt p50 {ratio_rtt:.2f}x "
          f"({args.messages} messages of {args.size} bytes, {args.roundtrips} round trips)")
    twin_rate = ours["msgs_per_s"] / twin["msgs_per_s"] if twin["msgs_per_s"] else float("nan")
    twin_rtt = ours["rtt_us_p50"] / twin["rtt_us_p50"] if twin["rtt_us_p50"] else float("nan")
    print(f"layer over the zenoh crate: received/s {twin_rate:.2f}x, rtt p50 {twin_rtt:.2f}x, "
          f"received {ours['received']} against the crate's {twin['received']} of {args.messages}")


if __name__ == "__main__":
    main()
