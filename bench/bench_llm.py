"""Whole chat calls per second and streamed chunks per second against the local scripted chat server:
through our LLM client (the bench_llm_client executable) and, in the same run, through the official
`openai` package; prints both and the ratios.

Usage: python bench/bench_llm.py [--calls N] [--streams M] [--chunks K] [--concurrency C]
Creates .venv-bench from bench/requirements.txt on first use and re-runs itself there. Builds the
bench_llm_client target in the build folder that scripts/paths.sh names (or TRYX_BUILD_DIR).
"""

import argparse
import asyncio
import json
import os
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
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
    """The chat server fixture as a child process, scripted over its control path."""

    def __init__(self):
        script = os.path.join(ROOT, "tests", "python", "fixtures", "chat_server.py")
        self.proc = subprocess.Popen([sys.executable, script], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True)
        self.port = int(self.proc.stdout.readline())
        self.base_url = f"http://127.0.0.1:{self.port}/v1"

    def script(self, reply):
        import urllib.request
        body = json.dumps({"replies": [reply], "repeat": True}).encode()
        urllib.request.urlopen(f"http://127.0.0.1:{self.port}/_script", body).read()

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


def main():
    ensure_venv()
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=int, default=2000, help="whole calls per client")
    parser.add_argument("--streams", type=int, default=200, help="streamed calls per client")
    parser.add_argument("--chunks", type=int, default=100, help="content chunks per streamed call")
    parser.add_argument("--concurrency", type=int, default=4)
    args = parser.parse_args()

    server = Server()
    try:
        server.script({"json": completion()})
        ours_whole = run_ours(server.base_url, "whole", args.calls, args.concurrency)
        theirs_whole = asyncio.run(run_openai(server.base_url, "whole", args.calls, args.concurrency))
        server.script({"sse": chunks(args.chunks)})
        ours_stream = run_ours(server.base_url, "stream", args.streams, args.concurrency)
        theirs_stream = asyncio.run(run_openai(server.base_url, "stream", args.streams, args.concurrency))
    finally:
        server.close()

    def rate(result, key):
        return result[key] / result["seconds"]

    rows = [
        ("whole calls/s", rate(ours_whole, "calls"), rate(theirs_whole, "calls")),
        ("streamed chunks/s", rate(ours_stream, "chunks"), rate(theirs_stream, "chunks")),
    ]
    print(f"chat server on loopback; concurrency {args.concurrency}; {args.calls} whole calls, "
          f"{args.streams} streams of {args.chunks} chunks")
    print(f"{'':20}{'tryx_native':>14}{'openai':>14}{'ratio':>9}")
    for name, ours, theirs in rows:
        print(f"{name:20}{ours:14.0f}{theirs:14.0f}{ours / theirs:9.2f}")


if __name__ == "__main__":
    main()
