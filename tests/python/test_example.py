"""The examples, run as a user runs them. The main one, offline: two agent processes meet on the bus and both use
their tools; it ends by itself, and no process it started outlives it, also when it is interrupted. Its two
agent scripts also meet as clients of a router named only in their configuration files. The quick start is the
README's snippet word for word and prints what the README shows."""

import asyncio
import importlib.util
import os
import queue
import signal
import subprocess
import sys
import threading
import uuid
from pathlib import Path

import pytest

import tryx_native as t
from fixtures.chat_server import ChatServer, completion
from fixtures.common import free_endpoint

ROOT = Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "examples"
MAIN = EXAMPLES / "main.py"
# A hang guard only: offline, the example takes a few seconds.
TIME_LIMIT = 180

pytestmark = pytest.mark.skipif(not Path("/proc/self/environ").exists(), reason="finds processes through /proc")


def example_module():
    """examples/main.py as a module, for its scripted replies."""
    sys.path.insert(0, str(EXAMPLES))
    spec = importlib.util.spec_from_file_location("example_main", MAIN)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def example_env(mark):
    """The test's environment without the live-service settings (so the example runs offline), plus a mark
    that every process the example starts inherits."""
    env = {name: value for name, value in os.environ.items()
           if name not in ("OPENAI_BASE_URL", "OPENAI_API_KEY", "TRYX_MODEL")}
    env["TRYX_EXAMPLE_TEST_MARK"] = mark
    return env


def marked_processes(mark):
    """The live processes whose environment carries the mark: pid, command line and environment entries."""
    entry = f"TRYX_EXAMPLE_TEST_MARK={mark}".encode()
    found = []
    for process in Path("/proc").iterdir():
        if not process.name.isdigit():
            continue
        try:
            status = (process / "stat").read_text()
            environ = (process / "environ").read_bytes().split(b"\0")
            command = (process / "cmdline").read_bytes().replace(b"\0", b" ").decode()
        except OSError:
            continue
        # A zombie has ended; only its parent's wait is missing.
        if status[status.rindex(")") + 2] != "Z" and entry in environ:
            found.append((int(process.name), command, environ))
    return found


@pytest.fixture
def mark():
    """A fresh mark; whatever still carries it at the end is killed, so that a failing test leaves nothing."""
    mark = uuid.uuid4().hex
    yield mark
    for pid, _, _ in marked_processes(mark):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def start(args, env, **options):
    """A child whose stdout lines are queued by a reader thread, so that a wait with a time limit loses none.

    It starts with SIGINT's default action even where this process ignores SIGINT (as a background job of a
    shell without job control does, and passes on to its children): a handler set here is reset in the child,
    where an ignored signal would stay ignored, and the test's interrupt would go unseen."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        child = subprocess.Popen([sys.executable, *map(str, args)], env=env, stdout=subprocess.PIPE, text=True,
                                 **options)
    finally:
        signal.signal(signal.SIGINT, previous)
    child.lines = queue.Queue()
    threading.Thread(target=lambda: [child.lines.put(line) for line in child.stdout] + [child.lines.put(None)],
                     daemon=True).start()
    return child


def wait_for_line(child, prefix):
    while True:
        line = child.lines.get(timeout=TIME_LIMIT)
        assert line is not None, f"the process ended before printing {prefix!r}"
        if line.startswith(prefix):
            return line


def readme_block(opening):
    """The rest of the README's fenced block that begins with `opening`, up to its closing fence."""
    text = (ROOT / "README.md").read_text()
    start = text.index(opening) + len(opening)
    return text[start:text.index("```", start)]


def test_the_quick_start_is_the_readme_snippet_and_prints_what_the_readme_shows(mark):
    snippet = readme_block("<!-- quickstart: examples/quickstart.py, word for word -->\n```python\n")
    assert snippet == (EXAMPLES / "quickstart.py").read_text()
    shown = readme_block("```sh\n$ .venv/bin/python examples/quickstart.py\n")
    done = subprocess.run([sys.executable, str(EXAMPLES / "quickstart.py")], env=example_env(mark), cwd=ROOT,
                          capture_output=True, text=True, timeout=TIME_LIMIT)
    assert done.returncode == 0, done.stdout + done.stderr
    # The tool ran with the model's arguments, and the model's answer came back.
    assert done.stdout == shown


def test_the_agents_meet_use_their_tools_and_leave_nothing_behind(mark):
    done = subprocess.run([sys.executable, str(MAIN)], env=example_env(mark), capture_output=True, text=True,
                          timeout=TIME_LIMIT)
    assert done.returncode == 0, done.stdout + done.stderr
    out = done.stdout
    assert out.startswith("Offline:")
    # Each agent used its tools: the coordinator the remote assistant, the assistant its Python tool and a tool
    # of the MCP server; the coordinator's streamed answer reached the terminal.
    assert "[coordinator] -> assistant " in out
    assert '[assistant]   -> get_weather {"city":"Oslo"}' in out
    assert '[assistant]   -> everything/get-sum {"a":21,"b":-7}' in out
    assert "answer: Lisbon is 14 °C warmer than Oslo today" in out
    assert "  assistant: 3 LLM steps, 3 tool calls (get_weather, get_weather, everything/get-sum)\n" in out
    assert "  coordinator: 2 LLM steps, 1 tool call (assistant)\n" in out
    assert "  total: 5 LLM steps, 4 tool calls, " in out
    assert [command for _, command, _ in marked_processes(mark)] == []


def test_an_interrupt_while_the_model_is_slow_stops_both_agents_and_the_mcp_server(mark):
    # A model that answers only after the test is over: nothing ends by itself while the example runs.
    with ChatServer([{"delay": TIME_LIMIT, "json": completion("too late")}], repeat=True) as model:
        env = example_env(mark) | {"OPENAI_BASE_URL": model.base_url, "OPENAI_API_KEY": "test"}
        example = start([MAIN], env, stderr=subprocess.PIPE)
        try:
            # Once the coordinator states its task, it waits on the model, and the assistant on requests.
            wait_for_line(example, "[coordinator] task:")
            running = marked_processes(mark)
            assert len(running) == 4  # the example, both agents and the MCP server
            # The MCP server, which shows its environment to the model, never sees the API key.
            [(_, _, mcp_environ)] = [process for process in running if "server-everything" in process[1]]
            assert not [entry for entry in mcp_environ if entry.startswith(b"OPENAI_API_KEY=")]
            example.send_signal(signal.SIGINT)
            code = example.wait(timeout=TIME_LIMIT)
            errors = example.stderr.read()
            assert code == 130, errors  # its standard error says why, should it end otherwise
            assert "Interrupted" in errors
            assert [command for _, command, _ in marked_processes(mark)] == []
        finally:
            if example.poll() is None:
                example.kill()


async def test_the_agent_scripts_meet_through_a_router_named_in_their_configuration(tmp_path, mark):
    endpoint = free_endpoint()
    router = await t.Bus.create(t.BusConfig(mode="router", listen=[endpoint]))
    conf = tmp_path / ".ryx" / "conf"
    conf.mkdir(parents=True)
    (conf / "bus.toml").write_text(f'[bus]\nmode = "client"\nconnect = ["{endpoint}"]\n')
    key = f"tryx/test/{mark}/assistant"
    example = example_module()
    with ChatServer(example.assistant_script()) as assistant_model, \
            ChatServer(example.coordinator_script()) as coordinator_model:
        def env(model):
            return example_env(mark) | {"HOME": str(tmp_path), "OPENAI_BASE_URL": model.base_url,
                                        "OPENAI_API_KEY": "test"}

        # Neither script is given an endpoint: both take the router from the configuration files.
        assistant = start([EXAMPLES / "assistant.py", "--key", key], env(assistant_model))
        try:
            await asyncio.to_thread(wait_for_line, assistant, "[assistant]   serving on")
            done = await asyncio.to_thread(
                subprocess.run, [sys.executable, str(EXAMPLES / "coordinator.py"), example.TASK, "--key", key],
                env=env(coordinator_model), capture_output=True, text=True, timeout=TIME_LIMIT)
        finally:
            assistant.terminate()
            assistant.wait(timeout=TIME_LIMIT)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "answer: Lisbon is 14 °C warmer than Oslo today" in done.stdout
    # The assistant's model was asked all three times: the work was done across the bus.
    assert len(assistant_model.requests) == 3
    del router
