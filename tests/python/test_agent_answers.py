"""What an agent reads of the answers that OpenAI-compatible services send, whole and streamed (as the server wrote
the events, and cut into single bytes), against the local chat server: members that servers leave out or type
loosely are read as the openai package reads them; a member of a kind that cannot be read, an answer without any
choice and a streamed answer outside the delta end the run at once with an error naming the cause."""

import pytest

from fixtures.chat_server import chunk, completion, tool_call, tool_call_delta
from fixtures.common import drain, make_agent
from tryx_native import PythonTool

MODES = ["whole", "streamed", "byte-by-byte"]
ANSWER = "Sunny in Oslo."


def whole_replies():
    """A call of the tool "weather", then the answer."""
    return [completion(None, tool_calls=[tool_call("weather", '{"city": "Oslo"}')], finish_reason="tool_calls"),
            completion(ANSWER)]


def streamed_replies():
    return [[chunk(tool_calls=[tool_call_delta(0, id="call_1", name="weather", arguments='{"city": ')]),
             chunk(tool_calls=[tool_call_delta(0, arguments='"Oslo"}')]),
             chunk(finish_reason="tool_calls")],
            [chunk("Sunny "), chunk("in Oslo."), chunk(finish_reason="stop")]]


def script(server, mode, whole_shape, stream_shape):
    """The two replies in the mode's form, each answer body or chunk passed through its shape first."""
    if mode == "whole":
        server.script([{"json": whole_shape(body)} for body in whole_replies()])
    else:
        sizes = {"piece_sizes": [1]} if mode == "byte-by-byte" else {}
        server.script([{"sse": stream_shape(events), **sizes} for events in streamed_replies()])


async def outcome(agent, mode):
    """The answer, or ("error", text) for a failed run."""
    if mode == "whole":
        try:
            return await agent.react("weather?")
        except RuntimeError as error:
            return ("error", str(error))
    items = await drain(await agent.stream("weather?"))
    assert items[-1] == ("end", "Stream complete")
    errors = [item for item in items[:-1] if isinstance(item, tuple)]
    if errors:
        return errors[0]
    # Tool calls come as JSON texts; the answer is the rest.
    return "".join(item for item in items[:-1] if not item.startswith('{"args"'))


async def weather_agent(server, calls):
    agent = make_agent(server)
    await agent.add_tool(PythonTool("weather", "the weather of a city", "", "{}",
                                    lambda args: calls.append(args) or '"sunny"'))
    return agent


# ---- shapes: each takes an answer body or one chunk and gives it as the server sends it -------------------------

DROP = object()


def members(**changes):
    """Sets the top-level members given; None-valued ones are written as null, DROP ones left out."""
    def shape(body):
        for key, value in changes.items():
            if value is DROP:
                body.pop(key, None)
            else:
                body[key] = value
        return body
    return shape


def in_choices(finishing_only=False, **changes):
    """Changes the choices, or with `finishing_only` those that carry a finish reason."""
    def shape(body):
        for choice in body["choices"]:
            if choice.get("finish_reason") or not finishing_only:
                members(**changes)(choice)
        return body
    return shape


def in_tool_calls(**changes):
    def shape(body):
        for choice in body["choices"]:
            for call in (choice.get("message") or choice.get("delta") or {}).get("tool_calls") or []:
                members(**changes)(call)
        return body
    return shape


def arguments_as_object(body):
    for call in body["choices"][0]["message"].get("tool_calls") or []:
        call["function"]["arguments"] = {"city": "Oslo"}
    return body


def delta_as_message(choice):
    """The choice's delta sent as `message`, as some servers stream their answer."""
    choice["message"] = choice.pop("delta")
    return choice


def answer_as_text(choice):
    """The choice's answer sent as a completion's `text` in place of its delta or message."""
    held = choice.pop("delta", None) or choice.pop("message", None) or {}
    choice["text"] = held.get("content") or ""
    return choice


def in_each_choice(change):
    def shape(body):
        body["choices"] = [change(choice) for choice in body["choices"]]
        return body
    return shape


def each(shape):
    """A chunk shape applied to every chunk of a stream."""
    return lambda events: [shape(event) for event in events]


def with_keep_alives(events):
    return [event for e in events for event in ({"type": "ping"}, e)]


USAGE_WITHOUT_TOTAL = {"prompt_tokens": 3, "completion_tokens": 2}

# (what the server sends, shape of a whole answer, shape of a stream); None where the shape is not sent that way.
LOOSE = [
    ("OpenVINO Model Server, Gemini, MiniMax: no id", members(id=DROP), each(members(id=DROP))),
    ("Foundry Local: a null model", members(model=None), each(members(model=None))),
    ("id, object, created and model null", members(id=None, object=None, created=None, model=None),
     each(members(id=None, object=None, created=None, model=None))),
    ("no object and no created", members(object=DROP, created=DROP), each(members(object=DROP, created=DROP))),
    ("created with a fraction", members(created=1700000000.25), each(members(created=1700000000.25))),
    ("choices without index", in_choices(index=DROP), each(in_choices(index=DROP))),
    ("usage without total_tokens", members(usage=USAGE_WITHOUT_TOTAL), each(members(usage=USAGE_WITHOUT_TOTAL))),
    ("vLLM: stop_reason as a text", in_choices(stop_reason="\n"), each(in_choices(stop_reason="\n"))),
    ("vLLM: stop_reason as a token id", in_choices(stop_reason=128009), each(in_choices(stop_reason=128009))),
    ("tool calls without type", in_tool_calls(type=DROP), each(in_tool_calls(type=DROP))),
    ("arguments given as a JSON object", arguments_as_object, None),
    ("finish chunks without delta", None, each(in_choices(finishing_only=True, delta=DROP))),
    ("finish chunks with a null delta", None, each(in_choices(finishing_only=True, delta=None))),
    ("keep-alive events between the chunks", None, with_keep_alives),
    ("a choice that streams its answer as message", None, each(in_each_choice(delta_as_message))),
]


# Each shape in the modes its servers send it in: a whole-answer shape whole, a stream shape streamed and cut.
LOOSE_CASES = [pytest.param(mode, whole_shape, stream_shape, id=f"{sent}-{mode}")
               for sent, whole_shape, stream_shape in LOOSE for mode in MODES
               if (whole_shape if mode == "whole" else stream_shape) is not None]


@pytest.mark.parametrize("mode, whole_shape, stream_shape", LOOSE_CASES)
async def test_what_servers_leave_out_is_read(server, mode, whole_shape, stream_shape):
    script(server, mode, whole_shape, stream_shape)
    calls = []
    agent = await weather_agent(server, calls)
    assert await outcome(agent, mode) == ANSWER
    assert calls == [{"city": "Oslo"}]
    assert len(server.requests) == 2


NOT_A_CHUNK = ("Session error: LLM error: LLM error: Stream error: an event does not decode as a chat-completion chunk "
               "(choices[0].delta.content: invalid type: integer `5`, expected a string): {")


def no_choices(body):
    body["choices"] = []
    return body


# A member that is there with a kind that cannot be read ends the run with an error that names it and quotes the
# start of the answer; an answer without any choice ends it at once (it used to be asked again until max_steps).
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("whole_shape, stream_shape, whole_error, stream_error", [
    (in_choices(message={"role": "assistant", "content": 5}), each(in_choices(delta={"content": 5})),
     "Session error: ReAct run error: LLM error: Parse error: error decoding response body "
     "(choices[0].message.content: invalid type: integer `5`, expected a string): {", NOT_A_CHUNK),
    (no_choices, lambda events: [no_choices(event) for event in events] + [members(usage=USAGE_WITHOUT_TOTAL)({})],
     "Session error: ReAct run error: Malformed response: the service's answer held no choice",
     "Session error: LLM error: LLM error: Stream error: the service's answer held no choice"),
    # Passing over an answer outside the delta would end the run with an empty answer, as if it had succeeded.
    (in_each_choice(answer_as_text), each(in_each_choice(answer_as_text)),
     "Session error: ReAct run error: LLM error: Parse error: error decoding response body "
     "(choices[0]: missing field `message`): {",
     "Session error: LLM error: LLM error: Stream error: an event does not decode as a chat-completion chunk "
     "(choices[0].delta: missing, while the choice carries `text`): {"),
], ids=["unreadable-member", "no-choice", "answer-as-text"])
async def test_answers_that_cannot_go_on_end_the_run_naming_why(server, mode, whole_shape, stream_shape, whole_error,
                                                               stream_error):
    script(server, mode, whole_shape, stream_shape)
    calls = []
    agent = await weather_agent(server, calls)
    kind, text = await outcome(agent, mode)
    assert kind == "error"
    assert text.startswith(whole_error if mode == "whole" else stream_error), text
    assert calls == []
    assert len(server.requests) == 1
