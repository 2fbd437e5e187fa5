"""Framework overhead per ReAct task: one task is a tool call and a final answer (two LLM calls, one Python tool
run), against the local chat server, which answers at once (a tool call, or the answer once the conversation ends
with the tool's result). Runs our agent and, in the same run, the OpenAI Agents SDK with the same tool; prints
steps per second, the process's CPU per task, resident memory (the whole process, and the framework's share above
a bare interpreter that has run asyncio once) and the ratios. Then the import time of tryx_native against a bare
interpreter start.

--allocs also counts the heap allocations per task of each process (every call of malloc, calloc, realloc and
the aligned allocators, on every thread), through bench/alloc_count.c, which it builds with `cc` on first use and
preloads (Linux with glibc). --reference-build (given once or more) measures other builds of the module (another
commit, built in a worktree of its own) beside ours, round by round, so that a change is measured against what it
changed:

    git worktree add ../wt-old <commit>
    (cd ../wt-old && python3.13 -m venv .venv && bash scripts/build.sh tryx_modules)
    python bench/bench_agent.py --allocs --concurrency 100 --rounds 3 --skip-sdk \
        --reference-build "$(cd ../wt-old && source scripts/paths.sh && echo $build)"

Usage: python bench/bench_agent.py [--tasks N] [--warmup W] [--concurrency C] [--rounds R] [--allocs]
                                   [--reference-build DIR]... [--skip-sdk] [--starts S]
Runs inside .venv-bench (bench/requirements.txt pins openai-agents), like bench_llm.py.
"""

import argparse
import asyncio
import ctypes
import json
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_llm import ROOT, build_dir, ensure_venv  # noqa: E402
from children import Child  # noqa: E402

sys.path.insert(0, os.path.join(ROOT, "tests", "python"))
from fixtures.chat_server import ChatServer, completion  # noqa: E402

TASK = "What is the weather in Oslo?"
ANSWER = "It is sunny in Oslo."
SCHEMA = {"type": "object", "properties": {"city": {"type": "string"}}, "required": ["city"]}
CALL = {"id": "call_1", "type": "function", "function": {"name": "get_weather", "arguments": '{"city":"Oslo"}'}}


def weather(city):
    return json.dumps({"city": city, "sky": "sunny"})


def respond(body):
    """The reply to one request: the tool call, or the answer once the tool's result is the last message, so
    that tasks running at once each get their two replies in turn."""
    messages = body.get("messages") or [{}]
    if messages[-1].get("role") == "tool":
        return {"json": completion(ANSWER)}
    return {"json": completion(None, tool_calls=[CALL], finish_reason="tool_calls")}


def serve():
    """The chat server in this process until standard input closes; its port on the first line of output."""
    with ChatServer([{"respond": respond}], repeat=True) as server:
        print(server.port, flush=True)
        sys.stdin.read()


class Server:
    """The answering chat server as a child process; used as a context manager, which ends it however its block
    is left."""

    def __init__(self):
        self.proc = Child([sys.executable, __file__, "--serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          text=True)
        try:
            self.base_url = f"http://127.0.0.1:{int(self.proc.stdout.readline())}/v1"
        except BaseException:
            self.proc.end()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        with self.proc:
            self.proc.stdin.close()
            self.proc.wait(timeout=10)


def rss_mb():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def alloc_count():
    """The process's allocations so far when the counter is preloaded, else None."""
    try:
        counter = ctypes.CDLL(None).alloc_count
    except AttributeError:
        return None
    counter.restype = ctypes.c_ulonglong
    return counter()


async def run_tasks(task, count, concurrency):
    """`count` runs of `task()`, `concurrency` at a time."""
    async def worker(share):
        for _ in range(share):
            await task()

    shares = [count // concurrency + (1 if w < count % concurrency else 0) for w in range(concurrency)]
    await asyncio.gather(*(worker(share) for share in shares if share))


async def timed(task, tasks, warmup, concurrency):
    """The warm-up, then the figures of the timed tasks: the process's CPU on every thread and its allocations."""
    await run_tasks(task, max(warmup, concurrency), concurrency)
    before = rss_mb()
    allocs = alloc_count()
    cpu = time.process_time()
    started = time.perf_counter()
    await run_tasks(task, tasks, concurrency)
    seconds = time.perf_counter() - started
    cpu_after = time.process_time()
    allocs_after = alloc_count()
    return {"seconds": seconds, "cpu": cpu_after - cpu,
            "allocs": None if allocs is None else allocs_after - allocs, "rss_before": before, "rss_after": rss_mb()}


async def run_ours(base_url, tasks, warmup, concurrency):
    from tryx_native import Agent, AgentConfig, PythonTool

    config = AgentConfig(model="gpt-4", base_url=base_url, api_key="bench")
    # Every agent paces its calls (40 per minute unless told otherwise); the benchmark measures the framework.
    config.rate_limit_capacity = 10**9
    agent = Agent.from_config(config)
    await agent.add_tool(PythonTool("get_weather", "The weather of a city", "", json.dumps(SCHEMA),
                                    lambda args: weather(args["city"])))

    async def task():
        assert await agent.react(TASK) == ANSWER

    return await timed(task, tasks, warmup, concurrency)


async def run_sdk(base_url, tasks, warmup, concurrency):
    from agents import Agent, OpenAIChatCompletionsModel, Runner, function_tool, set_tracing_disabled
    from openai import AsyncOpenAI

    set_tracing_disabled(True)

    @function_tool
    def get_weather(city: str) -> str:
        """The weather of a city."""
        return weather(city)

    model = OpenAIChatCompletionsModel(model="gpt-4", openai_client=AsyncOpenAI(base_url=base_url, api_key="bench"))
    agent = Agent(name="agent", instructions="You are a helpful assistant.", model=model, tools=[get_weather])

    async def task():
        assert (await Runner.run(agent, TASK)).final_output == ANSWER

    return await timed(task, tasks, warmup, concurrency)


def child(which, base_url, tasks, warmup, concurrency):
    """One framework in a process of its own, so that their memory figures stay apart."""
    runner = run_sdk if which == "sdk" else run_ours
    print(json.dumps(asyncio.run(runner(base_url, tasks, warmup, concurrency))))


def alloc_counter_library():
    """bench/alloc_count.c built into the build folder, again whenever the source is newer."""
    source = os.path.join(ROOT, "bench", "alloc_count.c")
    library = os.path.join(build_dir(), "bench_alloc_count.so")
    if not os.path.exists(library) or os.path.getmtime(library) < os.path.getmtime(source):
        subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", library, source], check=True)
    return library


def measure(which, modules, server, args, env):
    """One child run: `modules` is the build's python folder for our agent (None for the SDK)."""
    env = dict(env)
    if modules:
        env["PYTHONPATH"] = modules + os.pathsep + env.get("PYTHONPATH", "")
    if args.allocs:
        env["LD_PRELOAD"] = alloc_counter_library()
    out = subprocess.run([sys.executable, __file__, "--child", which, "--base-url", server.base_url, "--tasks",
                          str(args.tasks), "--warmup", str(args.warmup), "--concurrency", str(args.concurrency)],
                         check=True, capture_output=True, text=True, env=env)
    result = json.loads(out.stdout.strip().splitlines()[-1])
    result["steps_per_s"] = 2 * args.tasks / result["seconds"]
    result["cpu_ms"] = 1000 * result["cpu"] / args.tasks
    result["allocs_per_task"] = None if result["allocs"] is None else result["allocs"] / args.tasks
    return result


def median_of(rounds):
    """Each figure's median over the rounds."""
    keys = [key for key, value in rounds[0].items() if isinstance(value, (int, float))]
    return {key: statistics.median(r[key] for r in rounds) for key in keys} | {"rounds": rounds}


BARE_SCRIPT = """
import asyncio, json
asyncio.run(asyncio.sleep(0))
with open("/proc/self/status") as status:
    rss = next(int(line.split()[1]) / 1024 for line in status if line.startswith("VmRSS:"))
print(json.dumps({"rss": rss}))
"""


def bare_rss_mb(env):
    """Resident memory of the bare interpreter with asyncio run once: the floor under both frameworks."""
    out = subprocess.run([sys.executable, "-c", BARE_SCRIPT], check=True, capture_output=True, text=True, env=env)
    return json.loads(out.stdout.strip().splitlines()[-1])["rss"]


def start_ms(code, starts, env):
    times = []
    for _ in range(starts):
        started = time.perf_counter()
        subprocess.run([sys.executable, "-c", code], check=True, env=env)
        times.append((time.perf_counter() - started) * 1000)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tasks", type=int, default=300)
    parser.add_argument("--warmup", type=int, default=20, help="untimed tasks first (at least --concurrency)")
    parser.add_argument("--concurrency", type=int, default=1, help="tasks of one agent running at once")
    parser.add_argument("--rounds", type=int, default=1, help="interleaved rounds; each figure is their median")
    parser.add_argument("--allocs", action="store_true", help="count heap allocations per task (Linux, glibc)")
    parser.add_argument("--reference-build", action="append", default=[],
                        help="another build folder whose module is measured beside ours (may be given again)")
    parser.add_argument("--skip-sdk", action="store_true")
    parser.add_argument("--starts", type=int, default=15)
    parser.add_argument("--child", choices=["ours", "sdk"])
    parser.add_argument("--serve", action="store_true")
    parser.add_argument("--base-url")
    args = parser.parse_args()
    if args.serve:
        serve()
        return
    if args.child:
        child(args.child, args.base_url, args.tasks, args.warmup, args.concurrency)
        return

    ensure_venv()
    env = dict(os.environ)
    ours_modules = os.path.join(build_dir(), "python")
    runs = [("tryx_native Agent", ours_modules)]
    references = [(f"reference build {i + 1}", os.path.abspath(folder))
                  for i, folder in enumerate(args.reference_build)]
    runs += [(name, os.path.join(folder, "python")) for name, folder in references]
    if not args.skip_sdk:
        runs.append(("openai-agents 0.24.0", None))
    rounds = {name: [] for name, _ in runs}
    with Server() as server:
        for round_index in range(args.rounds):
            # Each round starts with the next framework, so that none always runs first.
            order = runs[round_index % len(runs):] + runs[:round_index % len(runs)]
            for name, modules in order:
                rounds[name].append(measure("sdk" if modules is None else "ours", modules, server, args, env))
    results = {name: median_of(measured) for name, measured in rounds.items()}

    env["PYTHONPATH"] = ours_modules + os.pathsep + env.get("PYTHONPATH", "")
    bare = bare_rss_mb(env)
    load = os.getloadavg()[0]
    print(f"ReAct tasks (a tool-call step and an answer step): {args.tasks} tasks, {args.concurrency} at a time, "
          f"local server answering at once; medians of {args.rounds} interleaved round(s), load {load:.1f}")
    print(f"bare interpreter (asyncio run once): {bare:.1f} MB resident")
    print(f"{'':24}{'steps/s':>10}{'CPU ms/task':>13}{'allocs/task':>13}{'RSS MB':>10}{'framework MB':>14}"
          f"{'RSS growth MB':>16}")
    for name, result in results.items():
        growth = result["rss_after"] - result["rss_before"]
        result["framework"] = result["rss_after"] - bare
        allocs = "-" if result.get("allocs_per_task") is None else f"{result['allocs_per_task']:.1f}"
        print(f"{name:24}{result['steps_per_s']:>10.0f}{result['cpu_ms']:>13.3f}{allocs:>13}"
              f"{result['rss_after']:>10.1f}{result['framework']:>14.1f}{growth:>16.1f}")
    if args.rounds > 1:
        for name, result in results.items():
            cpu = ", ".join(f"{r['cpu_ms']:.3f}" for r in result["rounds"])
            allocs = ", ".join(f"{r['allocs_per_task']:.1f}" for r in result["rounds"] if r["allocs"] is not None)
            print(f"  {name} rounds: CPU ms/task {cpu}" + (f"; allocs/task {allocs}" if allocs else ""))
    ours = results["tryx_native Agent"]
    for name, folder in references:
        reference = results[name]
        line = f"ours/{name} ({folder}): CPU per task {ours['cpu_ms'] / reference['cpu_ms']:.3f}x"
        if ours.get("allocs_per_task") is not None:
            line += (f", allocations per task {ours['allocs_per_task']:.1f} - {reference['allocs_per_task']:.1f} = "
                     f"{ours['allocs_per_task'] - reference['allocs_per_task']:+.1f}")
        print(line)
    if not args.skip_sdk:
        sdk = results["openai-agents 0.24.0"]
        print(f"ratio ours/sdk: steps/s {ours['steps_per_s'] / sdk['steps_per_s']:.2f}x, "
              f"CPU per task {ours['cpu_ms'] / sdk['cpu_ms']:.2f}x, "
              f"whole-process RSS {ours['rss_after'] / sdk['rss_after']:.2f}x, "
              f"framework memory above the bare interpreter {ours['framework'] / sdk['framework']:.2f}x")

    if args.starts:
        bare = start_ms("pass", args.starts, env)
        imported = start_ms("import tryx_native", args.starts, env)
        print(f"interpreter start {bare:.1f} ms, with import tryx_native {imported:.1f} ms "
              f"(import adds {imported - bare:.1f} ms; median of {args.starts})")


if __name__ == "__main__":
    main()
