"""The type stubs of both modules match the built modules and give type checkers the module's real types."""

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import tryx_native

ROOT = Path(__file__).resolve().parents[2]
MODULE_DIR = Path(tryx_native.__file__).parent


def run_mypy_tool(args, cwd):
    # The checker runs on this interpreter, so it searches the same path as the tests (the build's modules).
    return subprocess.run([sys.executable, "-m", *args], cwd=cwd, capture_output=True, text=True, timeout=600,
                          env={**os.environ, "MYPY_CACHE_DIR": os.devnull})


def test_stubs_lie_beside_the_built_modules_in_both_forms():
    for name in ("tryx_native", "py_logging"):
        source = (ROOT / "src" / "python" / "stubs" / f"{name}.pyi").read_text()
        assert (MODULE_DIR / f"{name}.pyi").read_text() == source
        assert (MODULE_DIR / f"{name}-stubs" / "__init__.pyi").read_text() == source


def test_stubtest_finds_no_difference_between_stubs_and_modules(tmp_path):
    result = run_mypy_tool(["mypy.stubtest", "tryx_native", "py_logging"], tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


def test_a_type_checker_sees_what_the_awaitables_resolve_to_and_refuses_wrong_arguments(tmp_path):
    (tmp_path / "use.py").write_text(textwrap.dedent("""\
        from tryx_native import Agent, AgentConfig, Bus, McpClient, Query

        async def main() -> None:
            bus = await Bus.create()
            agent = Agent.from_config(AgentConfig(name="a", timeout_secs=30))
            reveal_type(await agent.react("task"))
            async for chunk in await agent.stream("task"):
                reveal_type(chunk)
            query = await Query.create(bus, "demo/key")
            async for reply in await query.stream_text("ping"):
                reveal_type(reply)
            reveal_type(await McpClient.connect_http("http://127.0.0.1:1/mcp").list_tools())
            await agent.react(42)
            agent.add_tool("not a tool")
        """))
    result = run_mypy_tool(["mypy", "--strict", "--no-error-summary", "use.py"], tmp_path)
    assert result.stdout.splitlines() == [
        'use.py:6: note: Revealed type is "str"',
        'use.py:8: note: Revealed type is "str"',
        'use.py:11: note: Revealed type is "str"',
        'use.py:12: note: Revealed type is "list[dict[str, None | bool | int | float | str | list[...] | '
        'dict[str, ...]]]"',
        'use.py:13: error: Argument 1 to "react" of "Agent" has incompatible type "int"; expected "str"  '
        '[arg-type]',
        'use.py:14: error: Argument 1 to "add_tool" of "Agent" has incompatible type "str"; expected '
        '"PythonTool"  [arg-type]',
    ], result.stdout + result.stderr


def test_the_examples_pass_a_strict_type_check():
    result = run_mypy_tool(["mypy", "--strict", "examples"], ROOT)
    assert result.returncode == 0, result.stdout + result.stderr
