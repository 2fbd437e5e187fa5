"""Python subclasses of Agent, AgentPlugin, HookRegistry and PluginRegistry: their objects are of the subclass, keep
instance attributes and overridden methods, and work in every method of the base class."""

import json

import pytest

from fixtures.chat_server import chunk, completion
from tryx_native import (Agent, AgentConfig, AgentPlugin, Bus, BusConfig, HookEvent, HookRegistry, LlmMessage,
                         PluginRegistry, PythonTool)


class Shouting(Agent):
    """Overrides a method and keeps state of its own."""

    def react(self, task):
        self.tasks = getattr(self, "tasks", []) + [task]
        return super().react(task.upper())


class Tagging(AgentPlugin):
    @staticmethod
    def tag(wrapper):
        wrapper.max_tokens = 11
        return wrapper


def config(server):
    return AgentConfig(name="sub", base_url=server.base_url, api_key="k")


async def test_agent_subclass_objects_work_in_every_method(server):
    call = {"id": "c", "type": "function", "function": {"name": "echo", "arguments": "{}"}}
    server.script([{"json": completion(None, tool_calls=[call], finish_reason="tool_calls")},
                   {"json": completion("done")},
                   {"sse": [chunk("streamed"), chunk(finish_reason="stop")]}])
    agent = Shouting.from_config(config(server))
    assert type(agent) is Shouting and isinstance(agent, Agent)
    fired = []
    agent.register_hook("OnComplete", lambda e, c: fired.append(c.agent_id))
    agent.register_plugin(Tagging("tagging", on_llm_request=Tagging.tag))
    assert await agent.add_tool(PythonTool("echo", "echoes", "", "{}", lambda args: json.dumps(args))) == "echo"
    await agent.add_bash_tool("shell", None)
    assert agent.list_tools() == ["shell"]
    agent.add_message(LlmMessage.user("before").to_py())

    assert await agent.react("go") == "done"
    assert agent.tasks == ["go"]
    sent = json.loads(server.requests[0]["body"])
    assert sent["max_tokens"] == 11 and sent["messages"][-1] == {"role": "user", "content": "GO"}
    assert [item async for item in await agent.stream("more")] == ["streamed"]
    assert fired[:2] == ["sub", "sub"]
    assert agent.get_messages() == [{"role": "user", "content": "before"}]
    assert agent.config()["name"] == "sub"
    # Base-class methods take a subclass object as self.
    assert Agent.get_messages(agent) == agent.get_messages()


async def test_agent_create_makes_an_object_of_the_class_it_is_called_on(server):
    bus = await Bus.create(BusConfig(listen=["tcp/127.0.0.1:0"]))
    made = await Shouting.create(config(server), bus)
    assert type(made) is Shouting
    assert type(await Agent.create(config(server), bus)) is Agent


def test_agent_subclasses_are_still_made_only_by_the_class_methods():
    with pytest.raises(TypeError):
        Shouting()


def test_registry_and_plugin_subclasses():
    class Plugins(PluginRegistry):
        def names(self):
            return ",".join(self.list_plugins())

    class Hooks(HookRegistry):
        pass

    plugin = Tagging("tagging", on_llm_request=Tagging.tag)
    assert type(plugin) is Tagging and plugin.get_name() == "tagging"
    plugins = Plugins()
    plugins.register(plugin)
    plugins.register(AgentPlugin("plain"))
    assert type(plugins) is Plugins and plugins.names() == "tagging,plain"
    hooks = Hooks()
    assert type(hooks) is Hooks and hooks.register(HookEvent("OnError"), print) is None
