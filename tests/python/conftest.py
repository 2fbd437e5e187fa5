"""Fixtures every Python test may use: a scripted chat server, a bus session of the test's own, a fresh key."""

import uuid

import pytest

import tryx_native as t
from fixtures.chat_server import ChatServer
from fixtures.common import free_endpoint


def _serve_chat():
    with ChatServer() as running:
        yield running


# The test's own server: it scripts the replies, and the records hold its requests alone.
server = pytest.fixture(_serve_chat, name="server")
# One server for a module's longer-lived fixtures (a served agent, say); each test scripts it first.
module_server = pytest.fixture(_serve_chat, name="module_server", scope="module")


@pytest.fixture
async def bus():
    """A session of the test's own that finds no other peer: listening on loopback, connecting to nothing."""
    return await t.Bus.create(t.BusConfig(listen=[free_endpoint()]))


@pytest.fixture
def key():
    """A key expression no other test uses."""
    return f"tryx/test/{uuid.uuid4().hex}"
