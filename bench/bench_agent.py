"""Framework overhead per ReAct step: one task is a tool call and a final answer (two LLM calls, one Python
tool run), against the local scripted chat server, which answers at once. Runs our agent and, in the same
run, the OpenAI Agents SDK with the same tool; prints steps per second, resident memory (the whole process,
and the framework's share above a bare interpreter that has run asyncio once) and the ratios. Then the import
time of tryx_native against a bare interpreter start.

Usage: python bench/bench_agent.py [--tasks N] [--warmup W] [--starts S]
Runs inside .venv-bench (bench/requirements.txt pins openai-agents), like bench_llm.py.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_llm import ROOT, Server, build_dir, ensure_venv  # noqa: E402

sys.path.insert(0, os.path.join(ROOT, "tests", "python"))
from fixtures.chat_server import completion  # noqa: E402

TASK = "What is the weather in Oslo?"
ANSWER = "It is sunny in Oslo."
SCHEMA = {"type": "object", "properties": {"city": {"type": "string"}}, "required": ["city"]}


def weather(city):
    return json.dumps({"city": city, "sky": "sunny"})


def task_replies(tasks):
    call = {"id": "call_1", "type": "function", "function": {"name": "get_weather", "arguments": '{"city":"Oslo"}'}}
    pair = [{"json": completion(None, tool_calls=[call], finish_reason="tool_calls")}, {"json": completion(ANSWER)}]
    return pair * tasks


def script(port, tasks):
    body = json.dumps({"replies": task_replies(tasks), "repeat": False}).encode()
    urllib.request.urlopen(f"http://127.0.0.1:{port}/_script", body).read()


def rss_mb():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


async def run_ours(base_url, tasks, warmup):
    from tryx_native import Agent, AgentConfig, PythonTool

    config = AgentConfig(model="gpt-4", base_url=base_url, api_key="bench")
    # Every agent paces its calls (40 per minute unless told otherwise); the benchmark measures the framework.
    config.rate_limit_capacity = 10**9
    agent = Agent.from_config(config)
    await agent.add_tool(PythonTool("get_weather", "The weather of a city", "", json.dumps(SCHEMA),
                                    lambda args: weather(args["city"])))
    for _ in range(warmup):
        assert await agent.react(TASK) == ANSWER
    before = rss_mb()
    started = time.perf_counter()
    for _ in range(tasks):
        assert await agent.react(TASK) == ANSWER
    return time.perf_counter() - started, before, rss_mb()


async def run_sdk(base_url, tasks, warmup):
    from agents import Agent, OpenAIChatCompletionsModel, Runner, function_tool, set_tracing_disabled
    from openai import AsyncOpenAI

    set_tracing_disabled(True)

    @function_tool
    def get_weather(city: str) -> str:
        """The weather of a city."""
        return weather(city)

    model = OpenAIChatCompletionsModel(model="gpt-4", openai_client=AsyncOpenAI(base_url=base_url, api_key="bench"))
    agent = Agent(name="agent", instructions="You are a helpful assistant.", model=model, tools=[get_weather])
    for _ in range(warmup):
        assert (await Runner.run(agent, TASK)).final_output == ANSWER
    before = rss_mb()
    started = time.perf_counter()
    for _ in range(tasks):
        assert (await Runner.run(agent, TASK)).final_output == ANSWER
    return time.perf_counter() - started, before, rss_mb()


def child(which, base_url, tasks, warmup):
    """One framework in a process of its own, so that their memory figures stay apart."""
    import asyncio

    runner = run_ours if which == "ours" else run_sdk
    seconds, before, after = asyncio.run(runner(base_url, tasks, warmup))
    print(json.dumps({"seconds": seconds, "rss_before": before, "rss_after": after}))


def measure(which, server, tasks, warmup, env):
    script(server.port, tasks + warmup)
    out = subprocess.run([sys.executable, __file__, "--child", which, "--base-url", server.base_url, "--tasks",
                          str(tasks), "--warmup", str(warmup)], check=True, capture_output=True, text=True, env=env)
    result = json.loads(out.stdout.strip().splitlines()[-1])
    result["steps_per_s"] = 2 * tasks / result["seconds"]
    return result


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
    parser.add_argument("--warmup", type=int, default=20)
    parser.add_argument("--starts", type=int, default=15)
    parser.add_argument("--child", choices=["ours", "sdk"])
    parser.add_argument("--base-url")
    args = parser.parse_args()
    if args.child:
        child(args.child, args.base_url, args.tasks, args.warmup)
        return

    ensure_venv()
    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.join(build_dir(), "python") + os.pathsep + env.get("PYTHONPATH", "")
    with Server() as server:
        ours = measure("ours", server, args.tasks, args.warmup, env)
        sdk = measure("sdk", server, args.tasks, args.warmup, env)

    bare = bare_rss_mb(env)
    print(f"ReAct steps (LLM call + tool), {args.tasks} tasks of 2 steps, local server answering at once")
    print(f"bare interpreter (asyncio run once): {bare:.1f} MB resident")
    print(f"{'':24}{'steps/s':>10}{'RSS MB':>10}{'framework MB':>14}{'RSS growth MB':>16}")
    for name, result in (("tryx_native Agent", ours), ("openai-agents 0.24.0", sdk)):
        growth = result["rss_after"] - result["rss_before"]
        result["framework"] = result["rss_after"] - bare
        print(f"{name:24}{result['steps_per_s']:>10.0f}{result['rss_after']:>10.1f}{result['framework']:>14.1f}"
              f"{growth:>16.1f}")
    print(f"ratio ours/sdk: steps/s {ours['steps_per_s'] / sdk['steps_per_s']:.2f}x, "
          f"whole-process RSS {ours['rss_after'] / sdk['rss_after']:.2f}x, "
          f"framework memory above the bare interpreter {ours['framework'] / sdk['framework']:.2f}x")

    bare = start_ms("pass", args.starts, env)
    imported = start_ms("import tryx_native", args.starts, env)
    print(f"interpreter start {bare:.1f} ms, with import tryx_native {imported:.1f} ms "
          f"(import adds {imported - bare:.1f} ms; median of {args.starts})")


if __name__ == "__main__":
    main()
