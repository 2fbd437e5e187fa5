"""The main job: two agents in two processes meet on the bus.

Process one (assistant.py) serves an agent on the bus; that agent has a Python tool (get_weather) and the
tools of the MCP reference server, which it starts as its own child process. Process two (coordinator.py)
runs an agent that uses the first as a remote agent tool and streams its answer to the terminal as it
comes. Both are Zenoh peers: the second connects straight to the first over loopback TCP, no router in
between; both listen on loopback only, and multicast scouting is switched off for them, so nothing leaves this
machine.

The agents talk to the chat-completion service named by OPENAI_BASE_URL, OPENAI_API_KEY and TRYX_MODEL
(default gpt-4o-mini). With none of them set the example runs offline: each agent gets the project's local
OpenAI-compatible test server, playing a short script of replies that makes both agents use their tools.

It ends by itself: once the coordinator has answered, it stops the assistant, makes sure that no process it
started is left (on Ctrl-C and on failure too), and prints a summary of steps, tool calls and time.

    bash scripts/run-example.sh ["your task"]      # or: .venv/bin/python examples/main.py ["your task"]
"""

import argparse
import contextlib
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import uuid
from collections.abc import Iterator
from pathlib import Path
from types import FrameType
from typing import Any

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "python"))

from offline import ASSISTANT_TASK, TASK, assistant_script, coordinator_script  # noqa: E402,F401
from fixtures.chat_server import ChatServer  # noqa: E402
from support import SETTINGS, say  # noqa: E402


def free_loopback_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port: int = probe.getsockname()[1]
        return port


@contextlib.contextmanager
def signals_held() -> Iterator[None]:
    """Holds Ctrl-C and SIGTERM back while a child is being started, so that none starts unrecorded."""
    held: list[int] = []

    def hold(sig: int, frame: FrameType | None) -> None:
        held.append(sig)

    previous = {sig: signal.signal(sig, hold)
                for sig in (signal.SIGINT, signal.SIGTERM)}
    try:
        yield
    finally:
        for sig, handler in previous.items():
            signal.signal(sig, handler)
        if held:
            signal.raise_signal(held[0])


class Child:
    """One agent process, in a process group of its own so that stopping it also stops what it started."""

    def __init__(self, script: str, args: list[str], env: dict[str, str], relay: bool = False) -> None:
        self.name = Path(script).stem
        self.serving = threading.Event()
        self.ended = threading.Event()
        self.process = subprocess.Popen(
            [sys.executable, "-u", str(HERE / script), *args], env=env, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE if relay else None, stderr=subprocess.PIPE if relay else None,
            text=True, start_new_session=True)
        if relay:
            threading.Thread(target=self._relay_stdout, daemon=True).start()
            threading.Thread(target=self._relay_stderr, daemon=True).start()

    def _relay_stdout(self) -> None:
        """Passes the child's lines on as they come; its "serving on" line says that it is ready."""
        assert self.process.stdout is not None
        for line in self.process.stdout:
            print(line, end="", flush=True)
            if line.startswith(f"[{self.name}]") and "serving on" in line:
                self.serving.set()
        self.ended.set()
        self.serving.set()

    def _relay_stderr(self) -> None:
        """The child's standard error, the MCP server's own messages among them, marked as such."""
        assert self.process.stderr is not None
        for line in self.process.stderr:
            say(self.name, "stderr: " + line.rstrip("\n"))

    def finish(self, grace: float) -> None:
        """Asks the child to end (SIGTERM: it stops serving and writes its report), then waits; past the grace
        time its whole group is stopped."""
        self.process.terminate()
        try:
            self.process.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            self.kill(grace)

    def kill(self, grace: float = 5.0) -> None:
        """Stops the whole group: SIGTERM first, SIGKILL for whatever is left after the grace time."""
        for sig in (signal.SIGTERM, signal.SIGKILL):
            self._signal_group(sig)
            try:
                self.process.wait(timeout=grace)
                break
            except subprocess.TimeoutExpired:
                continue
        # Grandchildren (the MCP server) may outlive their parent: nothing of the group stays behind.
        self._signal_group(signal.SIGKILL)

    def _signal_group(self, sig: signal.Signals) -> None:
        try:
            os.killpg(self.process.pid, sig)
        except (ProcessLookupError, PermissionError):
            pass


def start_child(children: list[Child], script: str, args: list[str], env: dict[str, str],
                relay: bool = False) -> Child:
    with signals_held():
        child = Child(script, args, env, relay)
        children.append(child)
    return child


def read_report(path: str) -> dict[str, Any] | None:
    try:
        report: dict[str, Any] = json.loads(Path(path).read_text())
        return report
    except (OSError, ValueError):
        return None


def plural(count: int, word: str) -> str:
    return f"{count} {word}" + ("" if count == 1 else "s")


def summary(reports: dict[str, dict[str, Any] | None], seconds: float) -> str:
    lines = ["", "Summary"]
    steps = calls = 0
    for who, report in reports.items():
        if report is None:
            lines.append(f"  {who}: no report")
            continue
        steps += report["steps"]
        calls += len(report["tool_calls"])
        names = f" ({', '.join(report['tool_calls'])})" if report["tool_calls"] else ""
        lines.append(f"  {who}: {plural(report['steps'], 'LLM step')}, "
                     f"{plural(len(report['tool_calls']), 'tool call')}{names}")
    lines.append(f"  total: {plural(steps, 'LLM step')}, {plural(calls, 'tool call')}, {seconds:.1f} s")
    return "\n".join(lines)


def run(task: str, time_limit: float, workdir: Path) -> None:
    started = time.monotonic()
    env = dict(os.environ, TRYX_ZENOH_NO_MULTICAST="1")
    servers: list[ChatServer] = []
    children: list[Child] = []
    try:
        agent_env = {"assistant": dict(env), "coordinator": dict(env)}
        if not any(os.environ.get(name) for name in SETTINGS):
            servers = [ChatServer(assistant_script()).start(), ChatServer(coordinator_script()).start()]
            for server, name in zip(servers, agent_env):
                agent_env[name].update(OPENAI_BASE_URL=server.base_url, OPENAI_API_KEY="offline",
                                       TRYX_MODEL="gpt-4o-mini")
            print("Offline: none of OPENAI_BASE_URL, OPENAI_API_KEY and TRYX_MODEL is set, so each agent talks to "
                  "a local test server that plays a short script of replies.\n", flush=True)

        endpoint = f"tcp/127.0.0.1:{free_loopback_port()}"
        key = f"tryx/example/{uuid.uuid4().hex[:8]}/assistant"
        reports = {name: str(workdir / f"{name}.json") for name in agent_env}

        assistant = start_child(children, "assistant.py",
                                ["--key", key, "--listen", endpoint, "--report", reports["assistant"]],
                                agent_env["assistant"], relay=True)
        if not assistant.serving.wait(time_limit) or assistant.ended.is_set():
            raise RuntimeError(f"the assistant did not start serving (exit code {assistant.process.poll()})")

        coordinator = start_child(children, "coordinator.py",
                                  [task, "--key", key, "--connect", endpoint, "--listen", "tcp/127.0.0.1:0",
                                   "--report", reports["coordinator"]],
                                  agent_env["coordinator"])
        remaining = time_limit - (time.monotonic() - started)
        try:
            code = coordinator.process.wait(timeout=max(remaining, 0.1))
        except subprocess.TimeoutExpired:
            raise RuntimeError(f"no answer within {time_limit:.0f} s") from None
        assistant.finish(grace=15)
        assistant.ended.wait(5)
        print(summary({name: read_report(path) for name, path in reports.items()}, time.monotonic() - started))
        if code != 0:
            raise RuntimeError(f"the coordinator ended with exit code {code}")
    finally:
        for child in reversed(children):
            child.kill()
        for server in servers:
            server.stop()


def main() -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("task", nargs="*", help=f"the coordinator's task (default: {TASK!r})")
    parser.add_argument("--time-limit", type=float, default=300.0, help="seconds before giving up (default 300)")
    args = parser.parse_args()

    # SIGTERM ends the example like Ctrl-C: through the clean-up of run().
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    try:
        with tempfile.TemporaryDirectory(prefix="tryx-example-") as workdir:
            run(" ".join(args.task) or TASK, args.time_limit, Path(workdir))
    except KeyboardInterrupt:
        print("\nInterrupted: both agent processes and their children are stopped.", file=sys.stderr)
        return 130
    except RuntimeError as error:
        print(f"\nThe example failed: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
