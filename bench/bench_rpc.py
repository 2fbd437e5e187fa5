"""Agent RPC cost per call: "llm/run" round trips per second from an AgentRpcClient to an agent served by a
second process on loopback, next to a direct Agent.react in this process, both against the local chat
server (a process of its own, answering at once). Every kind of call runs in each round, one kind after
the other; a round's overhead is its bus run's time per call less its direct run's, so that the machine's
load, which moves from round to round, falls on both alike. Prints the median rates, the median overhead per
call with the rounds' spread, and the overhead's parts, each timed one call at a time like the runs:

- bus round trip: a query answered by a Python queryable in the serving process, empty text both ways;
- RPC without a run: "tool/list" to the served agent (request and response JSON, the payload framing, the
  server's dispatch; no run);
- the run on the server: what the overhead holds beyond the call without a run (the copy of the served
  agent each request runs on, and running off the caller's process).

Asserts nothing.

Run with the built module on PYTHONPATH (source scripts/paths.sh): python bench/bench_rpc.py [--calls N]
[--warmup W] [--rounds R]
"""

import argparse
import asyncio
import os
import socket
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_llm import ROOT, Server  # noqa: E402
from children import Child  # noqa: E402

sys.path.insert(0, os.path.join(ROOT, "tests", "python"))
from fixtures.chat_server import completion  # noqa: E402

# Both ends name their loopback links; no multicast scouting leaves the machine (the child inherits this).
os.environ.setdefault("TRYX_ZENOH_NO_MULTICAST", "1")
ENDPOINT_KEY = "bench/rpc/agent"
ECHO_KEY = "bench/rpc/echo"


def free_endpoint():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return f"tcp/127.0.0.1:{s.getsockname()[1]}"


def settings(base_url):
    import tryx_native as t

    config = t.AgentConfig(model="gpt-4", base_url=base_url, api_key="bench")
    # Every agent paces its calls (40 per minute unless told otherwise); the benchmark measures the framework.
    config.rate_limit_capacity = 10**9
    return config


async def child_serve(listen, base_url):
    import tryx_native as t

    bus = await t.Bus.create(t.BusConfig(listen=[listen]))
    server = await t.Agent.from_config(settings(base_url)).as_callable_server(ENDPOINT_KEY, bus)
    echo = await t.Queryable.create(bus, ECHO_KEY, lambda text: "")
    await echo.start()
    print("ready", flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)
    del server, echo


async def timed(call, count):
    started = time.perf_counter()
    for _ in range(count):
        await call()
    return count / (time.perf_counter() - started)


async def measure(base_url, endpoint, calls, warmup, rounds):
    """Calls/s of each kind in each of `rounds` interleaved rounds."""
    import tryx_native as t

    bus = await t.Bus.create(t.BusConfig(connect=[endpoint]))
    agent = t.Agent.from_config(settings(base_url))
    client = await agent.rpc_client(ENDPOINT_KEY, bus)
    echo = await t.Query.create(bus, ECHO_KEY)
    for _ in range(200):  # until the two processes have met
        try:
            await client.llm_run("hello")
            await echo.query_text("")
            break
        except RuntimeError:
            await asyncio.sleep(0.1)
    kinds = {
        "direct": lambda: agent.react("hello"),
        "remote": lambda: client.llm_run("hello"),
        "bus": lambda: echo.query_text(""),
        "list": lambda: client.list(),
    }
    for call in kinds.values():
        for _ in range(warmup):
            await call()
    rates = {kind: [] for kind in kinds}
    for _ in range(rounds):
        for kind, call in kinds.items():
            rates[kind].append(await timed(call, calls))
    return rates


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=int, default=500)
    parser.add_argument("--warmup", type=int, default=50)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--child", nargs=2, metavar=("LISTEN", "BASE_URL"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        asyncio.run(child_serve(*args.child))
        return

    endpoint = free_endpoint()
    with Server() as server, Child([sys.executable, __file__, "--child", endpoint, server.base_url],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True) as child:
        server.script({"json": completion()})
        assert child.stdout.readline().strip() == "ready"
        rates = asyncio.run(measure(server.base_url, endpoint, args.calls, args.warmup, args.rounds))
        child.stdin.close()
        child.wait(timeout=30)

    # Each difference is taken within one round, between runs made one after the other, so that a change in the
    # machine's load between rounds does not enter it; the figures are the medians over the rounds.
    per_round = [{kind: 1000 / values[i] for kind, values in rates.items()} for i in range(args.rounds)]
    overheads = [r["remote"] - r["direct"] for r in per_round]
    ms = {kind: statistics.median(1000 / rate for rate in values) for kind, values in rates.items()}
    overhead = statistics.median(overheads)
    rate = {kind: statistics.median(values) for kind, values in rates.items()}
    print(f"llm/run over the bus (AgentRpcClient -> served agent in another process): {rate['remote']:9.0f} calls/s")
    print(f"direct Agent.react in this process:                                  {rate['direct']:9.0f} calls/s")
    print(f"ratio bus / direct: {rate['remote'] / rate['direct']:.2f}   overhead per call: {overhead:.3f} ms "
          f"(rounds {min(overheads):.3f} to {max(overheads):.3f}; aim: at most 0.45 ms)")
    print(f"\nper call, ms (median of {args.rounds} rounds):")
    print(f"  llm/run over the bus           {ms['remote']:7.3f}")
    print(f"  direct run (the run's work)    {ms['direct']:7.3f}")
    print(f"  overhead                       {overhead:7.3f}")
    print(f"    bus round trip, empty query  {ms['bus']:7.3f}   (a Python queryable answers)")
    print(f"    RPC without a run (tool/list){ms['list']:7.3f}   (bus + request/response JSON + dispatch)")
    run_part = statistics.median(o - r["list"] for o, r in zip(overheads, per_round))
    print(f"    the run on the server        {run_part:7.3f}   (overhead minus the call without a run)")


if __name__ == "__main__":
    main()
