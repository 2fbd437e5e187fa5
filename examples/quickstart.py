import asyncio
import json
import os
from typing import Any

from tryx_native import Agent, AgentConfig, PythonTool


def get_weather(args: dict[str, Any]) -> str:  # the model's arguments, as a dict
    print("get_weather", args)
    return json.dumps({"city": args["city"], "sky": "sunny", "celsius": 21})  # a tool answers JSON text


async def main() -> None:
    config = AgentConfig(model=os.environ.get("TRYX_MODEL", "gpt-4o-mini"),
                         api_key=os.environ.get("OPENAI_API_KEY", ""),
                         base_url=os.environ.get("OPENAI_BASE_URL"))  # None: https://api.openai.com/v1
    agent = Agent.from_config(config)
    schema = {"type": "object", "properties": {"city": {"type": "string"}}, "required": ["city"]}
    await agent.add_tool(PythonTool("get_weather", "Current weather of a city", "", json.dumps(schema),
                                    get_weather))
    print(await agent.react("How warm is it in Lisbon today?"))


if not any(os.environ.get(name) for name in ("OPENAI_BASE_URL", "OPENAI_API_KEY", "TRYX_MODEL")):
    from offline import go_offline, quickstart_script  # examples/offline.py: a local test server plays the model
    go_offline(quickstart_script())
asyncio.run(main())
