"""JSON values crossing the boundary: both conversions, their errors, reading JSON text, and deep nesting."""

import enum
import math
import subprocess
import sys
import textwrap
from collections import OrderedDict, namedtuple

import pytest

from _frame_probe import json_round_trip, json_text, parse_text


class Colour(enum.IntEnum):
    RED = 3


class Name(str, enum.Enum):
    A = "a"


Point = namedtuple("Point", "x y")

ROUND_TRIPS = [
    (None, None, "null"),
    (True, True, "true"),
    (False, False, "false"),
    (1, 1, "1"),
    (0, 0, "0"),
    (-1, -1, "-1"),
    (2**63 - 1, 2**63 - 1, "9223372036854775807"),
    (-(2**63), -(2**63), "-9223372036854775808"),
    (1.5, 1.5, "1.5"),
    (-0.0, -0.0, "-0.0"),
    ("", "", '""'),
    ("ü €", "ü €", '"ü €"'),
    ([], [], "[]"),
    ({}, {}, "{}"),
    ((1, 2), [1, 2], "[1,2]"),
    (Point(1, 2), [1, 2], "[1,2]"),
    (Colour.RED, 3, "3"),
    (Name.A, "a", '"a"'),
    ({"b": 1, "a": [True, None]}, {"a": [True, None], "b": 1}, '{"a":[true,null],"b":1}'),
    (OrderedDict([("z", 1), ("y", 2)]), {"y": 2, "z": 1}, '{"y":2,"z":1}'),
]


@pytest.mark.parametrize("value, back, text", ROUND_TRIPS)
def test_round_trip_and_text(value, back, text):
    converted = json_round_trip(value)
    assert converted == back
    assert type(converted) is type(back)
    assert json_text(value) == text


def test_object_keys_come_back_sorted():
    converted = json_round_trip({"b": 1, "a": 2, "c": {"z": 0, "m": 1}})
    assert list(converted) == ["a", "b", "c"]
    assert list(converted["c"]) == ["m", "z"]


def test_bool_is_never_an_integer_and_integers_never_bools():
    assert json_round_trip([True, 1, False, 0]) == [True, 1, False, 0]
    assert [type(x) for x in json_round_trip([True, 1])] == [bool, int]


def test_unsigned_range_comes_back_exactly_from_text():
    assert parse_text("18446744073709551615") == 18446744073709551615
    assert parse_text("-9223372036854775808") == -(2**63)


@pytest.mark.parametrize(
    "value, error, message",
    [
        (2**63, OverflowError, None),
        (-(2**63) - 1, OverflowError, None),
        (float("nan"), ValueError, "Float must be a finite number for JSON conversion"),
        (float("inf"), ValueError, "Float must be a finite number for JSON conversion"),
        ({"a": [1, float("-inf")]}, ValueError, "Float must be a finite number for JSON conversion"),
        (b"x", ValueError, "Unsupported Python value for JSON conversion: 'bytes'"),
        ({1, 2}, ValueError, "Unsupported Python value for JSON conversion: 'set'"),
        ([object()], ValueError, "Unsupported Python value for JSON conversion: 'object'"),
        ({1: "a"}, TypeError, "argument 'value': 'int' object is not an instance of 'str'"),
        ("\ud800", UnicodeEncodeError, None),
    ],
)
def test_unconvertible_values(value, error, message):
    with pytest.raises(error) as raised:
        json_round_trip(value)
    if message is not None:
        assert str(raised.value) == message


def test_self_referencing_containers_raise_recursion_error():
    items = []
    items.append(items)
    mapping = {}
    mapping["self"] = mapping
    for value in (items, mapping):
        with pytest.raises(RecursionError):
            json_round_trip(value)


@pytest.mark.parametrize(
    "text, message",
    [
        ('{"a": tru }', "syntax error while parsing value - invalid literal at line 1 column 10"),
        ("", "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column 0"),
        ("[1,2] x", "syntax error while parsing value - invalid literal; expected end of input at line 1 column 7"),
        ('{\n  "a": 1,\n  "b" 2}', "syntax error while parsing object separator - unexpected number literal; expected ':' at line 3 column 7"),
        ("[" * 129, "recursion limit exceeded at line 1 column 129"),
        ("[1, x" + "[" * 200, "syntax error while parsing value - invalid literal at line 1 column 5"),
    ],
)
def test_parse_errors_read_message_line_and_column(text, message):
    with pytest.raises(RuntimeError) as raised:
        parse_text(text)
    assert str(raised.value) == message


def test_nesting_limit_is_exactly_128_levels():
    assert parse_text("[" * 128 + "]" * 128) is not None
    assert parse_text('{"a":' * 128 + "1" + "}" * 128) is not None
    with pytest.raises(RuntimeError, match="^recursion limit exceeded"):
        parse_text("[" * 129 + "]" * 129)
    # Brackets inside strings do not count.
    assert parse_text('["' + "[" * 500 + '"]') == ["[" * 500]


def test_deep_values_never_crash_the_process():
    # Run apart: a crash here must fail the test, not the test run.
    code = textwrap.dedent(
        """
        import sys
        from _frame_probe import deep_json, json_round_trip, parse_text
        value = None
        for _ in range(200000):
            value = [value]
        for call in (lambda: json_round_trip(value), lambda: deep_json(200000)):
            try:
                call()
                print("converted")
            except RecursionError:
                print("RecursionError")
        try:
            parse_text("[" * 1000000)
        except RuntimeError as error:
            print(str(error))
        """
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "RecursionError",
        "RecursionError",
        "recursion limit exceeded at line 1 column 129",
    ]


def test_finite_floats_keep_their_value():
    for value in (0.1, 1e308, -5e-324, math.pi):
        assert json_round_trip(value) == value
