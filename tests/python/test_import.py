"""Importing the two modules registers their names in the fixed order, once per process, and nothing else."""

import importlib
import subprocess
import sys
import textwrap

import py_logging
import tryx_native

# Registration order of tryx_native: the 33 classes, then the two functions.
NAMES = [
    "ConfigLoader", "BusConfig", "Bus", "Publisher", "Subscriber", "Query", "Queryable",
    "QueryStreamIterator", "StreamSender", "Caller", "Callable", "AgentConfig", "Agent",
    "AgentRpcClient", "AgentCallableServer", "PythonTool", "McpClient", "LlmMessage", "HookEvent",
    "HookDecision", "HookContext", "HookRegistry", "AgentPlugin", "PluginRegistry",
    "LlmRequestWrapper", "LlmResponseWrapper", "ToolCallWrapper", "ToolResultWrapper", "LlmUsage",
    "PromptTokensDetails", "TokenUsage", "TokenBudgetReport", "BudgetStatus", "init_tracing",
    "log_test_message",
]
LOGGING_NAMES = ["init_tracing", "log_test_message"]


def test_all_lists_every_name_in_its_fixed_order():
    names = tryx_native.__all__
    assert isinstance(names, list)
    assert names == NAMES
    for name in names:
        assert getattr(tryx_native, name) is not None


def test_py_logging_lists_its_two_functions():
    names = getattr(py_logging, "__all__", [])
    assert names == LOGGING_NAMES
    for name in names:
        assert getattr(py_logging, name).__module__ == "py_logging"


def test_module_documentation_is_empty_text():
    assert tryx_native.__doc__ == ""
    assert py_logging.__doc__ == ""


# Classes whose documentation is more than their text signature; every other class's __doc__ is None.
CLASS_DOCS = {
    "QueryStreamIterator": "Async iterator that yields query results one at a time.",
    "StreamSender": "Python-exposed sender for streaming query replies.\n"
                    "Python handlers call `sender.send(chunk)` to push replies.",
    "PythonTool": "A Python tool that wraps a Python callback function (supports both sync and async callbacks)",
    "LlmMessage": "Python wrapper for LlmMessage",
}


def test_registered_classes_carry_their_documentation():
    for name in tryx_native.__all__:
        cls = getattr(tryx_native, name)
        if not isinstance(cls, type):
            continue
        if name == "McpClient":
            assert cls.__doc__.startswith("A Python-accessible MCP client.\n\nUsage:\n```"), cls.__doc__
            assert cls.__doc__.rstrip().endswith("```") and cls.__text_signature__ is None
            continue
        assert cls.__doc__ == CLASS_DOCS.get(name), name


def test_stream_iterator_is_not_registered():
    assert not hasattr(tryx_native, "StreamIterator")
    assert "StreamIterator" not in tryx_native.__all__


def test_module_functions_carry_text_signatures():
    expected = {"init_tracing": "()", "log_test_message": "(message)"}
    for module in (tryx_native, py_logging):
        for name, signature in expected.items():
            function = getattr(module, name, None)
            if function is None:
                continue
            assert function.__text_signature__ == signature
            assert function.__doc__ is None
            assert function.__module__ == module.__name__


def test_second_import_gets_the_same_classes_and_a_new_all():
    first = sys.modules.pop("tryx_native")
    try:
        second = importlib.import_module("tryx_native")
        assert second is not first
        assert second.__all__ == first.__all__
        assert second.__all__ is not first.__all__
        for name in first.__all__:
            if isinstance(getattr(first, name), type):
                assert getattr(second, name) is getattr(first, name)
    finally:
        sys.modules["tryx_native"] = first


def run_python(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=60)


def test_import_starts_no_thread():
    result = run_python(
        """
        import os
        before = len(os.listdir("/proc/self/task"))
        import tryx_native, py_logging
        after = len(os.listdir("/proc/self/task"))
        print(before, after)
        """
    )
    assert result.returncode == 0, result.stderr
    before, after = result.stdout.split()
    assert before == after


def test_subinterpreter_import_is_refused():
    # A legacy subinterpreter shares the lock and would load the module; the module itself refuses.
    # An isolated one is refused by the interpreter already.
    result = run_python(
        """
        try:
            import _interpreters as interpreters
        except ImportError:
            print("no subinterpreters")
            raise SystemExit(0)
        import tryx_native
        for config in ("legacy", "isolated"):
            interp = interpreters.create(config)
            failure = interpreters.run_string(interp, "import tryx_native")
            print(failure.type.__name__ if failure else "imported", "|", failure.msg if failure else "")
            interpreters.destroy(interp)
        """
    )
    assert result.returncode == 0, result.stderr
    if "no subinterpreters" in result.stdout:
        return
    legacy, isolated = result.stdout.splitlines()
    assert legacy == (
        "ImportError | tryx_native cannot be imported in a subinterpreter: its classes belong to the main interpreter"
    )
    assert isolated.startswith("ImportError | ")
