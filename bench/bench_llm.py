"""LLM calls against the local scripted chat server, each figure beside the reference a user would pick,
measured in the same run:

1. the client alone: whole calls/s and streamed chunks/s through our LLM client (the bench_llm_client
   executable) and through the official `openai` package;
2. agents from Python: one-step `Agent.react` tasks/s and `Agent.stream` chunks/s against the OpenAI Agents
   SDK (`Runner.run`, `Runner.run_streamed`);
3. scaling: 1, 10, 100 and 500 concurrent `react` runs of one agent, with steps/s, the process's CPU per
   step, the most threads it ran at once and the connections the server saw opened, against the SDK at the
   same concurrency; then the steps/s of the highest level over those of 100.

Each agent measurement runs in a process of its own, so that thread counts stay apart.

Usage: python bench/bench_llm.py [--calls N] [--streams M] [--chunks K] [--concurrency C] [--tasks T]
                                 [--scale 1,10,100,500] [--skip-client] [--skip-agents] [--skip-sdk]
Creates .venv-bench from bench/requirements.txt on first use and re-runs itself there. Builds the
bench_llm_client target in the build folder that scripts/paths.sh names (or TRYX_BUILD_DIR).
"""

import argparse
import asyncio
import json
import os
import subprocess
import sys
import threading
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench"))
from children import Child  # noqa: E402

VENV = os.path.join(ROOT, ".venv-bench")
REQUIREMENTS = os.path.join(ROOT, "bench", "requirements.txt")


def ensure_venv():
    """Re-runs this script inside .venv-bench, creating it when needed."""
    python = os.path.join(VENV, "bin", "python")
    if os.path.realpath(sys.prefix) == os.path.realpath(VENV):
        return
    if not os.path.exists(python):
        subprocess.run([sys.executable, "-m", "venv", VENV], check=True)
        subprocess.run([python, "-m", "pip", "install", "-q", "--disable-pip-version-check", "-r", REQUIREMENTS],
                       check=True)
    os.execv(python, [python, *sys.argv])


def build_dir():
    if os.environ.get("TRYX_BUILD_DIR"):
        return os.environ["TRYX_BUILD_DIR"]
    return subprocess.run(["bash", "-c", f"source {ROOT}/scripts/paths.sh && echo $build"], check=True,
                          capture_output=True, text=True).stdout.strip()


class Server:
    """The chat server fixture as a child process, scripted over its control path; used as a context manager,
    which ends the process however its block is left."""

    def __init__(self):
        script = os.path.join(ROOT, "tests", "python", "fixtures", "chat_server.py")
        self.proc = Child([sys.executable, script], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            self.port = int(self.proc.stdout.readline())
        except BaseException:
            self.proc.end()
            raise
        self.base_url = f"http://127.0.0.1:{self.port}/v1"

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        with self.proc:
            self.close()

    def script(self, reply):
        """Serves `reply` to every request from now on; clears the records and the connection count."""
        body = json.dumps({"replies": [reply], "repeat": True}).encode()
        urllib.request.urlopen(f"http://127.0.0.1:{self.port}/_script", body).read()

    def connections(self):
        """Connections that carried a request since the last script()."""
        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/_stats") as reply:
            return json.loads(reply.read())["connections"]

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


def completion():
    return {"id": "chatcmpl-1", "object": "chat.completion", "created": 1700000000, "model": "bench-model",
            "choices": [{"index": 0, "message": {"role": "assistant", "content": "Hello there"},
                         "finish_reason": "stop"}],
            "usage": {"prompt_tokens": 5, "completion_tokens": 2, "total_tokens": 7}}


def chunks(count):
    def chunk(delta, finish=None):
        return {"id": "chatcmpl-1", "object": "chat.completion.chunk", "created": 1700000000,
                "model": "bench-model", "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}
    return [chunk({"content": f"tok{i} "}) for i in range(count)] + [chunk({}, "stop")]


def run_ours(base_url, mode, calls, concurrency):
    build = build_dir()
    subprocess.run(["cmake", "--build", build, "--target", "bench_llm_client"], check=True,
                   stdout=subprocess.DEVNULL)
    tool = os.path.join(build, "tests", "cpp", "llm", "bench_llm_client")
    out = subprocess.run([tool, "--base-url", base_url, "--mode", mode, "--calls", str(calls),
                          "--concurrency", str(concurrency)], check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


async def run_openai(base_url, mode, calls, concurrency):
    import openai
    client = openai.AsyncOpenAI(base_url=base_url, api_key="sk-bench", max_retries=0)
    tally = {"calls": 0, "chunks": 0}
    messages = [{"role": "user", "content": "Say hello"}]

    async def worker(share):
        for _ in range(share):
            if mode == "whole":
                await client.chat.completions.create(model="bench-model", messages=messages, max_tokens=12800)
            else:
                stream = await client.chat.completions.create(model="bench-model", messages=messages,
                                                              max_tokens=12800, stream=True)
                async for _chunk in stream:
                    tally["chunks"] += 1
            tally["calls"] += 1

    start = time.perf_counter()
    await asyncio.gather(*(worker(calls // concurrency + (1 if w < calls % concurrency else 0))
                           for w in range(concurrency)))
    seconds = time.perf_counter() - start
    await client.close()
    return {**tally, "seconds": seconds}


# ---- agents from Python, each measurement in a child process ----

class ThreadPeak:
    """Samples the process's thread count (/proc/self/task) while a measurement runs; keeps the highest."""

    def __init__(self):
        self.peak = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._sample, daemon=True)

    def _sample(self):
        while not self._stop.is_set():
            self.peak = max(self.peak, len(os.listdir("/proc/self/task")))
            self._stop.wait(0.005)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


async def gather_workers(concurrency, tasks, one):
    """Runs `tasks` calls of `one()` spread over `concurrency` workers; returns the count of what they yielded."""
    async def worker(share):
        total = 0
        for _ in range(share):
            total += await one()
        return total

    shares = [tasks // concurrency + (1 if w < tasks % concurrency else 0) for w in range(concurrency)]
    return sum(await asyncio.gather(*(worker(share) for share in shares if share)))


async def ours(mode, base_url, tasks, concurrency):
    from tryx_native import Agent, AgentConfig

    config = AgentConfig(model="gpt-4", base_url=base_url, api_key="bench")
    # Every agent paces its calls (40 per minute unless told otherwise); the benchmark measures the framework.
    config.rate_limit_capacity = 10**9
    agent = Agent.from_config(config)

    async def react():
        assert await agent.react("Say hello") == "Hello there"
        return 1

    async def stream():
        return sum([1 async for _piece in await agent.stream("Say hello")])

    return await gather_workers(concurrency, tasks, react if mode == "react" else stream)


async def sdk(mode, base_url, tasks, concurrency):
    from agents import Agent, OpenAIChatCompletionsModel, Runner, set_tracing_disabled
    from openai import AsyncOpenAI
    from openai.types.responses import ResponseTextDeltaEvent

    set_tracing_disabled(True)
    client = AsyncOpenAI(base_url=base_url, api_key="bench", max_retries=0)
    model = OpenAIChatCompletionsModel(model="gpt-4", openai_client=client)
    agent = Agent(name="agent", instructions="You are a helpful assistant.", model=model)

    async def react():
        assert (await Runner.run(agent, "Say hello")).final_output == "Hello there"
        return 1

    async def stream():
        result = Runner.run_streamed(agent, "Say hello")
        pieces = 0
        async for event in result.stream_events():
            if event.type == "raw_response_event" and isinstance(event.data, ResponseTextDeltaEvent):
                pieces += 1
        return pieces

    return await gather_workers(concurrency, tasks, react if mode == "react" else stream)


def child(framework, mode, base_url, tasks, concurrency):
    runner = ours if framework == "ours" else sdk
    # One untimed task first: imports, the runtime's threads, the first connection.
    asyncio.run(runner(mode, base_url, 1, 1))
    with ThreadPeak() as threads:
        cpu = os.times()
        started = time.perf_counter()
        count = asyncio.run(runner(mode, base_url, tasks, concurrency))
        seconds = time.perf_counter() - started
        cpu_after = os.times()
    # The process's CPU (every thread, the sampler's few wake-ups included) over the timed part.
    cpu_seconds = (cpu_after.user - cpu.user) + (cpu_after.system - cpu.system)
    print(json.dumps({"count": count, "seconds": seconds, "threads": threads.peak, "cpu": cpu_seconds}))


def measure_agent(server, framework, mode, tasks, concurrency):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.join(build_dir(), "python") + os.pathsep + env.get("PYTHONPATH", "")
    if mode == "react":
        server.script({"json": completion()})
    else:
        server.script({"sse": chunks(STREAM_CHUNKS)})
    out = subprocess.run([sys.executable, __file__, "--child", framework, "--mode", mode, "--base-url",
                          server.base_url, "--tasks", str(tasks), "--concurrency", str(concurrency)],
                         check=True, capture_output=True, text=True, env=env)
    result = json.loads(out.stdout.strip().splitlines()[-1])
    result["rate"] = result["count"] / result["seconds"]
    # The untimed first task opened one connection of its own.
    result["connections"] = server.connections()
    return result


# Chunks of each streamed answer in the agent measurements.
STREAM_CHUNKS = 20


def agent_section(server, tasks, streams):
    rows = []
    for mode, count, unit in (("react", tasks, "react tasks/s"), ("stream", streams, "stream chunks/s")):
        mine = measure_agent(server, "ours", mode, count, 1)
        theirs = measure_agent(server, "sdk", mode, count, 1)
        rows.append((unit, mine["rate"], theirs["rate"]))
    print(f"\nagents from Python, one task at a time ({tasks} one-step react tasks, {streams} streams of "
          f"{STREAM_CHUNKS} chunks)")
    print(f"{'':20}{'tryx_native':>14}{'openai-agents':>15}{'ratio':>9}")
    for name, mine, theirs in rows:
        print(f"{name:20}{mine:14.0f}{theirs:15.0f}{mine / theirs:9.2f}")


def scaling_section(server, tasks, levels, with_sdk):
    print(f"\nconcurrent react runs of one agent ({tasks} one-step tasks per level, or as many as runs); threads: "
          "the most the process ran at once; conns: connections opened to the server; cpu/step: the process's "
          "CPU time per step")
    print(f"{'at once':>8} | {'ours steps/s':>12}{'cpu/step us':>12}{'threads':>9}{'conns':>7} | "
          f"{'sdk steps/s':>12}{'cpu/step us':>12}{'threads':>9}{'conns':>7} | {'ratio':>6}")
    rates = {}
    for level in levels:
        mine = measure_agent(server, "ours", "react", max(tasks, level), level)
        rates[level] = mine["rate"]
        line = (f"{level:>8} | {mine['rate']:>12.0f}{mine['cpu'] / mine['count'] * 1e6:>12.0f}{mine['threads']:>9}"
                f"{mine['connections']:>7} | ")
        if with_sdk:
            theirs = measure_agent(server, "sdk", "react", max(tasks, level), level)
            line += (f"{theirs['rate']:>12.0f}{theirs['cpu'] / theirs['count'] * 1e6:>12.0f}{theirs['threads']:>9}"
                     f"{theirs['connections']:>7} | {mine['rate'] / theirs['rate']:>6.2f}")
        print(line, flush=True)
    top = max(levels)
    if 100 in rates and top > 100:
        print(f"ours, {top} runs at once against 100: {rates[top] / rates[100]:.2f}x the steps/s")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=int, default=2000, help="whole calls per client")
    parser.add_argument("--streams", type=int, default=200, help="streamed calls per client")
    parser.add_argument("--chunks", type=int, default=100, help="content chunks per streamed call")
    parser.add_argument("--concurrency", type=int, default=4)
    parser.add_argument("--tasks", type=int, default=1000, help="react tasks per agent measurement")
    parser.add_argument("--scale", default="1,10,100,500", help="concurrency levels of the scaling run")
    parser.add_argument("--skip-client", action="store_true", help="only the agent sections")
    parser.add_argument("--skip-agents", action="store_true", help="no one-task-at-a-time agent section")
    parser.add_argument("--skip-sdk", action="store_true", help="the scaling run without the SDK")
    parser.add_argument("--child", choices=["ours", "sdk"])
    parser.add_argument("--mode", choices=["react", "stream"])
    parser.add_argument("--base-url")
    args = parser.parse_args()
    if args.child:
        child(args.child, args.mode, args.base_url, args.tasks, args.concurrency)
        return
    ensure_venv()

    with Server() as server:
        if not args.skip_client:
            client_section(server, args)
        if not args.skip_agents:
            agent_section(server, args.tasks, args.streams)
        scaling_section(server, args.tasks, [int(level) for level in args.scale.split(",")], not args.skip_sdk)


def client_section(server, args):
    server.script({"json": completion()})
    ours_whole = run_ours(server.base_url, "whole", args.calls, args.concurrency)
    theirs_whole = asyncio.run(run_openai(server.base_url, "whole", args.calls, args.concurrency))
    server.script({"sse": chunks(args.chunks)})
    ours_stream = run_ours(server.base_url, "stream", args.streams, args.concurrency)
    theirs_stream = asyncio.run(run_openai(server.base_url, "stream", args.streams, args.concurrency))

    def rate(result, key):
        return result[key] / result["seconds"]

    rows = [
        ("whole calls/s", rate(ours_whole, "calls"), rate(theirs_whole, "calls")),
        ("streamed chunks/s", rate(ours_stream, "chunks"), rate(theirs_stream, "chunks")),
    ]
    print(f"chat server on loopback; concurrency {args.concurrency}; {args.calls} whole calls, "
          f"{args.streams} streams of {args.chunks} chunks")
    print(f"{'':20}{'tryx_native':>14}{'openai':>14}{'ratio':>9}")
    for name, mine, theirs in rows:
        print(f"{name:20}{mine:14.0f}{theirs:14.0f}{mine / theirs:9.2f}")


if __name__ == "__main__":
    main()
