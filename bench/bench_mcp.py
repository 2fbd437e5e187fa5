"""MCP tool-call round trips per second against the reference server (server-everything's echo tool) over
stdio and streamable HTTP: through our McpClient and, in the same run, through the official `mcp` Python
SDK client; prints both and the ratios. Calls go one after another (round trips) and then --concurrency at
a time (throughput). The two clients take turns over --rounds rounds, so that both meet the same machine
load; each figure is the median of its rounds.

Usage: python bench/bench_mcp.py [--calls N] [--concurrency C] [--warmup W] [--rounds R]
Runs in .venv-bench (bench/requirements.txt pins `mcp`), like bench_llm.py; the npm servers come from
tests/python/fixtures (scripts/setup.sh installs them).
"""

import argparse
import asyncio
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_llm import ROOT, build_dir, ensure_venv  # noqa: E402
from children import exit_on_sigterm  # noqa: E402

sys.path.insert(0, os.path.join(ROOT, "tests", "python"))


class Ours:
    name = "tryx_native McpClient"

    def __init__(self, client):
        self.client = client

    @classmethod
    async def stdio(cls, command, args):
        from tryx_native import McpClient
        client = await McpClient.spawn(command, args)
        await client.initialize()
        return cls(client)

    @classmethod
    async def http(cls, url):
        from tryx_native import McpClient
        client = McpClient.connect_http(url)
        await client.initialize()
        return cls(client)

    async def call(self, i):
        result = await self.client.call_tool("echo", '{"message": "m%d"}' % i)
        assert result["content"][0]["text"] == "Echo: m%d" % i

    async def close(self):
        del self.client


class Sdk:
    name = "mcp SDK ClientSession"

    def __init__(self, stack, session):
        self.stack = stack
        self.session = session

    @classmethod
    async def stdio(cls, command, args):
        from contextlib import AsyncExitStack
        from mcp import ClientSession, StdioServerParameters
        from mcp.client.stdio import stdio_client
        stack = AsyncExitStack()
        streams = await stack.enter_async_context(stdio_client(StdioServerParameters(command=command, args=args)))
        session = await stack.enter_async_context(ClientSession(streams[0], streams[1]))
        await session.initialize()
        return cls(stack, session)

    @classmethod
    async def http(cls, url):
        from contextlib import AsyncExitStack
        from mcp import ClientSession
        from mcp.client.streamable_http import streamable_http_client
        stack = AsyncExitStack()
        streams = await stack.enter_async_context(streamable_http_client(url))
        session = await stack.enter_async_context(ClientSession(streams[0], streams[1]))
        await session.initialize()
        return cls(stack, session)

    async def call(self, i):
        result = await self.session.call_tool("echo", {"message": "m%d" % i})
        assert result.content[0].text == "Echo: m%d" % i

    async def close(self):
        await self.stack.aclose()


async def measure(client, calls, concurrency, warmup):
    for i in range(warmup):
        await client.call(i)
    start = time.perf_counter()
    for i in range(calls):
        await client.call(i)
    sequential = calls / (time.perf_counter() - start)
    start = time.perf_counter()
    for batch in range(0, calls, concurrency):
        await asyncio.gather(*(client.call(i) for i in range(batch, min(calls, batch + concurrency))))
    concurrent = calls / (time.perf_counter() - start)
    return sequential, concurrent


async def compare(make_ours, make_sdk, args):
    """Median sequential and concurrent rates of both clients, measured in alternating rounds."""
    import statistics
    clients = []
    try:
        clients.append(await make_ours())
        clients.append(await make_sdk())
        rates = [[], []]
        for _ in range(args.rounds):
            for index, client in enumerate(clients):
                rates[index].append(await measure(client, args.calls, args.concurrency, args.warmup))
    finally:
        # The SDK's server process ends with its client's close; ours ends with the client, or with this process.
        for client in clients:
            await client.close()
    return [(client.name, statistics.median(r[0] for r in rate), statistics.median(r[1] for r in rate))
            for client, rate in zip(clients, rates)]


async def run(args):
    from fixtures.mcp_servers import HttpServer, everything_http, everything_stdio
    command, server_args = everything_stdio()
    rows = [("stdio", *row) for row in await compare(lambda: Ours.stdio(command, server_args),
                                                     lambda: Sdk.stdio(command, server_args), args)]
    with HttpServer(everything_http()) as server:
        rows += [("http", *row) for row in await compare(lambda: Ours.http(server.url),
                                                         lambda: Sdk.http(server.url), args)]
    return rows


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=int, default=1000)
    parser.add_argument("--concurrency", type=int, default=16)
    parser.add_argument("--warmup", type=int, default=100)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    ensure_venv()
    exit_on_sigterm()
    sys.path.insert(0, os.path.join(build_dir(), "python"))
    import mcp  # noqa: F401  (fails early when the venv lacks it)
    from importlib.metadata import version

    rows = asyncio.run(run(args))
    print(f"MCP tools/call round trips against server-everything echo, {args.calls} calls a round, median of "
          f"{args.rounds} alternating rounds (mcp {version('mcp')}, {os.cpu_count()} cores)")
    print(f"{'transport':10}{'client':26}{'sequential/s':>14}{f'{args.concurrency} in flight/s':>18}")
    for transport, name, sequential, concurrent in rows:
        print(f"{transport:10}{name:26}{sequential:>14.0f}{concurrent:>18.0f}")
    for transport in ("stdio", "http"):
        ours, sdk = [r for r in rows if r[0] == transport]
        print(f"ratio ours/sdk over {transport}: sequential {ours[2] / sdk[2]:.2f}x, "
              f"{args.concurrency} in flight {ours[3] / sdk[3]:.2f}x")


if __name__ == "__main__":
    main()
