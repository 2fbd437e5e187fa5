"""Process one of the main example: serves an agent on the bus.

The agent has a Python tool (get_weather) and the tools of the MCP reference server
(@modelcontextprotocol/server-everything, started as a child process), and answers agent requests sent to
its key expression for as long as this process runs. It stops when its stdin closes. Without --listen or
--connect its bus settings come from the configuration files.

    python examples/assistant.py --key tryx/example/assistant [--listen tcp/0.0.0.0:7450] [--report FILE]
"""

import argparse
import asyncio
import json
import sys
import threading

from support import Tally, add_bus_arguments, agent_config, everything_server, open_bus, say
from tryx_native import Agent, PythonTool

PROMPT = ("You are an assistant that other agents call over a message bus. Answer their task in two or three "
          "sentences. Use get_weather for the weather of a city and everything/get-sum for arithmetic.")

WEATHER = {"oslo": {"sky": "light rain", "celsius": 7}, "lisbon": {"sky": "sunny", "celsius": 21},
           "nairobi": {"sky": "cloudy", "celsius": 19}}


def get_weather(args):
    """The tool's arguments arrive as a dict; its answer is a JSON text."""
    city = str(args.get("city", "")).strip().lower()
    return json.dumps(WEATHER.get(city, {"sky": "unknown"}) | {"city": city})


async def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    add_bus_arguments(parser)
    args = parser.parse_args()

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
    say("assistant", f"serving on {server.endpoint()}: get_weather and {len(mcp_tools)} tools of the MCP "
                     f"server everything")

    await stdin_closed()
    del server
    tally.write(args.report)


async def stdin_closed():
    """Returns once stdin reaches its end (whoever started us closed it, or Ctrl-D in a terminal). The reading
    thread is a daemon, so that it never holds up the process's exit on Ctrl-C."""
    loop = asyncio.get_running_loop()
    closed = loop.create_future()

    def read():
        sys.stdin.read()
        try:
            loop.call_soon_threadsafe(lambda: closed.done() or closed.set_result(None))
        except RuntimeError:  # the loop has already ended
            pass

    threading.Thread(target=read, daemon=True).start()
    await closed


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
