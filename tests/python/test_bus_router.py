"""Agents on separate machines, played on loopback: processes in client mode that know only a router's endpoint
and listen on nothing meet through the router (the README's walk-through with the example scripts), peers
with nothing to listen on do not, and a call cut by the router's death fails clearly while the next one, once
the router is back, is answered without restarting anything."""

import asyncio
import os
import signal
import subprocess
import sys
import uuid
from pathlib import Path

import pytest

import tryx_native as t
from fixtures.chat_server import ChatServer, completion
from fixtures.common import free_endpoint, until
from test_bus_processes import read_line, start

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
# Hang guards only: on a loaded machine the processes take a while to start and to meet.
TIME_LIMIT = 120

pytestmark = [pytest.mark.timeout(300),
              pytest.mark.skipif(not Path("/proc/net/tcp").exists(), reason="reads listening sockets from /proc")]


def listeners(pid):
    """The TCP sockets the process listens on, as (address, port): its open sockets that the kernel lists in
    the LISTEN state, the address as the kernel writes it (hex; "0100007F" is 127.0.0.1)."""
    sockets = set()
    for fd in Path(f"/proc/{pid}/fd").iterdir():
        try:
            target = os.readlink(fd)
        except OSError:
            continue
        if target.startswith("socket:["):
            sockets.add(target[len("socket:["):-1])
    found = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        if not Path(table).exists():
            continue
        for line in Path(table).read_text().splitlines()[1:]:
            fields = line.split()
            if fields[3] == "0A" and fields[9] in sockets:
                address, port = fields[1].rsplit(":", 1)
                found.add((address, int(port, 16)))
    return found


async def start_router(endpoint):
    router = start(EXAMPLES / "router.py", "--listen", endpoint)
    line = await read_line(router, timeout=TIME_LIMIT)
    assert line == f"{'[router]':<14}routing on {endpoint}"
    return router


def end(process):
    """SIGTERM, as a service manager stops a process; SIGKILL for one that does not end in time."""
    if process.poll() is None:
        process.terminate()
        try:
            return process.wait(timeout=TIME_LIMIT)
        except subprocess.TimeoutExpired:
            process.kill()
    return process.wait()


async def serve_agent(chat, router_endpoint, *bus_options):
    """fixtures/served_agent.py, knowing only the router's endpoint; its agent answers at PREFIX/agent."""
    prefix = f"tryx/router/{uuid.uuid4().hex}"
    served = start("served_agent.py", prefix, chat.base_url, "--connect", router_endpoint, *bus_options)
    assert await read_line(served, timeout=TIME_LIMIT) == "ready"
    return served, f"{prefix}/agent"


def settings(chat):
    return t.AgentConfig(name="coordinator", model="gpt-4", base_url=chat.base_url, api_key="test-key")


def example_env(**settings):
    """The test's environment without the LLM service settings, plus `settings`."""
    env = {name: value for name, value in os.environ.items()
           if name not in ("OPENAI_BASE_URL", "OPENAI_API_KEY", "TRYX_MODEL")}
    return env | settings


async def serve_assistant(args, env):
    """examples/assistant.py, once it says that it serves. Its stdin is at its end from the start, as under
    nohup or a service manager: it serves on regardless. Its group (the MCP server with it) is its own."""
    assistant = subprocess.Popen([sys.executable, "-u", str(EXAMPLES / "assistant.py"), *args], env=env,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True,
                                 start_new_session=True)
    serving = await asyncio.to_thread(assistant.stdout.readline)
    assert serving.startswith("[assistant]   serving on "), serving
    return assistant


def kill_group(process):
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    process.wait()


async def run_coordinator(args, env):
    return await asyncio.to_thread(
        subprocess.run, [sys.executable, str(EXAMPLES / "coordinator.py"), *args], env=env,
        stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=TIME_LIMIT)


def client_options(endpoint):
    key = f"tryx/example/{uuid.uuid4().hex[:8]}/assistant"
    return ["--key", key, "--mode", "client", "--connect", endpoint]


async def test_the_example_agents_meet_as_clients_of_a_router_and_listen_on_nothing():
    endpoint = free_endpoint()
    options = client_options(endpoint) + ["--offline"]
    router = await start_router(endpoint)
    try:
        assistant = await serve_assistant(options, example_env())
        # Its offline model server is all it listens on, on loopback; the bus listens on nothing.
        assert {address for address, _ in listeners(assistant.pid)} <= {"0100007F"}

        done = await run_coordinator(options, example_env())
        assert done.returncode == 0, done.stdout + done.stderr
        assert "[coordinator] -> assistant " in done.stdout
        assert "answer: Lisbon is 14 °C warmer than Oslo today" in done.stdout
        assert assistant.poll() is None

        assert end(assistant) == 0
        told = assistant.stdout.read()
        assert '[assistant]   -> get_weather {"city":"Oslo"}' in told
        assert "[assistant]   -> everything/get-sum " in told
    finally:
        kill_group(assistant)
        end(router)


async def test_the_coordinator_tells_its_user_when_the_assistant_dies_mid_call():
    endpoint = free_endpoint()
    options = client_options(endpoint)
    router = await start_router(endpoint)
    # The assistant's model answers only after the test: the assistant is killed while it waits.
    with ChatServer([{"delay": TIME_LIMIT, "json": completion("too late")}]) as model:
        assistant = await serve_assistant(options, example_env(OPENAI_BASE_URL=model.base_url,
                                                               OPENAI_API_KEY="test"))
        try:
            coordinator = asyncio.ensure_future(run_coordinator(options + ["--offline"], example_env()))
            while not model.requests:
                await asyncio.sleep(0.05)
            kill_group(assistant)
            done = await coordinator
        finally:
            kill_group(assistant)
            end(router)
    assert done.returncode == 1, done.stdout + done.stderr
    [told] = [line for line in done.stdout.splitlines()
              if line.startswith("[coordinator] the call of the assistant failed: ")]
    assert "Query error: No replies received" in told
    # The model was told too, and answered.
    assert "answer: Lisbon is 14 °C warmer" in done.stdout


async def test_peers_with_no_listener_do_not_meet_through_a_router():
    router_endpoint = free_endpoint()
    router = await start_router(router_endpoint)
    with ChatServer([{"json": completion("through the router")}]) as chat:
        served, key = await serve_agent(chat, router_endpoint, "--no-listen")
        try:
            peer = await t.Bus.create(t.BusConfig(connect=[router_endpoint], listen=[]))
            stranded = await t.Agent.from_config(settings(chat)).rpc_client(key, peer)
            with pytest.raises(RuntimeError, match="No replies received"):
                await until(stranded.list, timeout=10)
            assert listeners(served.pid) == set()
        finally:
            end(served)
            end(router)


async def test_a_call_cut_by_the_routers_death_fails_and_the_next_is_answered_once_it_is_back():
    router_endpoint = free_endpoint()
    router = await start_router(router_endpoint)
    # The first run waits on its model long after the router is gone; the second is answered at once.
    with ChatServer([{"delay": 60, "json": completion("never delivered")},
                     {"json": completion("answered again")}]) as chat:
        served, key = await serve_agent(chat, router_endpoint, "--mode", "client")
        try:
            bus = await t.Bus.create(t.BusConfig(mode="client", connect=[router_endpoint]))
            client = await t.Agent.from_config(settings(chat)).rpc_client(key, bus)
            await until(client.list, timeout=TIME_LIMIT)
            assert listeners(served.pid) == set()

            call = asyncio.ensure_future(client.llm_run("wait for me"))
            while not chat.requests:
                await asyncio.sleep(0.05)
            router.kill()
            router.wait()
            with pytest.raises(RuntimeError) as cut:
                await asyncio.wait_for(call, TIME_LIMIT)
            assert str(cut.value).startswith("Tool execution failed: Query error: ")

            router = await start_router(router_endpoint)
            await until(client.list, timeout=TIME_LIMIT)
            assert await client.llm_run("once more") == {"text": "answered again"}
        finally:
            end(served)
            end(router)
