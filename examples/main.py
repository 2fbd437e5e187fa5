"""An agent with a Python tool answers a task.

It talks to the chat-completion service named by the usual settings: OPENAI_BASE_URL (default the public
OpenAI API), OPENAI_API_KEY and TRYX_MODEL (default gpt-4o-mini). With none of them set it runs offline: it
starts the project's local OpenAI-compatible test server with a short script of replies and says so.

    bash scripts/run-example.sh            # or: .venv/bin/python examples/main.py ["your task"]
"""

import asyncio
import json
import os
import sys

from tryx_native import Agent, AgentConfig, PythonTool

TASK = "What should I wear in Oslo today? Check the weather first."

# The tool's answer is JSON text; its argument arrives as a Python dict.
WEATHER = {"oslo": {"sky": "light rain", "celsius": 7}, "lisbon": {"sky": "sunny", "celsius": 21}}


def get_weather(args):
    city = str(args.get("city", "")).lower()
    result = json.dumps(WEATHER.get(city, {"sky": "unknown"}) | {"city": city})
    print(f"  tool get_weather({args}) -> {result}")
    return result


def offline_server():
    """The local test server, scripted to call the tool once and then answer."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "python"))
    from fixtures.chat_server import ChatServer, completion

    call = {"id": "call_1", "type": "function", "function": {"name": "get_weather", "arguments": '{"city":"Oslo"}'}}
    return ChatServer([
        {"json": completion(None, tool_calls=[call], finish_reason="tool_calls")},
        {"json": completion("It is 7 °C with light rain in Oslo: wear a warm waterproof jacket.")},
    ]).start()


async def main():
    task = " ".join(sys.argv[1:]) or TASK
    live = any(os.environ.get(name) for name in ("OPENAI_BASE_URL", "OPENAI_API_KEY", "TRYX_MODEL"))
    server = None
    if live:
        config = AgentConfig(name="example", model=os.environ.get("TRYX_MODEL", "gpt-4o-mini"),
                             api_key=os.environ.get("OPENAI_API_KEY", ""))
        if os.environ.get("OPENAI_BASE_URL"):
            config.base_url = os.environ["OPENAI_BASE_URL"]
    else:
        server = offline_server()
        print("Offline: no OPENAI_BASE_URL, OPENAI_API_KEY or TRYX_MODEL set, so the agent talks to the local "
              f"test server at {server.base_url}, which plays a short script of replies.\n")
        config = AgentConfig(name="example", model="gpt-4o-mini", base_url=server.base_url, api_key="offline")
    try:
        agent = Agent.from_config(config)
        schema = {"type": "object", "properties": {"city": {"type": "string"}}, "required": ["city"]}
        await agent.add_tool(PythonTool("get_weather", "Current weather of a city", "", json.dumps(schema),
                                        get_weather))
        print("Agent settings:", agent.config())
        print("Task:", task)
        print("Answer:", await agent.react(task))
    finally:
        if server is not None:
            server.stop()


if __name__ == "__main__":
    asyncio.run(main())
