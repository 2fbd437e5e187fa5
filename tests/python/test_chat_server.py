"""The scripted chat server fixture plays its replies as scripted and records what it was sent."""

import http.client
import json
import socket

import pytest

from fixtures.chat_server import ChatServer, chunk, completion


def post(server, body, path="/v1/chat/completions"):
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
    conn.request("POST", path, body=body, headers={"Authorization": "Bearer k", "Content-Type": "application/json"})
    return conn, conn.getresponse()


def test_whole_reply_status_and_records():
    with ChatServer([{"json": completion("hi")}, {"status": 429, "body": "slow down"}]) as server:
        _, first = post(server, b'{"model":"m"}')
        assert first.status == 200 and json.loads(first.read())["choices"][0]["message"]["content"] == "hi"
        _, second = post(server, b"{}")
        assert (second.status, second.read()) == (429, b"slow down")
        _, third = post(server, b"{}")
        assert third.status == 500  # the queue is empty
        recorded = server.requests[0]
        assert recorded["path"] == "/v1/chat/completions" and recorded["body"] == '{"model":"m"}'
        assert ["Authorization", "Bearer k"] in recorded["headers"]


def test_sse_pieces_and_drop():
    events = [chunk("é"), chunk(finish_reason="stop")]
    with ChatServer([{"sse": events, "piece_sizes": [3]}, {"sse": events, "drop_after": 1}]) as server:
        _, whole = post(server, b"{}")
        text = whole.read().decode()
        assert text.endswith("data: [DONE]\n\n") and text.count("data: ") == 3 and "é" in text
        _, cut = post(server, b"{}")
        with pytest.raises((http.client.IncompleteRead, ConnectionError, socket.error)):
            cut.read()
