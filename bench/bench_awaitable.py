"""Awaitable round trips per second: the bridge (an awaitable that does nothing) against asyncio's own
loop.run_in_executor of a no-op, measured in the same run. Needs the test-only module tryx_bridge_test, which a
build with tests (the default) puts next to the real modules: `source scripts/paths.sh` first.

Usage: python bench/bench_awaitable.py [seconds-per-figure]
"""

import asyncio
import sys
import time

import tryx_bridge_test as bridge


def noop():
    return None


async def rate(make_awaitable, seconds, batch):
    """Completed awaitables per second, awaiting `batch` of them at a time."""
    done = 0
    started = time.perf_counter()
    while (elapsed := time.perf_counter() - started) < seconds:
        if batch == 1:
            await make_awaitable()
        else:
            await asyncio.gather(*(make_awaitable() for _ in range(batch)))
        done += batch
    return done / elapsed


async def main(seconds):
    loop = asyncio.get_running_loop()
    in_executor = lambda: loop.run_in_executor(None, noop)  # noqa: E731
    # Warm both paths up: the runtime's threads and the executor's threads start on first use.
    await rate(bridge.noop, 0.2, 64)
    await rate(in_executor, 0.2, 64)
    print(f"{'awaited at once':>16} {'bridge /s':>12} {'run_in_executor /s':>19} {'ratio':>7}")
    for batch in (1, 64):
        ours = await rate(bridge.noop, seconds, batch)
        theirs = await rate(in_executor, seconds, batch)
        print(f"{batch:>16} {ours:>12,.0f} {theirs:>19,.0f} {ours / theirs:>7.2f}")


if __name__ == "__main__":
    asyncio.run(main(float(sys.argv[1]) if len(sys.argv) > 1 else 2.0))
