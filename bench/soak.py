"""Soak: mixed work in one process for some minutes, printing every 10 s what the process holds (RSS, open
fds, threads, child processes) and where its memory is (the C heap's bytes in use and free, Python's
allocated blocks), to show whether anything grows. Asserts nothing.

The mixes, each run by a few concurrent workers (--mix picks some, comma-separated; all by default):
  react   Agent.react with a Python tool: the model asks for the tool, then answers
  rpc     an agent served on the bus (as_callable_server) and called through rpc_client ("llm/run")
  pubsub  publish_text and Subscriber.recv, a key per worker
  query   Query.query_text to a Queryable in this process
  mcp     tool calls through one McpClient over stdio, and every 2 s a client spawned, used once and dropped
The LLM side is the local chat server (a process of its own); MCP needs `bash scripts/setup.sh` for node.

The heap in use rises at first and then levels off: Zenoh keeps about half a kilobyte for each query until
the query's time limit has passed, answered or not (10 s for the query mix, five minutes for the rpc mix's
calls). A heap in use that stays level while RSS creeps is the allocator's (free bytes kept in glibc's
arenas), not a leak: --trim gives the free bytes back (malloc_trim) before every sample, and running under
MALLOC_ARENA_MAX=2 shows how much the number of arenas accounts for. --tracemalloc adds the Python-side
bytes.

Run with the built module on PYTHONPATH (source scripts/paths.sh):
    python bench/soak.py MINUTES [--mix react,rpc] [--workers N] [--interval S] [--trim] [--tracemalloc]
"""

import argparse
import asyncio
import ctypes
import json
import os
import subprocess
import sys
import threading
import time
import tracemalloc

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "python"))
from fixtures.chat_server import ChatServer, completion  # noqa: E402
from fixtures.mcp_servers import child_pids, fixture_stdio  # noqa: E402

sys.path.insert(0, os.path.join(ROOT, "bench"))
from children import Child  # noqa: E402

# The bus session here meets no other peer; no multicast scouting leaves the machine.
os.environ.setdefault("TRYX_ZENOH_NO_MULTICAST", "1")
MIXES = ("react", "rpc", "pubsub", "query", "mcp")
TOOL_CALL = {"id": "call_1", "type": "function", "function": {"name": "weather", "arguments": '{"city":"Oslo"}'}}


class SoakChat(ChatServer):
    """The chat server, answering each request by what it carries and recording nothing (a soak sends
    millions): a request that offers tools and has no tool result yet gets a call of the first tool,
    every other request a plain answer."""

    def __init__(self):
        super().__init__()
        self._current = threading.local()  # the request the handler thread is answering

    def _record(self, request, counted_in):
        self._current.body = request["body"]
        return counted_in

    def _next_reply(self):
        body = json.loads(self._current.body)
        if body.get("tools") and all(message["role"] != "tool" for message in body["messages"]):
            return {"json": completion(None, tool_calls=[TOOL_CALL], finish_reason="tool_calls")}
        return {"json": completion("Sunny, 20 degrees.")}


def serve_chat():
    """Child process: serves SoakChat until stdin closes, its port on the first line."""
    server = SoakChat().start()
    print(server.port, flush=True)
    sys.stdin.read()
    server.stop()


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


LIBC = ctypes.CDLL(None)
LIBC.mallinfo2.restype = MallInfo2
LIBC.malloc_trim.argtypes = [ctypes.c_size_t]


def sample(trim, traced):
    if trim:
        LIBC.malloc_trim(0)
    with open("/proc/self/status") as status:
        fields = dict(line.split(":", 1) for line in status)
    info = LIBC.mallinfo2()
    row = {
        "rss": int(fields["VmRSS"].split()[0]) / 1024,
        "fds": len(os.listdir("/proc/self/fd")),
        "threads": int(fields["Threads"]),
        "children": len(child_pids()),
        "heap_used": (info.uordblks + info.hblkhd) / 2**20,
        "heap_free": info.fordblks / 2**20,
        "py_blocks": sys.getallocatedblocks(),
    }
    if traced:
        row["py_traced"] = tracemalloc.get_traced_memory()[0] / 2**20
    return row


class Counter:
    def __init__(self):
        self.ops = 0
        self.errors = 0
        self.last_error = None


async def worker(counter, operation, stop):
    while not stop.is_set():
        try:
            await operation()
            counter.ops += 1
        except Exception as error:  # a soak reports failures and goes on
            counter.errors += 1
            counter.last_error = f"{type(error).__name__}: {error}"


def agent_config(t, base_url, name):
    config = t.AgentConfig(name=name, model="gpt-4", base_url=base_url, api_key="soak")
    # Every agent paces its calls (40 per minute unless told otherwise); the soak wants them unpaced.
    config.rate_limit_capacity = 10**9
    return config


async def react_mix(t, base_url, bus, workers):
    agent = t.Agent.from_config(agent_config(t, base_url, "soak-react"))
    schema = json.dumps({"type": "object", "properties": {"city": {"type": "string"}}})
    await agent.add_tool(t.PythonTool("weather", "The weather in a city", "", schema,
                                      lambda args: json.dumps({"city": args["city"], "temp": 20})))

    async def operation():
        assert await agent.react("Weather in Oslo?") == "Sunny, 20 degrees."
    return [operation] * workers, agent


async def rpc_mix(t, base_url, bus, workers):
    served = t.Agent.from_config(agent_config(t, base_url, "soak-served"))
    server = await served.as_callable_server("soak/rpc/agent", bus)
    # A call's time limit follows the caller's steps and step time, five minutes at least: one short step
    # brings it down to those five minutes. Zenoh keeps a little state for each query until its time limit
    # has passed, answered or not, so what the calls hold levels off once the first calls' limits pass.
    caller = agent_config(t, base_url, "soak-caller")
    caller.max_steps = 1
    caller.timeout_secs = 10
    client = await t.Agent.from_config(caller).rpc_client("soak/rpc/agent", bus)

    async def operation():
        assert await client.llm_run("Weather in Oslo?") == {"text": "Sunny, 20 degrees."}
    return [operation] * workers, server


async def pubsub_mix(t, base_url, bus, workers):
    # A key and a subscriber per worker, so that each receive waits for its own worker's publish.
    async def make(key):
        subscriber = await t.Subscriber.create(bus, key)

        async def operation():
            await bus.publish_text(key, "x" * 100)
            assert await subscriber.recv_with_timeout_ms(10000) == "x" * 100
        return operation
    return [await make(f"soak/pubsub/{index}") for index in range(workers)], None


async def query_mix(t, base_url, bus, workers):
    queryable = await t.Queryable.create(bus, "soak/query")
    await queryable.run(lambda text: text.upper())
    query = await t.Query.create(bus, "soak/query")

    async def operation():
        assert await query.query_text("ping") == "PING"
    return [operation] * workers, queryable


async def mcp_mix(t, base_url, bus, workers):
    client = await t.McpClient.spawn(*fixture_stdio())
    await client.initialize()

    async def operation():
        result = await client.call_tool("echo", '{"message": "hi"}')
        assert result["content"][0]["text"] == "Echo: hi", result
    return [operation] * workers, client


async def churn_mcp(t, counter, stop):
    """Spawns a client every 2 s, calls it once and drops it."""
    while not stop.is_set():
        try:
            client = await t.McpClient.spawn(*fixture_stdio())
            await client.initialize()
            await client.call_tool("echo", '{"message": "hi"}')
            del client
            counter.ops += 1
        except Exception as error:
            counter.errors += 1
            counter.last_error = f"{type(error).__name__}: {error}"
        try:
            await asyncio.wait_for(stop.wait(), 2)
        except asyncio.TimeoutError:
            pass


async def soak(args, base_url):
    import tryx_native as t

    bus = await t.Bus.create(t.BusConfig())
    stop = asyncio.Event()
    counters = {mix: Counter() for mix in args.mix}
    tasks, keep = [], []
    for mix in args.mix:
        operations, held = await globals()[f"{mix}_mix"](t, base_url, bus, args.workers)
        keep.append(held)
        tasks += [asyncio.create_task(worker(counters[mix], operation, stop)) for operation in operations]
    if "mcp" in args.mix:
        counters["spawned"] = Counter()
        tasks.append(asyncio.create_task(churn_mcp(t, counters["spawned"], stop)))

    columns = ["rss", "fds", "threads", "children", "heap_used", "heap_free", "py_blocks"]
    if args.tracemalloc:
        columns.append("py_traced")
    print(f"mixes: {', '.join(args.mix)}; {args.workers} workers each; MB where a size; load "
          f"{os.getloadavg()[0]:.1f}", flush=True)
    print(f"{'s':>5} " + " ".join(f"{c:>9}" for c in columns) + "  ops (errors) per mix", flush=True)
    started = time.monotonic()
    end = started + args.minutes * 60
    first = None
    while True:
        now = time.monotonic()
        row = sample(args.trim, args.tracemalloc)
        first = first or row
        tally = "  ".join(f"{mix} {c.ops}" + (f" ({c.errors})" if c.errors else "") for mix, c in counters.items())
        print(f"{now - started:5.0f} " + " ".join(f"{row[c]:9.1f}" if isinstance(row[c], float) else f"{row[c]:9d}"
                                                  for c in columns) + f"  {tally}", flush=True)
        if now >= end:
            break
        await asyncio.sleep(min(args.interval, end - now))
    stop.set()
    await asyncio.gather(*tasks)
    for mix, counter in counters.items():
        if counter.last_error:
            print(f"{mix}: last error: {counter.last_error}")
    print(f"load {os.getloadavg()[0]:.1f}; growth over the run: "
          + ", ".join(f"{c} {row[c] - first[c]:+.1f}" for c in columns if c != "py_blocks")
          + f", py_blocks {row['py_blocks'] - first['py_blocks']:+d}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("minutes", type=float, nargs="?", default=5)
    parser.add_argument("--mix", default=",".join(MIXES),
                        type=lambda text: [mix for mix in text.split(",") if mix])
    parser.add_argument("--workers", type=int, default=4, help="concurrent workers per mix")
    parser.add_argument("--interval", type=float, default=10, help="seconds between two samples")
    parser.add_argument("--trim", action="store_true", help="malloc_trim(0) before every sample")
    parser.add_argument("--tracemalloc", action="store_true", help="trace Python allocations")
    parser.add_argument("--chat", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.chat:
        serve_chat()
        return
    unknown = set(args.mix) - set(MIXES)
    if unknown:
        parser.error(f"unknown mix: {', '.join(sorted(unknown))} (choose from {', '.join(MIXES)})")
    if args.tracemalloc:
        tracemalloc.start()

    with Child([sys.executable, __file__, "--chat"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True) as chat:
        base_url = f"http://127.0.0.1:{int(chat.stdout.readline())}/v1"
        asyncio.run(soak(args, base_url))
        chat.stdin.close()
        chat.wait(timeout=30)


if __name__ == "__main__":
    main()
