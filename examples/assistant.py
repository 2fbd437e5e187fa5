"""Process one of the main example: serves an agent on the bus.

The agent has a Python tool (get_weather) and the tools of the MCP reference server
(@modelcontextprotocol/server-everything, started as a child process), and answers agent requests sent to
its key expression until it is stopped (Ctrl-C or SIGTERM), whatever its stdin is. Without --mode, --listen
or --connect its bus settings come from the configuration files; with --offline it plays the example's
scripted replies instead of asking an LLM service.

    python examples/assistant.py --key tryx/example/assistant [--mode client] [--listen ENDPOINT]
                                 [--connect ENDPOINT] [--offline] [--report FILE]
"""

import argparse
import asyncio
import json
from typing import Any

from offline import ASSISTANT_ROUNDS, assistant_script, go_offline
from support import Tally, add_bus_arguments, agent_config, everything_server, open_bus, say, stop_signals
from tryx_native import Agent, PythonTool

PROMPT = ("You are an assistant that other agents call over a message bus. Answer their task in two or three "
          "sentences. Use get_weather for the weather of a city and everything/get-sum for arithmetic.")

WEATHER = {"oslo": {"sky": "light rain", "celsius": 7}, "lisbon": {"sky": "sunny", "celsius": 21},
           "nairobi": {"sky": "cloudy", "celsius": 19}}


def get_weather(args: dict[str, Any]) -> str:
    """The tool's arguments arrive as a dict; its answer is a JSON text."""
    city = str(args.get("city", "")).strip().lower()
    return json.dumps(WEATHER.get(city, {"sky": "unknown"}) | {"city": city})


async def main() -> None:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    add_bus_arguments(parser)
    args = parser.parse_args()

    if args.offline:
        go_offline(assistant_script() * ASSISTANT_ROUNDS)
    bus = await open_bus(args)
    agent = Agent.from_config(agent_config("assistant", PROMPT))
    schema = {"type": "object", "properties": {"city": {"type": "string"}}, "required": ["city"]}
    await agent.add_tool(PythonTool("get_weather", "Current weather of a city", "", json.dumps(schema),
                                    get_weather))
    command, command_args = everything_server()
    await agent.add_mcp_server("everything", command, command_args)
    tally = Tally(agent, "assistant", echo=True)

    # The server serves a copy of the agent as it is now: its tools must be in place before this call.
    server = await agent.as_callable_server(args.key, bus)
    mcp_tools = [name for name in agent.list_tools() if name.startswith("everything/")]
    # From here on a stop signal ends the serving in order, so that the report is written.
    stopped = stop_signals()
    say("assistant", f"serving on {server.endpoint()}: get_weather and {len(mcp_tools)} tools of the MCP "
                     f"server everything")

    await stopped.wait()
    del server
    tally.write(args.report)


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
