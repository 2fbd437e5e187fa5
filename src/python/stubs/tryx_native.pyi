"""LLM agents and a Zenoh message bus for Python.

Awaitable methods return awaitables for the caller's running asyncio loop; what they resolve to is the type
argument of their `Awaitable`. A method that produces nothing resolves to an empty tuple.
"""

from collections.abc import AsyncIterator, Awaitable, Callable as _CallableType, Mapping, Sequence
from typing import Any, ClassVar, Self, TypeAlias, final

from typing_extensions import disjoint_base

__all__ = [
    "ConfigLoader",
    "BusConfig",
    "Bus",
    "Publisher",
    "Subscriber",
    "Query",
    "Queryable",
    "QueryStreamIterator",
    "StreamSender",
    "Caller",
    "Callable",
    "AgentConfig",
    "Agent",
    "AgentRpcClient",
    "AgentCallableServer",
    "PythonTool",
    "McpClient",
    "LlmMessage",
    "HookEvent",
    "HookDecision",
    "HookContext",
    "HookRegistry",
    "AgentPlugin",
    "PluginRegistry",
    "LlmRequestWrapper",
    "LlmResponseWrapper",
    "ToolCallWrapper",
    "ToolResultWrapper",
    "LlmUsage",
    "PromptTokensDetails",
    "TokenUsage",
    "TokenBudgetReport",
    "BudgetStatus",
    "init_tracing",
    "log_test_message",
]

# A JSON value as the module gives it back: objects are dicts with their keys in sorted order.
_Json: TypeAlias = None | bool | int | float | str | list[_Json] | dict[str, _Json]
# What the module accepts as a JSON value: tuples read as arrays, integers within signed 64 bits, finite floats.
_JsonInput: TypeAlias = None | bool | int | float | str | Sequence[_JsonInput] | Mapping[str, _JsonInput]
# A text handler: called with each request's text, it answers the reply text, or an awaitable of it that the
# module runs to completion in an event loop of its own.
_TextHandler: TypeAlias = _CallableType[[str], str | Awaitable[str]]
# A JSON handler: called with each request as a Python value, it answers a value the module writes as JSON (or
# an awaitable of one).
_JsonHandler: TypeAlias = _CallableType[[Any], object]
# An empty tuple: what an awaitable resolves to when its work produces nothing.
_Done: TypeAlias = tuple[()]

# Configuration

@final
class ConfigLoader:
    """Layered configuration from files, directories, inline values and the standard directories."""

    def __new__(cls, strategy: str | None = None) -> Self: ...
    def discover(self) -> None: ...
    def add_file(self, path: str) -> None: ...
    def add_directory(self, path: str) -> None: ...
    def add_inline(self, value: _JsonInput) -> None: ...
    def reset(self) -> None: ...
    def load_sync(self) -> _Json: ...
    def reload_sync(self) -> _Json: ...

def init_tracing() -> None:
    """Starts logging to ~/.ryx/log and standard output; the level comes from RUST_LOG, RYX_LOG or the files."""

def log_test_message(message: str) -> None:
    """Writes one record at info level through the module's logger."""

# The bus

@final
class BusConfig:
    """How a Bus joins the Zenoh network: its mode and the endpoints it connects to and listens on."""

    def __new__(
        cls,
        mode: str = ...,
        connect: list[str] | None = None,
        listen: list[str] | None = None,
        peer: str | None = None,
    ) -> Self: ...
    mode: str
    connect: list[str] | None
    listen: list[str] | None
    peer: str | None

@final
class Bus:
    """One Zenoh session; every object made from a Bus shares it."""

    @classmethod
    def create(cls, config: BusConfig | None = None) -> Awaitable[Bus]: ...
    def publish_text(self, topic: str, payload: str) -> Awaitable[_Done]: ...
    def publish_json(self, topic: str, data: _JsonInput) -> Awaitable[_Done]: ...

@final
class Publisher:
    """Publishes texts and JSON values on one topic."""

    @classmethod
    def create(cls, bus: Bus, topic: str) -> Awaitable[Publisher]: ...
    def topic(self) -> str: ...
    def publish_text(self, payload: str) -> Awaitable[_Done]: ...
    def publish_json(self, data: _JsonInput) -> Awaitable[_Done]: ...

@final
class Subscriber:
    """Receives what is published on a topic (a key expression, wildcards allowed)."""

    @classmethod
    def create(cls, bus: Bus, topic: str) -> Awaitable[Subscriber]: ...
    def recv(self) -> Awaitable[str | None]: ...
    def recv_with_timeout_ms(self, timeout_ms: int) -> Awaitable[str | None]: ...
    def recv_json_with_timeout_ms(self, timeout_ms: int) -> Awaitable[_Json]: ...
    def run(self, callback: _CallableType[[str], object]) -> Awaitable[_Done]: ...
    def run_json(self, callback: _JsonHandler) -> Awaitable[_Done]: ...

@final
class Query:
    """Sends queries on one topic and reads their replies, whole or streamed."""

    @classmethod
    def create(cls, bus: Bus, topic: str) -> Awaitable[Query]: ...
    def topic(self) -> str: ...
    def query_text(self, payload: str) -> Awaitable[str]: ...
    def query_text_timeout_ms(self, payload: str, timeout_ms: int) -> Awaitable[str]: ...
    def stream_text(self, payload: str) -> Awaitable[QueryStreamIterator]: ...

@final
class QueryStreamIterator:
    """Async iterator that yields query results one at a time."""

    def __aiter__(self) -> Self: ...
    def __anext__(self) -> Awaitable[str]: ...

@final
class Queryable:
    """Answers the queries on one topic with a Python handler."""

    @classmethod
    def create(
        cls, bus: Bus, topic: str, handler: _TextHandler | None = None
    ) -> Awaitable[Queryable]: ...
    def start(self) -> Awaitable[_Done]: ...
    def run(self, handler: _TextHandler) -> Awaitable[_Done]: ...
    def run_json(self, handler: _JsonHandler) -> Awaitable[_Done]: ...
    def run_stream(self, handler: _CallableType[[str, StreamSender], object]) -> Awaitable[_Done]: ...

@final
class StreamSender:
    """Python-exposed sender for streaming query replies."""

    def send(self, chunk: str) -> None: ...
    def close(self) -> None: ...

@final
class Caller:
    """Sends one text to a Callable and reads its reply."""

    @classmethod
    def create(cls, bus: Bus, name: str) -> Awaitable[Caller]: ...
    def call_text(self, payload: str) -> Awaitable[str]: ...

@final
class Callable:
    """Answers the calls on one key expression with a Python handler."""

    @classmethod
    def create(
        cls, bus: Bus, uri: str, handler: _TextHandler | None = None
    ) -> Awaitable[Callable]: ...
    def start(self) -> Awaitable[_Done]: ...
    def is_started(self) -> Awaitable[bool]: ...
    def run(self, handler: _TextHandler) -> Awaitable[_Done]: ...
    def run_json(self, handler: _JsonHandler) -> Awaitable[_Done]: ...

# Agents

@final
class AgentConfig:
    """An agent's settings: the model and its service, the system prompt, limits and pacing."""

    def __new__(
        cls,
        name: str | None = None,
        model: str | None = None,
        base_url: str | None = None,
        api_key: str | None = None,
        system_prompt: str | None = None,
        temperature: float | None = None,
        max_tokens: int | None = None,
        timeout_secs: int | None = None,
    ) -> Self: ...
    name: str
    model: str
    base_url: str
    api_key: str
    system_prompt: str
    temperature: float
    max_tokens: int | None
    timeout_secs: int
    max_steps: int
    circuit_breaker_max_failures: int | None
    circuit_breaker_cooldown_secs: int | None
    rate_limit_capacity: int | None
    rate_limit_window_secs: int | None
    rate_limit_max_retries: int | None
    rate_limit_retry_backoff_secs: int | None
    rate_limit_auto_wait: bool | None

# A hook callback: called with the event and the hook context; answers a HookDecision, its text ("Continue",
# "Abort", "Error(message)") or None, or an awaitable of one.
_HookCallback: TypeAlias = _CallableType[[HookEvent, HookContext], object]

@disjoint_base
class Agent:
    """An LLM agent: its settings, conversation, tools, hooks and plugins."""

    @classmethod
    def from_config(cls, config: AgentConfig) -> Agent: ...
    @classmethod
    def create(cls, config: AgentConfig, _bus: Bus) -> Awaitable[Agent]: ...
    def config(self) -> dict[str, _Json]: ...
    def react(self, task: str) -> Awaitable[str]: ...
    def run_simple(self, task: str) -> Awaitable[str]: ...
    def stream(self, task: str) -> Awaitable[_StreamIterator]: ...
    def add_tool(self, tool: PythonTool) -> Awaitable[str]: ...
    def list_tools(self) -> list[str]: ...
    def add_bash_tool(self, name: str, workspace_root: str | None) -> Awaitable[_Done]: ...
    def session_state(self) -> dict[str, _Json]: ...
    def session_context(self) -> _Json: ...
    def set_session_context(self, context: _JsonInput) -> None: ...
    def clear_session_context(self) -> None: ...
    def save_session(self, path: str) -> None: ...
    def save_message_log(self, path: str) -> None: ...
    def restore_session(self, path: str) -> None: ...
    def restore_message_log(self, path: str) -> None: ...
    def compact_message_log(self) -> None: ...
    def register_skills_from_dir(self, dir_path: str) -> Awaitable[_Done]: ...
    def add_message(self, message: Mapping[str, _JsonInput]) -> None: ...
    def get_messages(self) -> list[dict[str, _Json]]: ...
    def register_hook(self, event: HookEvent | str, callback: _HookCallback) -> None: ...
    def register_plugin(self, plugin: AgentPlugin) -> None: ...
    def add_mcp_server(
        self, namespace: str, command: str, args: list[str], timeout_secs: int | None = None
    ) -> Awaitable[_Done]: ...
    def add_mcp_server_http(self, namespace: str, url: str, timeout_secs: int | None = None) -> Awaitable[_Done]: ...
    def list_mcp_tools(self) -> Awaitable[list[dict[str, str]]]: ...
    def list_mcp_resources(self, namespace: str) -> Awaitable[list[dict[str, str]]]: ...
    def list_mcp_prompts(self) -> list[str]: ...
    def as_callable_server(
        self,
        endpoint: str,
        bus: Bus,
        allow_system_tools: list[str] | None = None,
        max_in_flight: int | None = None,
    ) -> Awaitable[AgentCallableServer]: ...
    def rpc_client(self, endpoint: str, bus: Bus) -> Awaitable[AgentRpcClient]: ...
    def add_remote_agent_tool(self, tool_name: str, endpoint: str, bus: Bus) -> Awaitable[_Done]: ...
    def add_python_tool(self, tool_name: str, server_endpoint: str, bus: Bus) -> Awaitable[_Done]: ...

@final
class _StreamIterator(AsyncIterator[str]):
    """What `Agent.stream` resolves to: the run's answer text as it comes, and JSON texts for thinking and
    tool calls. (Its class is not a module attribute; at run time it is named StreamIterator.)"""

    def __aiter__(self) -> Self: ...
    def __anext__(self) -> Awaitable[str]: ...

@final
class PythonTool:
    """A Python tool that wraps a Python callback function (supports both sync and async callbacks)"""

    def __new__(
        cls,
        name: str,
        description: str,
        parameters: str,
        schema: str,
        callback: _CallableType[[Any], str | Awaitable[str]],
    ) -> Self: ...
    def name(self) -> str: ...
    def description(self) -> str: ...
    def schema_json(self) -> str: ...

@final
class McpClient:
    """A Python-accessible MCP client."""

    @staticmethod
    def spawn(command: str, args: list[str], timeout_secs: int | None = None) -> Awaitable[McpClient]:
        """Spawn a new MCP server process."""
    @staticmethod
    def connect_http(url: str, timeout_secs: int | None = None) -> McpClient:
        """Connect to an MCP server via HTTP (Streamable HTTP transport)."""
    def initialize(self) -> Awaitable[dict[str, _Json]]:
        """Initialize the MCP connection."""
    def list_tools(self) -> Awaitable[list[dict[str, _Json]]]:
        """List available tools from the MCP server."""
    def call_tool(self, name: str, arguments: str) -> Awaitable[_Json]:
        """Call an MCP tool by name with the given arguments."""
    def list_resources(self) -> Awaitable[list[dict[str, _Json]]]:
        """List available resources from the MCP server."""
    def read_resource(self, uri: str) -> Awaitable[dict[str, _Json]]:
        """Read a resource by URI."""
    def list_prompts(self) -> Awaitable[list[dict[str, _Json]]]:
        """List available prompts from the MCP server."""
    def restart(self) -> Awaitable[dict[str, _Json]]:
        """Restart the MCP client connection."""
    def health_status(self) -> dict[str, _Json]:
        """Get detailed health status of the MCP client."""

@final
class AgentRpcClient:
    """Calls an agent served on the bus."""

    def endpoint(self) -> str: ...
    def list(self) -> Awaitable[_Json]: ...
    def call(self, tool_name: str, args_json: str) -> Awaitable[_Json]: ...
    def llm_run(self, task: str) -> Awaitable[_Json]: ...

@final
class AgentCallableServer:
    """An agent served on the bus; it serves until the object is released."""

    def endpoint(self) -> str: ...
    def is_started(self) -> bool: ...

@final
class LlmMessage:
    """Python wrapper for LlmMessage"""

    @staticmethod
    def system(content: str) -> LlmMessage: ...
    @staticmethod
    def user(content: str) -> LlmMessage: ...
    @staticmethod
    def assistant(content: str) -> LlmMessage: ...
    def to_py(self) -> dict[str, _Json]: ...
    @staticmethod
    def from_py(obj: Mapping[str, _JsonInput]) -> LlmMessage: ...

# Hooks and plugins

@final
class HookEvent:
    """One of the points of a run where hooks are called, by name (for example "BeforeToolCall")."""

    def __new__(cls, value: str) -> Self: ...
    @property
    def value(self) -> str: ...
    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...
    def __hash__(self) -> int: ...

@final
class HookDecision:
    """What a hook answers: "Continue", "Abort" or "Error" with a message."""

    def __new__(cls, value: str, msg: str | None) -> Self: ...

@final
class HookContext:
    """What a hook is shown: the agent's id and the event's data as texts."""

    def __new__(cls, agent_id: str) -> Self: ...
    def get(self, key: str) -> str | None: ...
    def set(self, key: str, value: str) -> None: ...
    agent_id: str
    data: dict[str, str]

@disjoint_base
class HookRegistry:
    """A list of hooks per event."""

    def __new__(cls) -> Self: ...
    def register(self, event: HookEvent | str, callback: _HookCallback) -> None: ...

@disjoint_base
class AgentPlugin:
    """A plugin: callables that see, and may replace, LLM requests and responses, tool calls and results."""

    def __new__(
        cls,
        name: str,
        on_llm_request: _CallableType[[LlmRequestWrapper], object] | None = None,
        on_llm_response: _CallableType[[LlmResponseWrapper], object] | None = None,
        on_tool_call: _CallableType[[ToolCallWrapper], object] | None = None,
        on_tool_result: _CallableType[[ToolResultWrapper], object] | None = None,
    ) -> Self: ...
    def get_name(self) -> str: ...

@disjoint_base
class PluginRegistry:
    """Plugins in the order they were registered."""

    def __new__(cls) -> Self: ...
    def register(self, plugin: AgentPlugin) -> None: ...
    def list_plugins(self) -> list[str]: ...

@final
class LlmRequestWrapper:
    """An LLM request as a plugin sees it."""

    model: str
    input: str
    temperature: float | None
    max_tokens: int | None
    top_p: float | None
    top_k: int | None

@final
class LlmResponseWrapper:
    """An LLM response as a plugin sees it."""

    response_type: str
    content: str | None
    tool_name: str | None
    tool_args: str | None
    tool_id: str | None

@final
class ToolCallWrapper:
    """A tool call as a plugin sees it; args is the arguments' JSON text."""

    name: str
    args: str
    id: str | None

@final
class ToolResultWrapper:
    """A tool's result as a plugin sees it."""

    result: str
    error: str | None
    success: bool

# Token usage

@final
class LlmUsage:
    """Token counts of one LLM call."""

    def __new__(cls, prompt_tokens: int, completion_tokens: int, total_tokens: int) -> Self: ...
    prompt_tokens: int
    completion_tokens: int
    total_tokens: int

@final
class PromptTokensDetails:
    """The parts of a prompt's token count."""

    def __new__(cls, audio_tokens: int | None, cached_tokens: int | None) -> Self: ...
    audio_tokens: int | None
    cached_tokens: int | None

@final
class TokenUsage:
    """Token counts of a run."""

    def __new__(cls, prompt_tokens: int, completion_tokens: int, total_tokens: int) -> Self: ...
    prompt_tokens: int
    completion_tokens: int
    total_tokens: int

@final
class TokenBudgetReport:
    """Token counts against a budget."""

    def __new__(
        cls,
        prompt_tokens: int,
        completion_tokens: int,
        total_tokens: int,
        status: str,
        usage_percent: float,
        remaining_tokens: int,
    ) -> Self: ...
    prompt_tokens: int
    completion_tokens: int
    total_tokens: int
    status: str
    usage_percent: float
    remaining_tokens: int

@final
class BudgetStatus:
    """Where a token count stands against its budget."""

    Normal: ClassVar[BudgetStatus]
    Warning: ClassVar[BudgetStatus]
    Exceeded: ClassVar[BudgetStatus]
    Critical: ClassVar[BudgetStatus]
    def __int__(self) -> int: ...
