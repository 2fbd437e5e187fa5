"""McpClient over streamable HTTP: the reference server (event-stream replies, a session id), our SDK fixture
(sessions that expire), a scripted HTTP server for the exact wire cases (joined data lines, replies picked
by id among the server's own messages, status and size failures) and a small streaming server for the
session's own stream, long streams and redirects."""

import gc
import json
import re
import urllib.request

import pytest

from fixtures.chat_server import ChatServer, completion
from fixtures.common import URLS_BY_SCHEME, scheme_refusal, url_on, wait_until
from fixtures.mcp_servers import (HttpServer, StreamingMcpServer, everything_http, fixture_http, free_port,
                                  wire_name)
from tryx_native import Agent, AgentConfig, McpClient


def text_of(result):
    return result["content"][0]["text"]


def sse(*messages):
    return "".join(f"event: message\ndata: {json.dumps(m)}\n\n" for m in messages)


def reply(id, result):
    return {"jsonrpc": "2.0", "id": id, "result": result}


async def test_reference_server_over_http():
    with HttpServer(everything_http()) as server:
        client = McpClient.connect_http(server.url + "//")
        assert client.health_status()["state"] == "disconnected"
        capabilities = await client.initialize()
        assert capabilities["tools"] is not None
        names = {tool["name"] for tool in await client.list_tools()}
        # Only present once the server has taken "notifications/initialized".
        assert "simulate-research-query" in names and len(names) == 13
        assert text_of(await client.call_tool("echo", '{"message": "over http"}')) == "Echo: over http"
        assert await client.list_resources()
        assert {p["name"] for p in await client.list_prompts()} >= {"simple-prompt", "args-prompt"}

        # A restart opens a new session: the handshake goes out without the old id.
        await client.restart()
        assert client.health_status()["state"] == "connected"
        assert text_of(await client.call_tool("echo", '{"message": "again"}')) == "Echo: again"


@pytest.mark.parametrize("status", [404, 400])
async def test_expired_session_is_reported_gone_and_restart_recovers(status):
    with HttpServer(fixture_http("--forgotten-status", str(status))) as server:
        client = McpClient.connect_http(server.url)
        await client.initialize()
        assert text_of(await client.call_tool("echo", '{"message": "a"}')) == "Echo: a"
        urllib.request.urlopen(server.url.replace("/mcp", "/forget"), b"").read()
        gone = rf"^HTTP transport error: HTTP error: session \S+ is gone \(HTTP {status}\); restart the client"
        with pytest.raises(RuntimeError, match=gone + r" to open a new one: \{.*Session not found.*\}$"):
            await client.call_tool("echo", '{"message": "b"}')
        await client.restart()
        assert text_of(await client.call_tool("echo", '{"message": "c"}')) == "Echo: c"


# 400 and 404 answers to a call, each as a server sends it: the server's JSON-RPC error answer to the call is the
# call's failure; any other body to a request that carried a session id means the server forgot the session.
GONE_TEXT = "HTTP transport error: HTTP error: session s1 is gone (HTTP {}); restart the client to open a new one: {}"
ANSWERS_OF_400_AND_404 = [
    # (the server that sends it, HTTP status, the call's error answer or the body of a forgotten session)
    ("servers that send a call's JSON-RPC error with a 4xx status", 400,
     {"code": -32602, "message": "Invalid params: city is required"}),
    ("the same, the answer sent as one event", 400,
     {"code": -32602, "message": "Invalid params: city is required", "event_stream": True}),
    ("WordPress MCP Adapter (Tool not found mapped to 404)", 404, {"code": -32003, "message": "Tool not found: x"}),
    ("TypeScript SDK, unknown session", 404,
     {"jsonrpc": "2.0", "error": {"code": -32001, "message": "Session not found"}, "id": None}),
    ("TypeScript SDK examples and server-everything, no valid session", 400,
     {"jsonrpc": "2.0", "error": {"code": -32000, "message": "Bad Request: No valid session ID provided"}, "id": None}),
    ("Python SDK, unknown session", 404,
     {"jsonrpc": "2.0", "id": "server-error", "error": {"code": -32600, "message": "Session not found"}}),
    ("a server answering in plain text", 400, "Bad Request: No valid session ID provided"),
]


@pytest.mark.parametrize("status,shape", [row[1:] for row in ANSWERS_OF_400_AND_404],
                         ids=[row[0] for row in ANSWERS_OF_400_AND_404])
async def test_400_and_404_are_the_calls_failure_or_a_forgotten_session(status, shape):
    gone = "jsonrpc" in shape or isinstance(shape, str)
    with StreamingMcpServer(get_stream=False) as server, ChatServer() as chat:
        client = McpClient.connect_http(server.url)
        await client.initialize()
        if gone:
            server.forget(status, shape)
            body = shape if isinstance(shape, str) else json.dumps(shape)
            with pytest.raises(RuntimeError) as failure:
                await client.call_tool("echo", '{"message": "a"}')
            assert str(failure.value) == GONE_TEXT.format(status, body)
            await client.restart()
        else:
            # Its code and message reach the caller; the session stays and nothing is sent twice.
            with pytest.raises(RuntimeError) as failure:
                await client.call_tool("refuse", json.dumps({"status": status, **shape}))
            assert str(failure.value) == f"Server error: {shape['code']} {shape['message']}"
            assert len(server.calls_of("refuse")) == 1
        assert text_of(await client.call_tool("echo", '{"message": "b"}')) == "Echo: b"
        assert server.calls_of("echo")[-1][1]["mcp-session-id"] == ("s2" if gone else "s1")

        # An agent's tool: a forgotten session is opened anew and the call sent once more, unseen by the model;
        # the call's own failure reaches the model as it is, sent once.
        agent = Agent.from_config(AgentConfig(model="gpt-4", base_url=chat.base_url, api_key="k"))
        await agent.add_mcp_server_http("web", server.url)
        tool, arguments = ("web/echo", {"message": "hi"}) if gone else ("web/refuse", {"status": status, **shape})
        call = {"id": "c1", "type": "function",
                "function": {"name": wire_name(tool), "arguments": json.dumps(arguments)}}
        chat.script([{"json": completion(None, tool_calls=[call])}, {"json": completion("done")}])
        sessions = len([r for r in server.requests_of("POST") if r[2].get("method") == "initialize"])
        if gone:
            server.forget(status, shape)
        assert await agent.react("go") == "done"
        tool_message = [m for m in json.loads(chat.requests[1]["body"])["messages"] if m["role"] == "tool"][-1]
        initializes = len([r for r in server.requests_of("POST") if r[2].get("method") == "initialize"])
        if gone:
            assert "Echo: hi" in tool_message["content"] and initializes == sessions + 1
        else:
            assert f"Server error: {shape['code']} {shape['message']}" in tool_message["content"]
            assert initializes == sessions and len(server.calls_of("refuse")) == 2


async def test_agent_uses_http_server_tools():
    with HttpServer(fixture_http()) as server, ChatServer() as chat:
        call = {"id": "c1", "type": "function",
                "function": {"name": wire_name("web/echo"), "arguments": '{"message":"hi"}'}}
        chat.script([{"json": completion(None, tool_calls=[call])}, {"json": completion("done")}])
        agent = Agent.from_config(AgentConfig(model="gpt-4", base_url=chat.base_url, api_key="k"))
        # Trailing slashes are dropped from the endpoint.
        assert await agent.add_mcp_server_http("web", server.url + "/") == ()
        assert {t["name"] for t in await agent.list_mcp_resources("web")} >= {"web/echo", "web/fail"}
        # The server forgets its sessions: the tool call opens a new one and goes again, unseen by the model.
        urllib.request.urlopen(server.url.replace("/mcp", "/forget"), b"").read()
        assert await agent.react("go") == "done"
        tool_messages = [m for m in json.loads(chat.requests[1]["body"])["messages"] if m["role"] == "tool"]
        assert "Echo: hi" in tool_messages[-1]["content"]


async def test_event_stream_replies(server):
    client = McpClient.connect_http(server.base_url)
    server.script([
        # A reply with another id is passed over; the last event may end without a blank line.
        {"pieces": [sse(reply(99, {"tools": []})), "data: " + json.dumps(reply(1, {"tools": [{"name": "b"}]}))],
         "headers": {"Mcp-Session-Id": "s-1"}},
        # A stream that ends without our reply.
        {"pieces": [sse(reply(7, {}))]},
        # Data lines of one event are joined; a notification and a server request carrying the awaited id
        # come before the reply.
        {"pieces": ["data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\",\"params\":{}}\n\n",
                    ": a comment\r\ndata: {\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"roots/list\"}\r\n\r\n",
                    "data: {\"jsonrpc\":\"2.0\",\n", "data: \"id\":3,\"result\":{\"tools\":[{\"name\":\"a\"}]}}\n\n"]},
        {"status": 202, "body": ""},  # the client's refusal of roots/list
    ])
    assert [t["name"] for t in await client.list_tools()] == ["b"]
    with pytest.raises(RuntimeError, match=r"^HTTP transport error: HTTP error: No reply to request id=2 in SSE stream$"):
        await client.list_tools()
    assert [t["name"] for t in await client.list_tools()] == ["a"]
    wait_until(lambda: len(server.requests) == 4, "the refusal of the server's request")
    sent = [json.loads(r["body"]) for r in server.requests]
    assert sent[3] == {"error": {"code": -32601, "message": "Method not found"}, "id": 3, "jsonrpc": "2.0"}
    # Every request after the first carries the session id the server gave.
    for request in server.requests[1:]:
        assert ["mcp-session-id", "s-1"] in request["headers"]
    first = server.requests[0]
    assert ["Accept", "application/json, text/event-stream"] in first["headers"]
    assert not any(name.lower() == "mcp-session-id" for name, _ in first["headers"])


async def test_http_failures(server):
    client = McpClient.connect_http(server.base_url)
    server.script([
        {"status": 500, "body": "broken"},
        {"json": {"jsonrpc": "2.0", "id": 2, "result": {"content": "x" * (11 * 1024 * 1024)}}},
        {"status": 202, "body": ""},
        # One event past the bound (an event stream as a whole is not bounded).
        {"pieces": ["data: " + json.dumps(reply(4, {"content": "x" * (11 * 1024 * 1024)})) + "\n\n"]},
        {"json": reply(5, {"tools": [{"name": "still"}]})},
    ])
    with pytest.raises(RuntimeError, match="^HTTP transport error: HTTP error: Request error: http status: 500: broken$"):
        await client.list_tools()
    with pytest.raises(RuntimeError, match="^HTTP transport error: HTTP error: Read body error: body larger than "
                                           "10485760 bytes$"):
        await client.list_tools()
    with pytest.raises(RuntimeError, match="^Protocol error: HTTP response parse error: "):
        await client.list_tools()
    with pytest.raises(RuntimeError, match="^HTTP transport error: HTTP error: Read error: event larger than "
                                           "10485760 bytes$"):
        await client.list_tools()
    assert [t["name"] for t in await client.list_tools()] == ["still"]

    unreachable = McpClient.connect_http(f"http://127.0.0.1:{free_port()}/mcp")
    with pytest.raises(RuntimeError, match="^HTTP transport error: HTTP error: Request error: "):
        await unreachable.initialize()
    with pytest.raises(RuntimeError, match="^HTTP transport error: HTTP error: Request error: "):
        await McpClient.connect_http("file:///etc/passwd").initialize()


@pytest.mark.parametrize("written, sent", URLS_BY_SCHEME)
async def test_a_url_without_a_web_scheme_is_refused_unsent(server, written, sent):
    url = url_on(server, written)
    server.script([{"json": reply(1, {"tools": [{"name": "listed"}]})}])
    client = McpClient.connect_http(url)
    if sent:
        assert [t["name"] for t in await client.list_tools()] == ["listed"]
        assert len(server.requests) == 1
        return
    with pytest.raises(RuntimeError) as refused:
        await client.list_tools()
    assert str(refused.value) == ("HTTP transport error: HTTP error: Request error: " +
                                  scheme_refusal(url.replace("s3cret", "****")))
    assert server.requests == []


async def test_reply_ends_the_exchange_while_the_stream_stays_open(server):
    # The server keeps its stream open after the reply; the exchange must not wait for the end of it.
    client = McpClient.connect_http(server.base_url, timeout_secs=5)
    server.script([{"pieces": [sse(reply(1, {"tools": [{"name": "quick"}]})), ": still open\n\n"],
                      "piece_delay": 8}])
    assert [t["name"] for t in await client.list_tools()] == ["quick"]


async def test_deep_replies_are_read_and_unreadable_ones_fail_at_once(server):
    # The streams stay open past the time limit: a failure must come from the reply itself.
    client = McpClient.connect_http(server.base_url, timeout_secs=15)
    head = '{"jsonrpc":"2.0","id":%d,"result":'
    server.script([
        {"body": head % 1 + '{"content":' + "[" * 500 + "]" * 500 + "}}",
         "headers": {"Content-Type": "application/json"}},
        {"pieces": ["data: " + head % 2 + "[" * 600 + "]" * 600 + "}\n\n", ": still open\n\n"], "piece_delay": 30},
        {"pieces": ["data: " + head % 3 + '"\\ud800"}\n\n', ": still open\n\n"], "piece_delay": 30},
    ])
    result = await client.call_tool("deep", "{}")
    assert json.dumps(result["content"]) == "[" * 500 + "]" * 500
    with pytest.raises(RuntimeError, match=r"^Protocol error: HTTP response parse error: recursion limit exceeded "):
        await client.call_tool("too_deep", "{}")
    with pytest.raises(RuntimeError, match=r"^Protocol error: HTTP response parse error: .*surrogate"):
        await client.call_tool("surrogate", "{}")


async def test_redirects_repeat_the_post_and_keep_the_session_at_home(server):
    client = McpClient.connect_http(server.base_url + "/mcp")
    elsewhere = f"http://localhost:{server.port}/elsewhere"
    server.script([
        {"json": reply(1, {"tools": []}), "headers": {"Mcp-Session-Id": "s-1"}},
        # A server mounted at ".../mcp/", then a move to another host name.
        {"status": 307, "headers": {"Location": "/v1/mcp/"}, "body": ""},
        {"status": 308, "headers": {"Location": elsewhere}, "body": ""},
        {"json": reply(2, {"tools": [{"name": "moved"}]})},
        *[{"status": 307, "headers": {"Location": "/v1/mcp"}, "body": ""}] * 11,
        {"status": 307, "headers": {"Location": "file:///etc/passwd"}, "body": ""},
    ])
    await client.list_tools()
    assert [t["name"] for t in await client.list_tools()] == ["moved"]
    sent = server.requests
    assert [r["path"] for r in sent[1:4]] == ["/v1/mcp", "/v1/mcp/", "/elsewhere"]
    assert all(r["method"] == "POST" and r["body"] == sent[1]["body"] for r in sent[1:4])
    has_session = [any(n.lower() == "mcp-session-id" for n, _ in r["headers"]) for r in sent[1:4]]
    assert has_session == [True, True, False]

    with pytest.raises(RuntimeError, match=r"^HTTP transport error: HTTP error: Request error: too many redirects"):
        await client.list_tools()
    assert len(server.requests) == 4 + 11
    with pytest.raises(RuntimeError, match=r"^HTTP transport error: HTTP error: Request error: redirect to an "
                                           r"unsupported URL: file:///etc/passwd$"):
        await client.list_tools()


async def test_server_requests_on_the_session_stream_are_refused():
    # A server built on the official SDK sends its own requests on the session's GET stream.
    with HttpServer(fixture_http()) as sdk_server, StreamingMcpServer() as server:
        for url in (sdk_server.url, server.url):
            client = McpClient.connect_http(url, timeout_secs=60)
            await client.initialize()
            # The server waits for the answer on an event: a client that never answers fails the call.
            answer = text_of(await client.call_tool("ask_roots", "{}"))
            assert re.fullmatch(r"-32601 (MCP error -32601: )?Method not found", answer), answer
    gets = server.requests_of("GET")
    assert gets[0][1]["mcp-session-id"] == "s1" and "text/event-stream" in gets[0][1]["accept"]


async def test_session_stream_is_opened_again_after_every_close():
    # A server (or a proxy) that closes idle streams, more often than any count of attempts: the stream is
    # opened again each time. Attempts that fail are tried again too, while fewer than five fail in a row.
    script = ["close"] * 7 + [500] * 4 + ["close"] + [503] * 4
    with StreamingMcpServer(session_gets=script) as server:
        client = McpClient.connect_http(server.url, timeout_secs=60)
        await client.initialize()
        assert text_of(await client.call_tool("ask_roots", "{}")) == "-32601 Method not found"
        assert len(server.requests_of("GET")) == len(script) + 1


async def test_event_streams_are_bounded_per_event_not_per_stream():
    # 11 MiB of log notifications before the reply, on a reply's stream and on the session's stream.
    with StreamingMcpServer() as server:
        client = McpClient.connect_http(server.url, timeout_secs=120)
        await client.initialize()
        assert text_of(await client.call_tool("chatty", '{"noise_mib": 11}')) == "quiet now"
        assert text_of(await client.call_tool("ask_roots", '{"noise_mib": 11}')) == "-32601 Method not found"
        # The session's stream was never cut.
        assert len(server.requests_of("GET")) == 1


async def test_session_stream_and_delete_go_where_the_posts_were_redirected():
    with StreamingMcpServer(redirect_from="/old") as server:
        client = McpClient.connect_http(server.url.replace("/mcp", "/old"))
        await client.initialize()
        assert text_of(await client.call_tool("ask_roots", "{}")) == "-32601 Method not found"
        del client
        gc.collect()
        wait_until(server.deleted.is_set, "the DELETE of the released client")
        assert [(method, path) for method, path in server.paths if method != "POST"] == [("GET", "/mcp"),
                                                                                          ("DELETE", "/mcp")]


async def test_server_without_a_session_stream_works_as_before():
    with StreamingMcpServer(get_stream=False) as server:
        client = McpClient.connect_http(server.url)
        await client.initialize()
        assert text_of(await client.call_tool("echo", '{"message": "hi"}')) == "Echo: hi"
        assert len(server.requests_of("GET")) == 1


async def test_reply_stream_closed_before_the_reply_is_resumed():
    with StreamingMcpServer(get_stream=False) as server:
        client = McpClient.connect_http(server.url, timeout_secs=60)
        await client.initialize()
        assert text_of(await client.call_tool("resume", "{}")) == "resumed"
        resumed = [headers for _, headers, _ in server.requests_of("GET") if "last-event-id" in headers]
        assert [(h["last-event-id"], h["mcp-session-id"]) for h in resumed] == [("resume-1", "s1")]

        # The official SDK's server, cut off after a notification: the reply comes on the resumed stream.
        with HttpServer(fixture_http("--resumable")) as sdk_server:
            sdk_client = McpClient.connect_http(sdk_server.url, timeout_secs=60)
            await sdk_client.initialize()
            assert text_of(await sdk_client.call_tool("cut_off", "{}")) == "answered after the cut"

        # Streams that keep ending without news: the request gives up after a bounded number of attempts.
        with pytest.raises(RuntimeError, match=r"^HTTP transport error: HTTP error: No reply to request id=\d+ in "
                                               r"SSE stream \(resumed 5 times without news\)$"):
            await client.call_tool("vanish", "{}")
        assert sum("last-event-id" in h for _, h, _ in server.requests_of("GET")) == 1 + 5

        # Its time limit bounds the resumption too.
        slow = McpClient.connect_http(server.url, timeout_secs=1)
        await slow.initialize()
        server.retry_ms = 60_000
        with pytest.raises(RuntimeError, match=r"^Request timed out: no reply to request id=2 method=tools/call "
                                               r"within 1 s$"):
            await slow.call_tool("resume", "{}")


async def test_session_stream_left_closed_by_an_outage_opens_again_once_a_request_is_answered():
    # The server is down for longer than the stream's attempts: five in a row get no answer and the stream is
    # left closed. The first request answered afterwards opens it again.
    with StreamingMcpServer(session_gets=["close"] + ["drop"] * 5, keep_alive=False) as server:
        client = McpClient.connect_http(server.url, timeout_secs=60)
        await client.initialize()
        wait_until(lambda: len(server.requests_of("GET")) == 6, "the stream's attempts during the outage")
        assert text_of(await client.call_tool("echo", '{"message": "back"}')) == "Echo: back"
        # The server's request goes out on the stream opened again, and the client's answer comes back.
        assert text_of(await client.call_tool("ask_roots", "{}")) == "-32601 Method not found"
        assert len(server.requests_of("GET")) == 7


@pytest.mark.parametrize("tool", ["hang", "hang_stream"])
async def test_time_out_reads_as_a_time_out(tool):
    # Whether the head of the answer came or not, and whichever deadline is met first.
    with StreamingMcpServer() as server:
        client = McpClient.connect_http(server.url, timeout_secs=1)
        await client.initialize()
        with pytest.raises(RuntimeError, match=r"^Request timed out: no reply to request id=2 method=tools/call "
                                               r"within 1 s$"):
            await client.call_tool(tool, "{}")


async def test_restart_and_release_close_the_stream_and_end_the_session():
    with StreamingMcpServer() as server:
        client = McpClient.connect_http(server.url)
        await client.initialize()
        await client.restart()
        # The old session's stream is closed and the session ended; the new one has its own stream.
        wait_until(lambda: server.get_streams_ended == 1, "the first event stream to close")
        deletes = [headers["mcp-session-id"] for _, headers, _ in server.requests_of("DELETE")]
        assert deletes == ["s1"]
        assert server.requests_of("GET")[-1][1]["mcp-session-id"] == "s2"
        server.deleted.clear()
        del client
        gc.collect()
        wait_until(server.deleted.is_set, "the DELETE of the released client")
        wait_until(lambda: server.get_streams_ended == 2, "the second event stream to close")
        assert server.requests_of("DELETE")[-1][1]["mcp-session-id"] == "s2"
