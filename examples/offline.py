"""The example's offline mode: the scripted replies of both agents, played by the project's local
OpenAI-compatible test server (tests/python/fixtures/chat_server.py), so that the example runs without an LLM
service. main.py uses them when none of the service settings is set; assistant.py and coordinator.py with
--offline."""

import json
import os
import sys
from pathlib import Path
from typing import Any

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "python"))

from fixtures.chat_server import ChatServer, chunk, completion, tool_call_delta  # noqa: E402

TASK = "How much warmer than Oslo is Lisbon today?"
ASSISTANT_TASK = "Find today's temperatures in Oslo and in Lisbon, and how many degrees warmer Lisbon is."
ANSWER = ("Lisbon is 14 °C warmer than Oslo today: it is sunny and 21 °C there, while Oslo has light rain at "
          "7 °C. Pack a jacket for Oslo and sunglasses for Lisbon.")
# Served offline, the assistant plays its script once per task, for this many tasks.
ASSISTANT_ROUNDS = 100


def call(call_id: str, name: str, arguments: dict[str, Any]) -> dict[str, Any]:
    return {"id": call_id, "type": "function", "function": {"name": name, "arguments": json.dumps(arguments)}}


def assistant_script() -> list[dict[str, Any]]:
    """The assistant's replies (whole responses: served runs do not stream): the weather twice, a sum on the
    MCP server, then its answer."""
    return [
        {"json": completion(None, tool_calls=[call("call_w1", "get_weather", {"city": "Oslo"}),
                                              call("call_w2", "get_weather", {"city": "Lisbon"})],
                            finish_reason="tool_calls")},
        {"json": completion(None, tool_calls=[call("call_s1", "everything/get-sum", {"a": 21, "b": -7})],
                            finish_reason="tool_calls")},
        {"json": completion("Oslo: 7 °C with light rain. Lisbon: 21 °C and sunny. Lisbon is 14 °C warmer.")},
    ]


def coordinator_script() -> list[dict[str, Any]]:
    """The coordinator's replies, streamed: a call of the remote assistant, then the answer in small pieces."""
    ask = tool_call_delta(0, id="call_a1", name="assistant", arguments=json.dumps({"task": ASSISTANT_TASK}))
    words = ANSWER.split(" ")
    pieces = [word + " " for word in words[:-1]] + [words[-1]]
    return [
        {"sse": [chunk(tool_calls=[ask]), chunk(finish_reason="tool_calls")]},
        # A short pause between pieces, so that the streaming shows on a terminal.
        {"sse": [chunk(piece) for piece in pieces] + [chunk(finish_reason="stop")], "piece_delay": 0.03},
    ]


def go_offline(script: list[dict[str, Any]]) -> ChatServer:
    """Starts a local test server playing `script` and points this process's agent settings at it; the server
    serves on a thread until the process ends."""
    server = ChatServer(script).start()
    os.environ.update(OPENAI_BASE_URL=server.base_url, OPENAI_API_KEY="offline", TRYX_MODEL="gpt-4o-mini")
    return server


def quickstart_script() -> list[dict[str, Any]]:
    """The quick start's two replies: a call of its weather tool, then the answer."""
    return [
        {"json": completion(None, tool_calls=[call("call_1", "get_weather", {"city": "Lisbon"})],
                            finish_reason="tool_calls")},
        {"json": completion("It is sunny and 21 °C in Lisbon today.")},
    ]
