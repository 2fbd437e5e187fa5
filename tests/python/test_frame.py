"""The binding frame: argument parsing and conversion texts, receivers, borrows, errors, GC and refcounts."""

import gc
import subprocess
import sys
import textwrap

import pytest

import _frame_probe as probe_module
from _frame_probe import Blocking, Holder, Probe

FAULT = type(pytest.raises(BaseException, Probe().fail_with, "fault").value)


@pytest.fixture
def probe():
    return Probe()


# ---- wrong calls -------------------------------------------------------------------------------------

WRONG_CALLS = [
    (lambda p: Probe.join("a"), "Probe.join() missing 1 required positional argument: 'b'"),
    (lambda p: Probe.join(), "Probe.join() missing 2 required positional arguments: 'a' and 'b'"),
    (lambda p: Probe.join("a", "b", "c", "d"), "Probe.join() takes from 2 to 3 positional arguments but 4 were given"),
    (lambda p: p.echo_text(), "Probe.echo_text() missing 1 required positional argument: 'value'"),
    (lambda p: p.echo_text("a", "b"), "Probe.echo_text() takes 1 positional arguments but 2 were given"),
    (lambda p: p.echo_optional_text("a", "b"), "Probe.echo_optional_text() takes from 0 to 1 positional arguments but 2 were given"),
    (lambda p: Probe.join("a", "b", a="x"), "Probe.join() got multiple values for argument 'a'"),
    (lambda p: Probe.join("a", b="x", d="y"), "Probe.join() got an unexpected keyword argument 'd'"),
    (lambda p: Probe.join(b="x", **{"b ": 1}), "Probe.join() got an unexpected keyword argument 'b '"),
    (lambda p: Probe(1, 2), "Probe.__new__() takes from 0 to 1 positional arguments but 2 were given"),
    (lambda p: Probe(txt="x"), "Probe.__new__() got an unexpected keyword argument 'txt'"),
    (lambda p: Probe(1), "argument 'text': 'int' object is not an instance of 'str'"),
    (lambda p: probe_module.json_text(), "json_text() missing 1 required positional argument: 'value'"),
    (lambda p: probe_module.json_text(1, 2), "json_text() takes 1 positional arguments but 2 were given"),
    (lambda p: p.text_of(1), "Probe.text_of() takes no arguments (1 given)"),
]


@pytest.mark.parametrize("call, message", WRONG_CALLS)
def test_wrong_calls_fail_with_fixed_texts(probe, call, message):
    with pytest.raises(TypeError) as raised:
        call(probe)
    assert str(raised.value) == message


def test_three_missing_names_are_listed_with_and():
    from tryx_native import TokenBudgetReport

    with pytest.raises(TypeError) as raised:
        TokenBudgetReport(1, 2, 3)
    assert str(raised.value) == (
        "TokenBudgetReport.__new__() missing 3 required positional arguments: 'status', 'usage_percent', and "
        "'remaining_tokens'"
    )


def test_every_parameter_may_be_given_by_keyword(probe):
    assert Probe.join(c="3", b="2", a="1") == "123"
    assert probe.echo_text(value="x") == "x"
    assert Probe(text="t").text == "t"
    assert probe_module.json_text(value=[1]) == "[1]"


# ---- argument conversions ----------------------------------------------------------------------------


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


ACCEPTED = [
    ("echo_text", "héllo", "héllo"),
    ("echo_text", type("Sub", (str,), {})("sub"), "sub"),
    ("echo_optional_text", None, None),
    ("echo_u32", 4294967295, 4294967295),
    ("echo_u32", Index(7), 7),
    ("echo_u32", True, 1),
    ("echo_optional_u32", None, None),
    ("echo_u64", 18446744073709551615, 18446744073709551615),
    ("echo_u64", Index(9), 9),
    ("echo_f32", 0.7, 0.699999988079071),
    ("echo_f32", 3, 3.0),
    ("echo_f32", 1e300, float("inf")),
    ("echo_f32", -1e300, float("-inf")),
    ("echo_bool", True, True),
    ("echo_bool", False, False),
    ("echo_texts", ("a", "b"), ["a", "b"]),
    ("echo_texts", [], []),
    ("echo_map", {"k": "v"}, {"k": "v"}),
    ("echo_json", {"b": [1, None]}, {"b": [1, None]}),
]


@pytest.mark.parametrize("name, value, expected", ACCEPTED)
def test_accepted_argument_kinds(probe, name, value, expected):
    result = getattr(probe, name)(value)
    assert result == expected
    assert type(result) is type(expected)


def numpy_like_bool(name, with_bool=True):
    namespace = {"__module__": "numpy", "__init__": lambda self, value: setattr(self, "value", value)}
    if with_bool:
        namespace["__bool__"] = lambda self: self.value
    return type(name, (), namespace)


@pytest.mark.parametrize("name", ["bool_", "bool"])
def test_numpy_boolean_scalars_are_taken_through_their_bool(probe, name):
    scalar = numpy_like_bool(name)
    assert probe.echo_bool(scalar(True)) is True
    assert probe.echo_bool(scalar(False)) is False


def test_numpy_boolean_scalar_without_bool_is_refused(probe):
    with pytest.raises(TypeError) as raised:
        probe.echo_bool(numpy_like_bool("bool_", with_bool=False)(True))
    assert str(raised.value) == "argument 'value': object of type 'bool_' does not define a '__bool__' conversion"


def test_other_objects_with_bool_are_not_booleans(probe):
    with pytest.raises(TypeError, match="^argument 'value': 'Flag' object is not an instance of 'bool'$"):
        probe.echo_bool(type("Flag", (), {"__bool__": lambda self: True})())


def test_optional_parameter_left_out_is_absent(probe):
    assert probe.echo_optional_text() is None
    assert probe.given() is False
    assert probe.given(None) is False
    assert probe.given(probe) is True


def test_any_object_is_passed_through_unchanged(probe):
    marker = object()
    assert probe.echo_any(marker) is marker
    assert probe.echo_any(None) is None


REFUSED = [
    ("echo_text", 5, TypeError, "argument 'value': 'int' object is not an instance of 'str'"),
    ("echo_text", None, TypeError, "argument 'value': 'None' is not an instance of 'str'"),
    ("echo_text", "\ud800", UnicodeEncodeError, None),
    ("echo_u32", -1, OverflowError, "out of range integral type conversion attempted"),
    ("echo_u32", 4294967296, OverflowError, "out of range integral type conversion attempted"),
    ("echo_u32", 2**64, OverflowError, None),
    ("echo_u32", 1.0, TypeError, "argument 'value': 'float' object cannot be interpreted as an integer"),
    ("echo_u64", -1, OverflowError, None),
    ("echo_u64", 2**64, OverflowError, None),
    ("echo_u64", 1.5, TypeError, "argument 'value': 'float' object cannot be interpreted as an integer"),
    ("echo_f32", "1", TypeError, "argument 'value': must be real number, not str"),
    ("echo_bool", 1, TypeError, "argument 'value': 'int' object is not an instance of 'bool'"),
    ("echo_bool", None, TypeError, "argument 'value': 'None' is not an instance of 'bool'"),
    ("echo_texts", "ab", TypeError, "argument 'value': a str cannot be taken as a list of str"),
    ("echo_texts", 5, TypeError, "argument 'value': 'int' object is not an instance of 'Sequence'"),
    ("echo_texts", {"a": "b"}, TypeError, "argument 'value': 'dict' object is not an instance of 'Sequence'"),
    ("echo_texts", ["a", 1], TypeError, "argument 'value': 'int' object is not an instance of 'str'"),
    ("echo_map", [], TypeError, "argument 'value': 'list' object is not an instance of 'dict'"),
    ("echo_map", {"a": 1}, TypeError, "argument 'value': 'int' object is not an instance of 'str'"),
    ("echo_map", {1: "a"}, TypeError, "argument 'value': 'int' object is not an instance of 'str'"),
    ("same", None, TypeError, "argument 'other': 'None' is not an instance of 'Probe'"),
    ("same", Holder(1), TypeError, "argument 'other': 'Holder' object is not an instance of 'Probe'"),
]


@pytest.mark.parametrize("name, value, error, message", REFUSED)
def test_refused_argument_kinds(probe, name, value, error, message):
    with pytest.raises(error) as raised:
        getattr(probe, name)(value)
    assert type(raised.value) is error
    if message is not None:
        assert str(raised.value) == message


def test_first_failing_parameter_ends_the_call():
    with pytest.raises(TypeError) as raised:
        Probe.join(1, 2)
    assert str(raised.value) == "argument 'a': 'int' object is not an instance of 'str'"


def test_wrapped_type_error_keeps_the_underlying_cause(probe):
    class Bad:
        def __index__(self):
            try:
                raise KeyError("inner")
            except KeyError as inner:
                raise TypeError("no index") from inner

    with pytest.raises(TypeError) as raised:
        probe.echo_u64(Bad())
    assert str(raised.value) == "argument 'value': no index"
    assert isinstance(raised.value.__cause__, KeyError)


def test_errors_raised_inside_a_sequence_are_passed_on(probe):
    class Broken:
        def __len__(self):
            return 1

        def __getitem__(self, index):
            raise ZeroDivisionError("broken item")

    with pytest.raises(ZeroDivisionError, match="broken item"):
        probe.echo_texts(Broken())


# ---- receivers -----------------------------------------------------------------------------------------


def test_class_method_builds_an_object_of_the_class_it_was_called_on(probe):
    made = Probe.make("a")
    assert type(made) is Probe and made.text == "a"
    assert probe.make("b").text == "b"


def test_method_descriptor_refuses_foreign_self():
    with pytest.raises(TypeError):
        Probe.echo_text(Holder(1), "x")


def test_subclass_of_a_subclassable_class_gets_its_own_objects():
    class Derived(Holder):
        pass

    derived = Derived([1])
    assert type(derived) is Derived
    assert derived.held() == [1]
    derived.extra = 1  # subclasses get an instance dict
    with pytest.raises(TypeError):
        type("Derived", (Probe,), {})


def test_objects_have_no_dict_and_no_weak_references(probe):
    import weakref

    with pytest.raises(AttributeError):
        probe.undeclared = 1
    with pytest.raises(TypeError):
        weakref.ref(probe)


# ---- module registration ------------------------------------------------------------------------------


def test_registration_appends_to_all_and_sets_the_attribute():
    import types

    module = types.ModuleType("m")
    probe_module.add_name(module, "first", 1)
    probe_module.add_name(module, "second", 2)
    assert module.__all__ == ["first", "second"]
    assert (module.first, module.second) == (1, 2)

    class Names(list):
        pass

    module.__all__ = Names()
    probe_module.add_name(module, "third", 3)
    assert module.__all__ == ["third"]


def test_registration_refuses_an_all_that_is_not_a_list():
    import types

    module = types.ModuleType("m")
    module.__all__ = ("a",)
    with pytest.raises(TypeError) as raised:
        probe_module.add_name(module, "x", 1)
    assert str(raised.value) == "'tuple' object is not an instance of 'list'"
    assert not hasattr(module, "x")


# ---- properties ----------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "name, value, read",
    [
        ("text", "x", "x"),
        ("maybe", None, None),
        ("maybe", "y", "y"),
        ("big", 18446744073709551615, 18446744073709551615),
        ("single", 0.7, 0.699999988079071),
        ("flag", True, True),
        ("texts", ("a",), ["a"]),
        ("data", {"k": "v"}, {"k": "v"}),
    ],
)
def test_properties_read_back_what_was_set(probe, name, value, read):
    setattr(probe, name, value)
    assert getattr(probe, name) == read


def test_property_reads_are_new_objects(probe):
    probe.texts = ["a"]
    probe.texts.append("b")
    probe.data["x"] = "y"
    assert probe.texts == ["a"] and probe.data == {}


@pytest.mark.parametrize(
    "name, value, error, message",
    [
        ("flag", 1, TypeError, "argument 'flag': 'int' object is not an instance of 'bool'"),
        ("text", None, TypeError, "argument 'text': 'None' is not an instance of 'str'"),
        ("big", -1, OverflowError, None),
        ("checked_text", "", ValueError, "empty text"),
    ],
)
def test_property_assignment_errors_keep_the_old_value(probe, name, value, error, message):
    before = getattr(probe, name)
    with pytest.raises(error) as raised:
        setattr(probe, name, value)
    if message is not None:
        assert str(raised.value) == message
    assert getattr(probe, name) == before


def test_property_deletion_and_read_only_assignment(probe):
    with pytest.raises(AttributeError, match="^property has no deleter$"):
        del probe.text
    with pytest.raises(AttributeError):
        probe.frozen_text = "x"


# ---- borrows -------------------------------------------------------------------------------------------


def test_shared_borrow_refuses_a_setter_and_allows_reads(probe):
    with pytest.raises(RuntimeError) as raised:
        probe.call_shared(lambda: setattr(probe, "text", "x"))
    assert str(raised.value) == "Already borrowed"
    assert probe.call_shared(lambda: probe.text) == "default"
    assert probe.call_shared(lambda: probe.same(probe)) is True


def test_exclusive_borrow_refuses_every_other_borrow(probe):
    for attempt in (lambda: probe.text, lambda: probe.text_of(), lambda: Probe().same(probe)):
        with pytest.raises(RuntimeError) as raised:
            probe.call_exclusive(attempt)
        assert str(raised.value) == "Already mutably borrowed"


def test_conflicting_borrow_from_another_thread_is_refused_not_awaited(probe):
    import threading

    inside = threading.Event()
    answered = threading.Event()
    outcome = []

    def reader():
        inside.wait()
        try:
            probe.text
        except RuntimeError as error:
            outcome.append(str(error))
        answered.set()

    thread = threading.Thread(target=reader)
    thread.start()
    # The exclusive borrow is held until the reader has its answer: a reader that waited for the
    # borrow would never answer, and the callback would give up.
    probe.call_exclusive(lambda: (inside.set(), answered.wait(10)))
    thread.join()
    assert outcome == ["Already mutably borrowed"]


def test_borrows_are_released_on_every_way_out(probe):
    with pytest.raises(TypeError):
        probe.call_exclusive(lambda: 1 / "x")
    with pytest.raises(RuntimeError):
        probe.call_shared(lambda: setattr(probe, "text", "x"))
    probe.text = "free again"
    assert probe.call_exclusive(lambda: "ok") == "ok"


# ---- errors --------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "kind, error, message",
    [
        ("value", ValueError, "bad value"),
        ("runtime", RuntimeError, "bad state"),
        ("stop", StopAsyncIteration, "Stream complete"),
        ("fault", FAULT, "broken invariant"),
    ],
)
def test_error_values_become_exceptions_with_exact_texts(probe, kind, error, message):
    with pytest.raises(error) as raised:
        probe.fail_with(kind)
    assert type(raised.value) is error
    assert str(raised.value) == message
    assert raised.value.args == (message,)


def test_core_errors_become_runtime_errors_with_their_display_text(probe):
    with pytest.raises(RuntimeError) as raised:
        probe.fail_core("boom")
    assert str(raised.value) == "Probe error: boom"
    assert probe.fail_core("") is None


@pytest.mark.parametrize(
    "kind, message",
    [
        ("tool_not_found", "Tool not found: boom"),
        ("tool_failed", "Tool execution failed: boom"),
        ("tool_invalid_input", "Invalid input: boom"),
        ("exec_not_found", "Tool not found: boom"),
        ("exec_schema_mismatch", "Schema mismatch: boom"),
        ("exec_failed", "Execution failed: boom"),
        ("exec_timeout", "Tool execution timed out"),
        ("agent_http", "LLM error: HTTP error: boom"),
        ("agent_parse", "LLM error: Parse error: boom"),
        ("agent_llm_timeout", "LLM error: Request timed out"),
        ("agent_api_key", "LLM error: API key is missing"),
        ("agent_rate_limited", "LLM error: Rate limited"),
        ("agent_tool", "Tool error: Tool execution timed out"),
        ("agent_configuration", "Configuration error: boom"),
        ("agent_session", "Session error: boom"),
        ("agent_bus", "Bus error: boom"),
        ("agent_serialization", "Serialization error: boom"),
        ("json_positioned", "boom at line 1 column 5"),
        ("json_unpositioned", "boom"),
    ],
)
def test_system_errors_reach_python_as_runtime_errors_with_their_display_text(kind, message):
    with pytest.raises(RuntimeError) as raised:
        probe_module.raise_core_error(kind, "boom")
    assert type(raised.value) is RuntimeError
    assert str(raised.value) == message
    assert raised.value.args == (message,)


def test_fault_exception_is_not_an_exception(probe):
    assert issubclass(FAULT, BaseException) and not issubclass(FAULT, Exception)
    with pytest.raises(FAULT) as raised:
        probe.fail_with("silent fault")
    assert str(raised.value)  # a generic text when the fault carries none


# ---- garbage collection and destruction ---------------------------------------------------------------


def test_cycles_through_native_values_are_collected():
    collected = []

    class Sentinel:
        def __del__(self):
            collected.append(True)

    items = [Sentinel()]
    holder = Holder(items)
    items.append(holder)
    del items, holder
    gc.collect()
    assert collected == [True]


def test_blocking_values_are_destroyed_without_the_interpreter_lock():
    with_lock, without_lock = probe_module.blocking_drops()
    Blocking()
    assert probe_module.blocking_drops() == (with_lock, without_lock + 1)


def test_references_dropped_off_the_interpreter_are_released_by_the_next_call(probe):
    marker = object()
    before = sys.getrefcount(marker)
    probe_module.drop_on_thread(marker)
    # The thread could not release its reference; the next entry into the module does.
    probe.text_of()
    assert sys.getrefcount(marker) == before


# ---- reference counts ----------------------------------------------------------------------------------


def test_reference_counts_are_stable_over_many_calls(probe):
    text = "some text value"
    items = ["a", "b"]
    mapping = {"k": "v"}
    document = {"a": [1, 2.5, None, True, "x"]}
    marker = object()
    before = [sys.getrefcount(x) for x in (text, items, mapping, document, marker, probe)]
    for _ in range(2000):
        probe.echo_text(text)
        probe.echo_texts(items)
        probe.echo_map(mapping)
        probe.echo_json(document)
        probe.echo_any(marker)
        probe.same(probe)
        for bad in (lambda: probe.echo_text(items), lambda: probe.echo_u32(-1), lambda: probe.fail_with("value")):
            try:
                bad()
            except (TypeError, OverflowError, ValueError):
                pass
        probe.text = text
        probe.texts = items
    after = [sys.getrefcount(x) for x in (text, items, mapping, document, marker, probe)]
    assert after == before


def test_memory_is_stable_over_many_calls(probe):
    def churn():
        for _ in range(3000):
            probe.echo_json({"a": [1, "x", {"b": None}]})
            try:
                probe.echo_json({1: 2})
            except TypeError:
                pass
            Probe("x").texts = ["a", "b"]
            Holder([1])

    churn()
    gc.collect()
    start = sys.getallocatedblocks()
    churn()
    gc.collect()
    assert sys.getallocatedblocks() - start < 100


# ---- text signatures -------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "callable_, signature",
    [
        (Probe, "(text=None)"),
        (Probe.echo_text, "($self, value)"),
        (Probe.text_of, "($self)"),
        (Probe.make, "($cls, text)"),
        (Probe.join, "(a, b, c=None)"),
        (probe_module.json_text, "(value)"),
    ],
)
def test_text_signatures(callable_, signature):
    assert callable_.__text_signature__ == signature


def test_documentation_after_the_signature():
    assert Probe.__doc__ == "A probe of the binding frame."
    assert Probe.echo_text.__doc__ is None
    assert Holder.__doc__ is None
