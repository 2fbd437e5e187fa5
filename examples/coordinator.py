"""Process two of the main example: an agent that uses the served assistant as a tool.

It joins the bus, waits until the assistant answers on its key expression, registers it as a remote agent
tool, and streams its own answer to the task to the terminal as it comes. A call of the assistant that fails
(the assistant's process or the way to it gone) is told on the terminal, its error is still given to the
model, and the script then ends with exit code 1. Without --mode, --listen or --connect its bus settings come
from the configuration files; with --offline it plays the example's scripted replies instead of asking an LLM
service.

    python examples/coordinator.py ["task"] --key tryx/example/assistant [--mode client] [--connect ENDPOINT]
                                   [--listen ENDPOINT] [--offline] [--report FILE]
"""

import argparse
import asyncio
import json
import sys
from typing import Any

from offline import TASK, coordinator_script, go_offline
from support import Tally, add_bus_arguments, agent_config, open_bus, say
from tryx_native import Agent, AgentPlugin, Bus, ToolResultWrapper

PROMPT = ("You answer the user's question. You cannot look anything up yourself; your one tool, assistant, "
          "is another agent that can. Call it with the arguments {\"task\": \"<what it should find out, in "
          "plain words>\"} and base your answer on what it returns.")


async def wait_for_assistant(agent: Agent, bus: Bus, key: str, time_limit: float = 30.0) -> object:
    """Asks the served agent for its tool list until it answers: the peers need a moment to connect."""
    client = await agent.rpc_client(key, bus)
    loop = asyncio.get_running_loop()
    deadline = loop.time() + time_limit
    while True:
        try:
            return await client.list()
        except RuntimeError:
            if loop.time() > deadline:
                raise
            await asyncio.sleep(0.1)


def tool_call_of(chunk: str) -> dict[str, Any] | None:
    """A streamed chunk that announces a tool call, as a dict; None for a piece of the answer."""
    if not chunk.startswith("{"):
        return None
    try:
        event = json.loads(chunk)
    except ValueError:
        return None
    return event if isinstance(event, dict) and event.get("type") == "tool_call" else None


async def stream_answer(agent: Agent, task: str) -> tuple[str, list[str]]:
    """Prints the run's answer piece by piece; returns the answer and the errors the run reported."""
    pieces: list[str] = []
    errors: list[str] = []
    stream = await agent.stream(task)
    while True:
        try:
            chunk = await anext(stream)
        except StopAsyncIteration:
            break
        except RuntimeError as error:  # the run reports a failure and goes on to its end
            errors.append(str(error))
            say("coordinator", f"error: {error}")
            continue
        call = tool_call_of(chunk)
        if call is not None:
            say("coordinator", f"-> {call['name']} {json.dumps(call['args'], ensure_ascii=False)}")
            continue
        if not pieces:
            print("[coordinator]".ljust(14) + "answer: ", end="")
        pieces.append(chunk)
        print(chunk, end="", flush=True)
    if pieces:
        print(flush=True)
    return "".join(pieces), errors


def report_failed_calls(agent: Agent) -> list[str]:
    """Tells the user of every failed call of the assistant (its one tool) as the run goes on, and lists the
    errors; the failure itself still goes to the model as the tool's result."""
    failures: list[str] = []

    def on_tool_result(result: ToolResultWrapper) -> ToolResultWrapper:
        if not result.success:
            failures.append(result.error or "no reason given")
            say("coordinator", f"the call of the assistant failed: {failures[-1]}")
        return result

    agent.register_plugin(AgentPlugin("failed-calls", on_tool_result=on_tool_result))
    return failures


async def main() -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("task", nargs="?", default=TASK, help=f"the task (default: {TASK!r})")
    add_bus_arguments(parser)
    args = parser.parse_args()

    if args.offline:
        go_offline(coordinator_script())
    bus = await open_bus(args)
    agent = Agent.from_config(agent_config("coordinator", PROMPT))
    await wait_for_assistant(agent, bus, args.key)
    say("coordinator", f"the assistant answers on {args.key}")
    await agent.add_remote_agent_tool("assistant", args.key, bus)
    tally = Tally(agent, "coordinator", echo=False)
    failed_calls = report_failed_calls(agent)

    say("coordinator", f"task: {args.task}")
    answer, errors = await stream_answer(agent, args.task)
    tally.write(args.report)
    return 0 if answer and not errors and not failed_calls else 1


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
