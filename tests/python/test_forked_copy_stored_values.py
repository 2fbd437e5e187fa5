"""In a forked copy, the values a bus or agent RPC object stored when it was made (its topic, its endpoint) answer
as in the parent, while the same object's calls that talk to the bus stay refused."""

from test_forked_copy import LAYER, run_script

STORED_VALUES_SCRIPT = r"""
import asyncio, os, sys
sys.path.insert(0, sys.argv[1])
import tryx_native as t
from fixtures.common import free_endpoint, make_agent, wait_for_exit

async def make():
    bus = await t.Bus.create(t.BusConfig(listen=[free_endpoint()]))
    agent = make_agent()
    return {"publisher": await t.Publisher.create(bus, "fork/published"),
            "query": await t.Query.create(bus, "fork/asked"),
            "server": await agent.as_callable_server("fork/served", bus),
            "client": await agent.rpc_client("fork/served", bus)}

o = asyncio.run(make())

def show(name, read):
    try:
        print(name, read(), flush=True)
    except RuntimeError as error:
        print(name, "refused:", error, flush=True)

async def talk(name, call):
    try:
        await call()
        print(name, "answered", flush=True)
    except RuntimeError as error:
        print(name, "refused:", error, flush=True)

pid = os.fork()
if pid == 0:
    show("Publisher.topic", o["publisher"].topic)
    show("Query.topic", o["query"].topic)
    show("AgentCallableServer.endpoint", o["server"].endpoint)
    show("AgentRpcClient.endpoint", o["client"].endpoint)

    async def calls():
        await talk("Publisher.publish_text", lambda: o["publisher"].publish_text("copy"))
        await talk("Query.query_text", lambda: o["query"].query_text("copy"))

    asyncio.run(calls())
    os._exit(0)
print("copy exit status", wait_for_exit(pid, 60), flush=True)
"""


def test_stored_values_answer_in_a_copy_and_bus_calls_stay_refused():
    assert run_script(STORED_VALUES_SCRIPT) == [
        "Publisher.topic fork/published",
        "Query.topic fork/asked",
        "AgentCallableServer.endpoint fork/served",
        "AgentRpcClient.endpoint fork/served",
        "Publisher.publish_text refused: Session error: " + LAYER,
        "Query.query_text refused: Session error: " + LAYER,
        "copy exit status 0",
    ]
