"""Garbage collection through agents and registries: an agent whose tools, hooks or plugins refer back to it is
freed once nothing else holds it, and a run in progress keeps what it uses."""

import gc
import json
import weakref

import pytest

from fixtures.chat_server import completion
from tryx_native import Agent, AgentConfig, AgentPlugin, HookEvent, HookRegistry, PluginRegistry, PythonTool


class Tracked(Agent):
    """A subclass, so that the agent object itself can be weakly referenced."""


class Marker:
    pass


def collected(ref):
    gc.collect()
    return ref() is None


async def cycle_through(kind, base_url):
    """An agent that refers to itself through one of its parts; weak references to the agent and to a marker that
    only the cycle holds."""
    agent = Tracked.from_config(AgentConfig(base_url=base_url, api_key="k"))
    marker = Marker()

    def callback(*args):
        return agent, marker

    if kind == "tool":
        await agent.add_tool(PythonTool("t", "refers to its agent", "", "{}", callback))
    elif kind == "hook":
        agent.register_hook("OnError", callback)
    elif kind == "plugin":
        agent.register_plugin(AgentPlugin("p", on_tool_call=callback))
    elif kind == "attribute":
        agent.me = agent
        agent.marker = marker
    return weakref.ref(agent), weakref.ref(marker)


@pytest.mark.parametrize("kind", ["tool", "hook", "plugin", "attribute"])
async def test_an_agent_referred_to_by_its_own_callbacks_is_freed(server, kind):
    agent_ref, marker_ref = await cycle_through(kind, server.base_url)
    assert collected(agent_ref) and marker_ref() is None


def test_a_plugin_whose_callable_refers_to_it_is_freed():
    class Counting(AgentPlugin):
        pass

    class Registry(PluginRegistry):
        pass

    plugin = Counting("self-aware", on_tool_call=lambda wrapper: plugin)
    registry = Registry()
    registry.register(plugin)
    registry.keep = registry  # a subclass has an instance dict
    plugin_ref, registry_ref = weakref.ref(plugin), weakref.ref(registry)
    del plugin, registry
    assert collected(plugin_ref) and collected(registry_ref)


def test_a_hook_registry_whose_hook_refers_to_it_is_freed():
    class Registry(HookRegistry):
        pass

    registry = Registry()
    registry.register(HookEvent("OnError"), lambda event, context: registry)
    registry_ref = weakref.ref(registry)
    del registry
    assert collected(registry_ref)


async def start_run(server, seen):
    """A run of an agent that only its own tool refers to; the run and a weak reference to the agent. A hook that
    does not refer to the agent collects garbage before the tool runs."""
    agent = Tracked.from_config(AgentConfig(base_url=server.base_url, api_key="k"))
    agent_ref = weakref.ref(agent)

    def tool(args):
        seen.append(("tool", agent is agent_ref()))
        return '"used"'

    def collect_first(event, context):
        # The run's copy shares the agent's tools: a collection now must not break up what the run uses.
        gc.collect()
        seen.append(("hook", agent_ref() is not None))

    await agent.add_tool(PythonTool("t", "refers to its agent", "", "{}", tool))
    agent.register_hook("BeforeToolCall", collect_first)
    return agent.react("go"), agent_ref


async def test_a_run_in_progress_keeps_its_agent_and_its_callbacks(server):
    server.script([{"json": completion(None, tool_calls=[{"id": "c", "type": "function",
                                                          "function": {"name": "t", "arguments": "{}"}}],
                                       finish_reason="tool_calls")},
                   {"json": completion("done")}])
    seen = []
    run, agent_ref = await start_run(server, seen)
    assert await run == "done"
    assert seen == [("hook", True), ("tool", True)]
    messages = json.loads(server.requests[1]["body"])["messages"]
    assert [m["content"] for m in messages if m["role"] == "tool"] == ['"used"']
    assert collected(agent_ref)
