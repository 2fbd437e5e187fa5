"""Streamed runs against the local chat server: the exact chunks, the end of the stream, errors mid-stream."""

import asyncio
import contextlib
import json
import threading

import pytest

from fixtures.chat_server import chunk, tool_call_delta
from fixtures.common import async_wait_until, drain, make_agent
from tryx_native import Agent, AgentConfig, PythonTool


async def test_thinking_tool_call_and_text_chunks(server):
    server.script([
        {"sse": [chunk(reasoning="let me see"),
                 chunk(tool_calls=[tool_call_delta(0, id="call_7", name="echo", arguments='{"x":')]),
                 chunk(tool_calls=[tool_call_delta(0, arguments='1}')]),
                 chunk(finish_reason="tool_calls")]},
        {"sse": [chunk("Hel"), chunk("lo"), chunk(finish_reason="stop")]},
    ])
    calls = []
    agent = make_agent(server)
    await agent.add_tool(PythonTool("echo", "echoes", "", "{}", lambda args: calls.append(args) or json.dumps(args)))
    iterator = await agent.stream("say hello")
    assert type(iterator).__name__ == "StreamIterator" and iterator.__aiter__() is iterator
    assert type(iterator).__doc__ == ("Async iterator that yields tokens from the agent stream.\n"
                                      "Implements Python's async iteration protocol (__anext__).")
    with pytest.raises(TypeError):
        type(iterator)()
    assert await drain(iterator) == [
        '{"text":"let me see","type":"thinking"}',
        '{"args":{"x":1},"id":"call_7","name":"echo","type":"tool_call"}',
        "Hel",
        "lo",
        ("end", "Stream complete"),
    ]
    with pytest.raises(StopAsyncIteration, match="^Stream exhausted$"):
        await iterator.__anext__()
    assert calls == [{"x": 1}]
    second = json.loads(server.requests[1]["body"])
    assert [m["content"] for m in second["messages"] if m["role"] == "tool"] == ['{"x": 1}']
    assert json.loads(server.requests[0]["body"])["stream"] is True


async def test_async_for_joins_the_answer(server):
    server.script([{"sse": [chunk("The "), chunk("answer"), chunk(finish_reason="stop")]}])
    agent = make_agent(server)
    pieces = [piece async for piece in await agent.stream("q")]
    assert "".join(pieces) == "The answer"


async def test_error_mid_stream_then_complete(server):
    server.script([{"sse": [chunk("partial"), chunk(" more")], "drop_after": 1}])
    agent = make_agent(server)
    chunks = await drain(await agent.stream("q"))
    assert chunks[0] == "partial"
    kind, text = chunks[1]
    assert kind == "error" and text.startswith("Session error: LLM error: ")
    assert chunks[2:] == [("end", "Stream complete")]


async def test_failed_call_is_one_error_chunk(server):
    server.script([{"status": 401, "body": "no key"}])
    agent = make_agent(server)
    chunks = await drain(await agent.stream("q"))
    assert len(chunks) == 2 and chunks[0][0] == "error" and chunks[0][1].startswith("Session error: ")
    assert chunks[1] == ("end", "Stream complete")


async def test_dropping_the_iterator_stops_the_run(server):
    pieces = [chunk(str(i)) for i in range(100)] + [chunk(finish_reason="stop")]
    server.script([{"sse": pieces, "piece_delay": 0.01}, {"sse": [chunk("next"), chunk(finish_reason="stop")]}])
    agent = make_agent(server)
    iterator = await agent.stream("long")
    assert await iterator.__anext__() == "0"
    del iterator
    # The agent is free for the next run at once; its own conversation never saw the first.
    assert [p async for p in await agent.stream("again")] == ["next"]
    again = json.loads(server.requests[1]["body"])
    assert [m["content"] for m in again["messages"] if m["role"] == "user"] == ["again"]


async def test_stream_argument_errors():
    agent = Agent.from_config(AgentConfig())
    with pytest.raises(TypeError, match="task"):
        agent.stream(None)


async def test_cancelled_anext_loses_no_chunk(server):
    # The reply waits until the read that asked for it is cancelled.
    cancelled = threading.Event()
    server.script([{"sse": [chunk("first"), chunk("second"), chunk(finish_reason="stop")], "hold": cancelled}])
    agent = make_agent(server)
    iterator = await agent.stream("q")
    waiting = asyncio.ensure_future(iterator.__anext__())
    await async_wait_until(lambda: server.requests, "the model's request")
    waiting.cancel()
    with pytest.raises(asyncio.CancelledError):
        await waiting
    cancelled.set()
    assert await drain(iterator) == ["first", "second", ("end", "Stream complete")]


@pytest.mark.parametrize("leave", ["cancel", "break"])
async def test_a_reader_that_goes_away_ends_the_transfer_at_once(server, leave):
    # The next piece would come only after a minute: the server sees the hang-up long before.
    server.script([{"sse": [chunk("first"), chunk("second"), chunk(finish_reason="stop")], "piece_delay": 60}])
    agent = make_agent(server)
    got_first = asyncio.Event()

    async def read():
        async for _ in await agent.stream("q"):
            got_first.set()
            if leave == "break":
                break

    reading = asyncio.ensure_future(read())
    await got_first.wait()
    if leave == "cancel":
        reading.cancel()
    with contextlib.suppress(asyncio.CancelledError):
        await reading
    assert await asyncio.to_thread(server.wait_for_hangup, 30)


async def test_stream_sends_the_conversation_react_sends(server):
    server.script([{"json": {"id": "x", "object": "chat.completion", "created": 1, "model": "m",
                             "choices": [{"index": 0, "message": {"role": "assistant", "content": "ok"},
                                          "finish_reason": "stop"}]}},
                   {"sse": [chunk("ok"), chunk(finish_reason="stop")]}])
    agent = Agent.from_config(AgentConfig(base_url=server.base_url, api_key="k", system_prompt="Be brief."))
    assert await agent.react("q") == "ok"
    assert await drain(await agent.stream("q")) == ["ok", ("end", "Stream complete")]
    whole, streamed = (json.loads(r["body"])["messages"] for r in server.requests)
    assert whole == streamed == [{"role": "system", "content": "Be brief."}, {"role": "user", "content": "q"}]


@pytest.mark.parametrize("reply", [
    {"sse": [chunk("slow")], "delay": 30},                       # no head in time
    {"sse": [chunk("a"), chunk("b")], "piece_delay": 30},        # the body stalls after a first piece
], ids=["head", "body"])
async def test_stream_keeps_the_llm_time_limit(server, reply):
    server.script([reply])
    agent = Agent.from_config(AgentConfig(base_url=server.base_url, api_key="k", timeout_secs=1))
    chunks = await drain(await agent.stream("q"))
    assert chunks[-2:] == [("error", "Session error: Engine timeout: LLM prediction timed out"),
                           ("end", "Stream complete")]


@pytest.mark.parametrize("reply, text", [
    ({"sse": [chunk("par"), {"error": {"message": "upstream overloaded", "type": "server_error", "code": 503}}],
      "done": False},
     "Session error: LLM error: LLM error: Stream error: upstream overloaded (type server_error, code 503)"),
    ({"body": "<html>Bad gateway</html>"},
     "Session error: LLM error: LLM error: Stream error: the response is not a chat-completion stream; "
     "it begins: <html>Bad gateway</html>"),
], ids=["error object", "not a stream"])
async def test_failures_inside_a_200_stream_are_errors(server, reply, text):
    server.script([reply])
    chunks = await drain(await make_agent(server).stream("q"))
    assert chunks[-2:] == [("error", text), ("end", "Stream complete")]


async def test_streamed_turns_reuse_one_connection(server):
    usage = {"id": "u", "object": "chat.completion.chunk", "created": 1, "model": "m", "choices": [],
             "usage": {"prompt_tokens": 3, "completion_tokens": 1, "total_tokens": 4}}
    server.script([{"sse": [chunk(tool_calls=[tool_call_delta(0, id="c1", name="echo", arguments="{}")]),
                            chunk(finish_reason="tool_calls"), usage]},
                   {"sse": [chunk("done"), chunk(finish_reason="stop"), usage]}])
    agent = make_agent(server)
    await agent.add_tool(PythonTool("echo", "echoes", "", "{}", lambda args: "{}"))
    chunks = await drain(await agent.stream("q"))
    assert chunks[-2:] == ["done", ("end", "Stream complete")]
    assert len(server.requests) == 2 and server.connections == 1


@pytest.mark.timeout(120)
async def test_chunks_read_through_wait_for_time_outs_are_neither_lost_nor_repeated(server):
    count = 1000
    server.script([{"sse": [chunk(str(i)) for i in range(count)] + [chunk(finish_reason="stop")]}])
    iterator = await make_agent(server).stream("count")
    received = []
    for attempt in range(50 * count):
        try:
            # A time-out short enough to fire just as a chunk arrives, again and again.
            received.append(await asyncio.wait_for(iterator.__anext__(), 0.0005 * (1 + attempt % 4)))
        except TimeoutError:
            continue
        except StopAsyncIteration:
            break
    assert received == [str(i) for i in range(count)]


# ---- the end marker ---------------------------------------------------------------------------------------------

WEATHER_STEPS = [
    [chunk(tool_calls=[tool_call_delta(0, id="call_1", name="weather", arguments='{"city": "Oslo"}')]),
     chunk(finish_reason="tool_calls")],
    [chunk("Sunny "), chunk("in Oslo."), chunk(finish_reason="stop")],
]
# What a server sends after the marker: more text, another tool call, an event cut short.
AFTER_DONE = ["[DONE]", chunk(" LATE"), chunk(tool_calls=[tool_call_delta(1, id="call_9", name="weather",
                                                                          arguments='{"city": "Bergen"}')]),
              chunk(finish_reason="stop"), '{"choi']


def without_finish(events):
    return [event for event in events if not event["choices"][0]["finish_reason"]]


# How a server ends each step's stream: the marker, then a body held open (up to a minute) or more events.
ENDINGS = {
    "held open after [DONE]": lambda events: {"sse": events, "hold_open": 60},
    "held open after [DONE], no finish reason": lambda events: {"sse": without_finish(events), "hold_open": 60},
    "events after [DONE], no finish reason": lambda events: {"sse": without_finish(events) + AFTER_DONE,
                                                             "done": False},
}


# The marker ends the step's stream: the run goes on at once (a wait for the body's end would run past the
# step's time limit of 3 s), and nothing sent after the marker reaches the answer or runs.
@pytest.mark.parametrize("bytewise", [False, True], ids=["streamed", "byte-by-byte"])
@pytest.mark.parametrize("ending", ENDINGS.values(), ids=ENDINGS.keys())
async def test_the_end_marker_ends_the_stream(server, ending, bytewise):
    sizes = {"piece_sizes": [1]} if bytewise else {}
    server.script([{**ending(events), **sizes} for events in WEATHER_STEPS])
    calls = []
    agent = make_agent(server, timeout_secs=3)
    await agent.add_tool(PythonTool("weather", "the weather of a city", "", "{}",
                                    lambda args: calls.append(args) or '"sunny"'))
    assert await drain(await agent.stream("weather?")) == [
        '{"args":{"city":"Oslo"},"id":"call_1","name":"weather","type":"tool_call"}',
        "Sunny ", "in Oslo.", ("end", "Stream complete")]
    assert calls == [{"city": "Oslo"}]
    assert len(server.requests) == 2


# A body held open after the marker is not left so, nor is its connection taken for the next call: the client
# closes it, and every later run gets its answer. The server would hold each body open until the test ends (its
# one-minute cap): only the client's own cut after the marker ends them, with or without a finish reason before
# it. The bound on the wait only trips when no cut comes.
@pytest.mark.parametrize("finish", [True, False], ids=["after a finish reason", "without a finish reason"])
async def test_a_body_held_open_after_the_end_marker_is_closed(server, finish):
    forever = threading.Event()
    ending = [chunk(finish_reason="stop")] if finish else []
    server.script([{"sse": [chunk(str(run))] + ending, "hold_open": forever} for run in range(3)])
    agent = make_agent(server, timeout_secs=3)
    try:
        for run in range(3):
            assert await drain(await agent.stream("q")) == [str(run), ("end", "Stream complete")]
        await async_wait_until(lambda: all(request["aborted"] for request in server.requests),
                               "the client to close every body held open", timeout=45)
    finally:
        forever.set()


class SetOnWait:
    """A reply's "hold" that lets it go at once, setting an event: the server then knows the request came."""

    def __init__(self, event):
        self.event = event

    def wait(self):
        self.event.set()


# After a finish and the marker the next call of the run goes out at once, while the server still holds the
# first body open; the body's end that follows is read, so its transfer is not cut.
async def test_the_next_call_does_not_wait_for_the_end_of_the_body(server):
    second_call = threading.Event()
    tool_step, answer_step = WEATHER_STEPS
    server.script([{"sse": tool_step, "hold_open": second_call},
                   {"sse": answer_step, "hold": SetOnWait(second_call)}])
    agent = make_agent(server)
    await agent.add_tool(PythonTool("weather", "the weather of a city", "", "{}", lambda args: '"sunny"'))
    items = await drain(await agent.stream("weather?"))
    assert items[1:] == ["Sunny ", "in Oslo.", ("end", "Stream complete")]
    assert [request["aborted"] for request in server.requests] == [False, False]
