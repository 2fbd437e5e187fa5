"""What the example's processes share: the agents' settings from the environment, the bus options, serving
until stopped, a tally of the agents' LLM steps and tool calls, and where the MCP reference server is
installed."""

import argparse
import asyncio
import json
import os
import shutil
import signal
import sys
from pathlib import Path

from tryx_native import Agent, AgentConfig, Bus, BusConfig, HookContext, HookEvent

ROOT = Path(__file__).resolve().parent.parent
EVERYTHING = (ROOT / "tests" / "python" / "fixtures" / "node_modules" / "@modelcontextprotocol" / "server-everything"
              / "dist" / "index.js")
# The variables the agents' settings come from; main.py sets them for offline runs.
SETTINGS = ("OPENAI_BASE_URL", "OPENAI_API_KEY", "TRYX_MODEL")


def agent_config(name: str, system_prompt: str) -> AgentConfig:
    """The agent's settings from OPENAI_BASE_URL, OPENAI_API_KEY and TRYX_MODEL (default gpt-4o-mini).

    The key is taken out of this process's environment once read, so that child processes (the MCP server,
    whose get-env tool shows its whole environment to the model) never see it."""
    config = AgentConfig(name=name, model=os.environ.get("TRYX_MODEL") or "gpt-4o-mini",
                         api_key=os.environ.pop("OPENAI_API_KEY", ""), system_prompt=system_prompt)
    if os.environ.get("OPENAI_BASE_URL"):
        config.base_url = os.environ["OPENAI_BASE_URL"]
    return config


def add_bus_arguments(parser: argparse.ArgumentParser) -> None:
    """The options both agent scripts take: where the agent is served, how to reach the bus, and whether the
    agent plays its scripted replies instead of asking an LLM service."""
    parser.add_argument("--key", required=True, help="key expression the assistant is served on")
    parser.add_argument("--mode", choices=("peer", "client"),
                        help="bus mode (default peer); a client reaches the others through the routers it connects to")
    parser.add_argument("--listen", action="append", help="bus endpoint to listen on (repeatable)")
    parser.add_argument("--connect", action="append", help="bus endpoint to connect to (repeatable)")
    parser.add_argument("--offline", action="store_true",
                        help="play the example's scripted replies on a local test server instead of an LLM service")
    parser.add_argument("--report", help="file that receives the step and tool-call counts at the end")


async def open_bus(args: argparse.Namespace) -> Bus:
    """A bus from the options; without any, its settings come from the configuration files."""
    if args.mode or args.listen or args.connect:
        return await Bus.create(BusConfig(mode=args.mode or "peer", listen=args.listen, connect=args.connect))
    return await Bus.create()


def stop_signals() -> asyncio.Event:
    """An event that Ctrl-C or SIGTERM sets from now on, whatever stdin is: a process started by nohup, by a
    script as a background job or by a service manager serves on until it is told to stop."""
    loop = asyncio.get_running_loop()
    stopped = asyncio.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, stopped.set)
    return stopped


def everything_server() -> tuple[str, list[str]]:
    """The command and arguments that start the pinned MCP reference server over stdio."""
    node = shutil.which("node")
    if node is None or not EVERYTHING.is_file():
        sys.exit(f"The MCP reference server is not installed ({EVERYTHING}): run bash scripts/setup.sh")
    return node, [str(EVERYTHING)]


def say(who: str, text: str) -> None:
    """One line of this process's story, prefixed with the agent's name."""
    print(f"[{who}]".ljust(14) + text, flush=True)


class Tally:
    """Counts an agent's LLM steps and tool calls through its hooks, and writes them to a report file.

    The hooks see the calls of every run of the agent, served copies included, since those share its hook
    registry. With `echo`, each tool call is also told on stdout as it starts."""

    def __init__(self, agent: Agent, who: str, echo: bool) -> None:
        self.who = who
        self.echo = echo
        self.steps = 0
        self.tool_calls: list[str] = []
        agent.register_hook("BeforeLlmCall", self._on_llm_call)
        agent.register_hook("BeforeToolCall", self._on_tool_call)

    def _on_llm_call(self, event: HookEvent, context: HookContext) -> str:
        self.steps += 1
        return "Continue"

    def _on_tool_call(self, event: HookEvent, context: HookContext) -> str:
        name = context.get("tool_name") or "?"
        self.tool_calls.append(name)
        if self.echo:
            say(self.who, f"-> {name} {context.get('tool_args') or ''}")
        return "Continue"

    def write(self, path: str | None) -> None:
        if path:
            Path(path).write_text(json.dumps({"steps": self.steps, "tool_calls": self.tool_calls}))
