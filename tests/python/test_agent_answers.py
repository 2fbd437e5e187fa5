"""What an agent reads of the answers that OpenAI-compatible services send, whole and streamed (as the server wrote
the events, and cut into single bytes), against the local chat server, as one table of real answer shapes
changed the way servers change them, each beside what the openai package reads of it: what the answer does not
hang on is passed over whatever the server puts there; a member the answer is made of that cannot be read, an
answer without any choice and a streamed answer outside the delta end the run at once with an error naming the
member."""

import json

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
    """The two replies in the mode's form, each answer body or stream passed through its shape first (a stream
    shape gives the events, or the whole reply when it ends the body its own way)."""
    if mode == "whole":
        server.script([{"json": whole_shape(body)} for body in whole_replies()])
        return
    sizes = {"piece_sizes": [1]} if mode == "byte-by-byte" else {}
    replies = [stream_shape(events) for events in streamed_replies()]
    server.script([{**(reply if isinstance(reply, dict) else {"sse": reply}), **sizes} for reply in replies])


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


def in_answers(**changes):
    """Changes what each choice answers in: its message, or its delta."""
    def shape(body):
        for choice in body["choices"]:
            held = choice.get("message") if "message" in choice else choice.get("delta")
            if held is not None:
                members(**changes)(held)
        return body
    return shape


def in_tool_calls(**changes):
    def shape(body):
        for choice in body["choices"]:
            for call in (choice.get("message") or choice.get("delta") or {}).get("tool_calls") or []:
                members(**changes)(call)
        return body
    return shape


def in_functions(**changes):
    """Changes the function of each tool call that has one."""
    def shape(body):
        for choice in body["choices"]:
            for call in (choice.get("message") or choice.get("delta") or {}).get("tool_calls") or []:
                if "function" in call:
                    members(**changes)(call["function"])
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


def message_beside_empty_delta(choice):
    """The choice's delta sent as `message`, beside an empty delta."""
    choice["message"] = choice["delta"]
    choice["delta"] = {}
    return choice


def answer_as_text(choice):
    """The choice's answer sent as a completion's `text` (what the model wrote: its calls too) in place of its
    delta or message."""
    held = choice.pop("delta", None) or choice.pop("message", None) or {}
    choice["text"] = held.get("content") or (json.dumps(held["tool_calls"]) if held.get("tool_calls") else "")
    return choice


def in_each_choice(change):
    def shape(body):
        body["choices"] = [change(choice) for choice in body["choices"]]
        return body
    return shape


def each(*shapes):
    """Chunk shapes applied, in turn, to every chunk of a stream."""
    def shape(events):
        for change in shapes:
            events = [change(event) for event in events]
        return events
    return shape


def with_keep_alives(events):
    return [event for e in events for event in ({"type": "ping"}, e)]


def recap(events):
    """The message of a streamed answer as a whole, as a server repeats it once it has streamed: the text joined,
    each tool call's fragments joined."""
    text, calls = "", {}
    for event in events:
        delta = event["choices"][0]["delta"]
        text += delta.get("content") or ""
        for fragment in delta.get("tool_calls") or []:
            call = calls.setdefault(fragment["index"], {"id": "", "type": "function",
                                                        "function": {"name": "", "arguments": ""}})
            call["id"] = fragment.get("id") or call["id"]
            function = fragment.get("function") or {}
            call["function"]["name"] += function.get("name") or ""
            call["function"]["arguments"] += function.get("arguments") or ""
    message = {"role": "assistant", "content": text or None}
    if calls:
        message["tool_calls"] = list(calls.values())
    return message


def recap_on_the_finish(events):
    """The whole answer repeated as the finishing choice's message, that choice without delta."""
    whole = recap(events)
    finish = events[-1]["choices"][0]
    finish.pop("delta")
    finish["message"] = whole
    return events


def recap_before_the_finish(events):
    """The whole answer repeated as the message of a chunk of its own, beside an empty delta, before the finish."""
    repeated = chunk(choices=[{"index": 0, "delta": {}, "message": recap(events), "finish_reason": None}])
    return events[:-1] + [repeated, events[-1]]


def without_finish(events):
    return [event for event in events if not event["choices"][0]["finish_reason"]]


def marker_then_more(marker):
    """The end marker as written, then text and a finish the reader must not take (the body ends after them)."""
    return lambda events: {"sse": without_finish(events) + [marker, chunk(" LATE"), chunk(finish_reason="stop")],
                           "done": False}


def no_choices(body):
    body["choices"] = []
    return body


# ---- what is read -----------------------------------------------------------------------------------------------

class Reads:
    """The run answers ANSWER, having called weather({"city": "Oslo"}) once, as the openai package reads these
    shapes (the text, and the call with its arguments text), or, where it reads them otherwise, `openai` says
    what it gives."""

    def __init__(self, openai=None):
        self.openai = openai


READ = Reads()


class Fails:
    """The run ends at the first reply, before any tool runs, with an error naming the member (whole answer,
    stream), where the openai package gives `openai`: a member of another kind handed on, or the answer lost."""

    def __init__(self, whole, stream, openai):
        self.whole, self.stream, self.openai = whole, stream, openai


def whole_error(cause):
    return f"Session error: ReAct run error: LLM error: Parse error: error decoding response body ({cause}): {{"


def stream_error(cause):
    return ("Session error: LLM error: LLM error: Stream error: an event does not decode as a chat-completion chunk "
            f"({cause}): {{")


USAGE_WITHOUT_TOTAL = {"prompt_tokens": 3, "completion_tokens": 2}
LITELLM_FIELDS = {"provider_specific_fields": {"citations": None, "thinking_blocks": None}}

# (what the server sends, shape of a whole answer, shape of a stream, what is read); None where the shape is not
# sent that way.
SHAPES = [
    # What servers leave out or send in a kind of their own, where the answer does not hang on it.
    ("OpenVINO Model Server, Gemini, MiniMax: no id", members(id=DROP), each(members(id=DROP)), READ),
    ("Foundry Local: a null model", members(model=None), each(members(model=None)), READ),
    ("id, object, created and model null", members(id=None, object=None, created=None, model=None),
     each(members(id=None, object=None, created=None, model=None)), READ),
    ("no object and no created", members(object=DROP, created=DROP), each(members(object=DROP, created=DROP)), READ),
    ("created with a fraction", members(created=1700000000.25), each(members(created=1700000000.25)), READ),
    ("created as a text", members(created="1700000000"), each(members(created="1700000000")), READ),
    ("id, object, model and system_fingerprint of other kinds",
     members(id=7, object=["chat.completion"], model={"name": "m"}, system_fingerprint=1),
     each(members(id=7, object=["chat.completion.chunk"], model={"name": "m"}, system_fingerprint=1)), READ),
    ("choices without index", in_choices(index=DROP), each(in_choices(index=DROP)), READ),
    ("a choice's index as a text", in_choices(index="0"), each(in_choices(index="0")), READ),
    ("logprobs as an empty list", in_choices(logprobs=[]), each(in_choices(logprobs=[])), READ),
    ("a message without role, a delta's role null", in_answers(role=DROP), each(in_answers(role=None)), READ),
    ("a role of another kind", in_answers(role=1), each(in_answers(role=1)), READ),
    ("usage without total_tokens", members(usage=USAGE_WITHOUT_TOTAL), each(members(usage=USAGE_WITHOUT_TOTAL)),
     READ),
    ("usage without prompt_tokens", members(usage={"completion_tokens": 7, "total_tokens": 12}),
     each(members(usage={"completion_tokens": 7, "total_tokens": 12})), READ),
    ("usage counters null, with a fraction, as a text, negative",
     members(usage={"prompt_tokens": None, "completion_tokens": 1.5, "total_tokens": "3",
                    "prompt_tokens_details": {"cached_tokens": -1}}),
     each(members(usage={"prompt_tokens": None, "completion_tokens": 1.5, "total_tokens": "3"})), READ),
    ("usage of another kind", members(usage="n/a"), each(members(usage="n/a")), READ),
    ("vLLM: stop_reason as a text", in_choices(stop_reason="\n"), each(in_choices(stop_reason="\n")), READ),
    ("vLLM: stop_reason as a token id", in_choices(stop_reason=128009), each(in_choices(stop_reason=128009)), READ),
    ("stop_reason -1 and 1.5", in_choices(stop_reason=-1), each(in_choices(stop_reason=1.5)), READ),
    ("tool calls without type", in_tool_calls(type=DROP), each(in_tool_calls(type=DROP)), READ),
    ("tool calls whose type is null", in_tool_calls(type=None), each(in_tool_calls(type=None)), READ),
    ("arguments given as a JSON object", arguments_as_object, None,
     Reads(openai="the arguments as a dict, not as their text")),
    ("finish chunks without delta", None, each(in_choices(finishing_only=True, delta=DROP)), READ),
    ("finish chunks with a null delta", None, each(in_choices(finishing_only=True, delta=None)), READ),
    ("Azure: finish_details, a finish chunk without delta",
     in_choices(finish_details={"type": "stop"}),
     each(in_choices(finishing_only=True, delta=DROP, finish_details={"type": "stop"})), READ),
    ("vLLM: token_ids, a finish chunk without delta", in_choices(token_ids=[1, 2]),
     each(in_choices(finishing_only=True, delta=DROP, token_ids=[1, 2])), READ),
    ("LiteLLM proxy: provider_specific_fields in choices, answers and calls, a finish chunk without delta",
     lambda body: in_tool_calls(**LITELLM_FIELDS)(in_answers(**LITELLM_FIELDS)(in_choices(**LITELLM_FIELDS)(body))),
     each(in_tool_calls(**LITELLM_FIELDS), in_answers(**LITELLM_FIELDS),
          in_choices(finishing_only=True, delta=DROP, **LITELLM_FIELDS)), READ),
    ("an empty text beside a finish without delta", in_choices(text=""),
     each(in_choices(finishing_only=True, delta=DROP, text="")), READ),
    ("keep-alive events between the chunks", None, with_keep_alives,
     Reads(openai="between the answer's chunks, chunks whose choices are None")),
    ("data: [DONE] with a trailing space", None, marker_then_more("[DONE] "), READ),
    ("data: [DONE] with a trailing tab", None, marker_then_more("[DONE]\t"), READ),
    # The message of a streamed choice: read in place of a delta that says nothing, until deltas brought the
    # answer; after that a repetition of it, passed over. (The openai package never reads a streamed message.)
    ("deltas, then the whole answer repeated as the finish chunk's message", None, recap_on_the_finish, READ),
    ("deltas, then the whole answer repeated as a message beside an empty delta", None, recap_before_the_finish,
     READ),
    ("a choice that streams its answer as message", None, each(in_each_choice(delta_as_message)),
     Reads(openai="an empty answer and no call")),
    ("a choice that streams its answer as message beside an empty delta", None,
     each(in_each_choice(message_beside_empty_delta)), Reads(openai="an empty answer and no call")),
    # What the answer is made of, of a kind that cannot be read.
    ("content as a number", in_choices(message={"role": "assistant", "content": 5}),
     each(in_choices(delta={"content": 5})),
     Fails(whole_error("choices[0].message.content: invalid type: integer `5`, expected a string"),
           stream_error("choices[0].delta.content: invalid type: integer `5`, expected a string"),
           openai="the content 5")),
    ("a tool's name as a number", in_functions(name=5), each(in_functions(name=5)),
     Fails(whole_error("choices[0].message.tool_calls[0].function.name: invalid type: integer `5`, expected a string"),
           stream_error("choices[0].delta.tool_calls[0].function.name: invalid type: integer `5`, expected a string"),
           openai="a call of the tool 5")),
    ("arguments as a list, streamed as an object", in_functions(arguments=[1]),
     each(in_functions(arguments={"city": "Oslo"})),
     Fails(whole_error("choices[0].message.tool_calls[0].function.arguments: invalid type: sequence, "
                       "expected a string"),
           stream_error("choices[0].delta.tool_calls[0].function.arguments: invalid type: map, expected a string"),
           openai="the arguments [1], and the object, not as texts")),
    ("a streamed message to be read whose content is a number", None,
     each(in_choices(delta={}, message={"role": "assistant", "content": 5})),
     Fails(None, stream_error("choices[0].message.content: invalid type: integer `5`, expected a string"),
           openai="an empty answer (it never reads a streamed message)")),
    ("the answer as a completion's text, without delta and message", in_each_choice(answer_as_text),
     each(in_each_choice(answer_as_text)),
     Fails(whole_error("choices[0]: missing field `message`"),
           stream_error("choices[0].delta: missing, while the choice carries `text`"),
           openai="a message or delta of None: no answer")),
    # An answer without any choice ends the run at once (it used to be asked again until max_steps).
    ("no choice", no_choices, lambda events: [no_choices(event) for event in events] +
     [members(usage=USAGE_WITHOUT_TOTAL)({})],
     Fails("Session error: ReAct run error: Malformed response: the service's answer held no choice",
           "Session error: LLM error: LLM error: Stream error: the service's answer held no choice",
           openai="no choice to read")),
]

# Each shape in the modes its servers send it in: a whole-answer shape whole, a stream shape streamed and cut.
CASES = [pytest.param(mode, whole_shape, stream_shape, reads, id=f"{sent}-{mode}")
         for sent, whole_shape, stream_shape, reads in SHAPES for mode in MODES
         if (whole_shape if mode == "whole" else stream_shape) is not None]


@pytest.mark.parametrize("mode, whole_shape, stream_shape, reads", CASES)
async def test_what_servers_send_is_read_as_the_openai_package_reads_it(server, mode, whole_shape, stream_shape,
                                                                         reads):
    script(server, mode, whole_shape, stream_shape)
    calls = []
    agent = await weather_agent(server, calls)
    answer = await outcome(agent, mode)
    if isinstance(reads, Reads):
        assert answer == ANSWER
        assert calls == [{"city": "Oslo"}]
        assert len(server.requests) == 2
        return
    kind, text = answer
    assert kind == "error"
    assert text.startswith(reads.whole if mode == "whole" else reads.stream), text
    assert calls == []
    assert len(server.requests) == 1
