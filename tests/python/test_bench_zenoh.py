"""The messaging benchmark's reference side ends cleanly when samples were lost (its consumer still waiting)."""

import importlib.util
import json
import os
import threading
import time

import zenoh

BENCH = os.path.join(os.path.dirname(__file__), "..", "..", "bench", "bench_zenoh.py")


def load_bench():
    spec = importlib.util.spec_from_file_location("bench_zenoh", BENCH)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_undeclaring_ends_a_consumer_that_waits_for_samples_that_never_come():
    bench = load_bench()
    session = zenoh.open(zenoh.Config.from_json5(json.dumps(
        {"mode": "peer", "scouting": {"multicast": {"enabled": False}}})))
    try:
        subscriber = session.declare_subscriber("bench/lost", zenoh.handlers.FifoChannel(256))
        publisher = session.declare_publisher("bench/lost")
        counter = bench.ArrivalCounter(subscriber, limit=10)
        consumer = threading.Thread(target=counter.run)
        consumer.start()
        for _ in range(3):
            publisher.put(b"x")
        # Fewer samples than the limit: once it has them, the consumer waits in recv while the subscriber is
        # undeclared.
        deadline = time.monotonic() + 10
        while counter.received < 3 and time.monotonic() < deadline:
            time.sleep(0.001)
        subscriber.undeclare()
        consumer.join(10)
        assert not consumer.is_alive()
        assert counter.received == 3
        publisher.undeclare()
    finally:
        session.close()
