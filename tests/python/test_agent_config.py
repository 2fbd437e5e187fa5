"""AgentConfig settings: defaults, conversions and their errors; Agent construction and its settings report."""

import math

import pytest

import tryx_native
from tryx_native import Agent, AgentConfig

RESILIENCE = ["circuit_breaker_max_failures", "circuit_breaker_cooldown_secs", "rate_limit_capacity",
              "rate_limit_window_secs", "rate_limit_max_retries", "rate_limit_retry_backoff_secs",
              "rate_limit_auto_wait"]


def test_defaults_and_signature():
    config = AgentConfig()
    assert (config.name, config.model, config.base_url, config.api_key, config.system_prompt) == (
        "agent", "gpt-4", "https://api.openai.com/v1", "", "You are a helpful assistant.")
    assert config.temperature == 0.699999988079071
    assert (config.max_tokens, config.timeout_secs, config.max_steps) == (None, 60, 10)
    assert all(getattr(config, name) is None for name in RESILIENCE)
    assert AgentConfig.__text_signature__ == (
        "(name=None, model=None, base_url=None, api_key=None, system_prompt=None, temperature=None, "
        "max_tokens=None, timeout_secs=None)")
    assert AgentConfig.__doc__ is None


def test_constructor_values_and_rounding():
    config = AgentConfig("n", None, "http://x/v1", "k", "p", 1, 5, 9)
    assert (config.name, config.model, config.base_url, config.api_key, config.system_prompt) == (
        "n", "gpt-4", "http://x/v1", "k", "p")
    assert (config.temperature, config.max_tokens, config.timeout_secs) == (1.0, 5, 9)
    assert AgentConfig(temperature=0.1).temperature == 0.10000000149011612


@pytest.mark.parametrize("name, value, error, text", [
    ("name", None, TypeError, "'None' is not an instance of 'str'"),
    ("model", 3, TypeError, "'int' object is not an instance of 'str'"),
    ("temperature", "hot", TypeError, "must be real number"),
    ("max_tokens", -1, OverflowError, "out of range integral type conversion attempted"),
    ("rate_limit_capacity", 2**32, OverflowError, "out of range integral type conversion attempted"),
    ("timeout_secs", -1, OverflowError, ""),
    ("max_steps", 2**64, OverflowError, ""),
    ("timeout_secs", None, TypeError, ""),
    ("rate_limit_auto_wait", 1, TypeError, "bool"),
    ("circuit_breaker_cooldown_secs", 1.5, TypeError, ""),
])
def test_setter_errors_keep_the_old_value(name, value, error, text):
    config = AgentConfig()
    before = getattr(config, name)
    with pytest.raises(error, match=None) as raised:
        setattr(config, name, value)
    assert text in str(raised.value)
    if error is TypeError:
        assert name in str(raised.value)
    assert getattr(config, name) == before


def test_setters_accept_their_ranges_and_clear_optionals():
    config = AgentConfig()
    config.max_tokens = 4294967295
    config.timeout_secs = 2**64 - 1
    config.rate_limit_auto_wait = False
    config.rate_limit_capacity = 5
    assert (config.max_tokens, config.timeout_secs, config.rate_limit_auto_wait, config.rate_limit_capacity) == (
        4294967295, 2**64 - 1, False, 5)
    config.max_tokens = None
    config.rate_limit_capacity = None
    assert (config.max_tokens, config.rate_limit_capacity) == (None, None)
    with pytest.raises(TypeError, match="temperature"):
        AgentConfig(temperature="x")
    with pytest.raises(AttributeError, match="property has no deleter"):
        del config.name


def test_agent_reports_its_own_settings_with_the_key_masked():
    config = AgentConfig(name="a1", api_key="sk-very-secret-7f3a", max_tokens=100)
    agent = Agent.from_config(config)
    config.model = "changed"
    report = agent.config()
    assert list(report) == ["api_key", "base_url", "max_tokens", "model", "name", "system_prompt", "temperature",
                            "timeout_secs"]
    assert report["api_key"] == "****7f3a" and "secret" not in repr(report)
    assert (report["model"], report["name"], report["max_tokens"], report["timeout_secs"]) == ("gpt-4", "a1", 100, 60)
    assert report["temperature"] == 0.699999988079071
    assert config.api_key == "sk-very-secret-7f3a"  # readable where the user set it
    assert Agent.from_config(AgentConfig(api_key="short")).config()["api_key"] == "****"
    assert Agent.from_config(AgentConfig()).config()["api_key"] == ""


def test_nan_temperature_is_refused_only_by_the_report():
    config = AgentConfig()
    config.temperature = math.nan
    agent = Agent.from_config(config)
    with pytest.raises(RuntimeError, match="^Unable to convert temperature to JSON$"):
        agent.config()


async def test_construction_argument_errors():
    with pytest.raises(TypeError, match="config"):
        Agent.from_config(None)
    with pytest.raises(TypeError, match="_bus"):
        Agent.create(AgentConfig(), None)
    with pytest.raises(TypeError):
        Agent()
    assert "Agent" in tryx_native.__all__ and "StreamIterator" not in tryx_native.__all__


async def test_create_takes_a_bus_and_keeps_nothing_of_it():
    bus = await tryx_native.Bus.create(tryx_native.BusConfig(listen=["tcp/127.0.0.1:0"]))
    agent = await Agent.create(AgentConfig(name="on-bus"), bus)
    assert isinstance(agent, Agent)
    assert agent.config()["name"] == "on-bus"
    del bus
    assert agent.config()["name"] == "on-bus"


async def test_agents_from_one_config_share_nothing():
    config = AgentConfig()
    first, second = Agent.from_config(config), Agent.from_config(config)
    await first.add_bash_tool("shell", None)
    assert first.list_tools() == ["shell"] and second.list_tools() == []
