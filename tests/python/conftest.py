"""Fixtures every Python test may use: a scripted chat server, a bus session of the test's own, a fresh key."""

import asyncio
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


@pytest.fixture(scope="session")
def router():
    """The endpoint of a router in this process, for sessions in client mode: they reach one another through it
    alone. Made on a loop of its own; the router lives for the whole run."""
    endpoint = free_endpoint()

    async def open_router():
        return await t.Bus.create(t.BusConfig(mode="router", listen=[endpoint]))

    routing = asyncio.run(open_router())
    yield endpoint
    del routing


@pytest.fixture(params=["peer", "client"])
async def bus(request, router):
    """A session of the test's own: a peer that finds no other (listening on loopback, connecting to nothing),
    or a client of the router, which listens on nothing."""
    if request.param == "client":
        return await t.Bus.create(t.BusConfig(mode="client", connect=[router]))
    return await t.Bus.create(t.BusConfig(listen=[free_endpoint()]))


@pytest.fixture
def key():
    """A key expression no other test uses."""
    return f"tryx/test/{uuid.uuid4().hex}"
