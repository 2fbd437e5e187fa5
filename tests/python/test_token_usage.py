"""Token usage and budget records: constructors, properties, and the four BudgetStatus members."""

import pytest

from tryx_native import BudgetStatus, LlmUsage, PromptTokensDetails, TokenBudgetReport, TokenUsage

COUNT_CLASSES = [LlmUsage, TokenUsage]


@pytest.mark.parametrize("cls", COUNT_CLASSES)
def test_counts_are_stored_as_given(cls):
    usage = cls(1, 2, 99)
    assert (usage.prompt_tokens, usage.completion_tokens, usage.total_tokens) == (1, 2, 99)
    usage = cls(total_tokens=3, prompt_tokens=4294967295, completion_tokens=0)
    assert (usage.prompt_tokens, usage.completion_tokens, usage.total_tokens) == (4294967295, 0, 3)
    usage.total_tokens = 7
    assert usage.total_tokens == 7


@pytest.mark.parametrize("cls", COUNT_CLASSES)
@pytest.mark.parametrize(
    "args, error, message",
    [
        ((-1, 0, 0), OverflowError, "out of range integral type conversion attempted"),
        ((4294967296, 0, 0), OverflowError, "out of range integral type conversion attempted"),
        ((1.5, 0, 0), TypeError, "argument 'prompt_tokens': 'float' object cannot be interpreted as an integer"),
        ((0, "1", 0), TypeError, "argument 'completion_tokens': 'str' object cannot be interpreted as an integer"),
        ((0, 0), TypeError, "{}.__new__() missing 1 required positional argument: 'total_tokens'"),
        ((0, 0, 0, 0), TypeError, "{}.__new__() takes 3 positional arguments but 4 were given"),
    ],
)
def test_bad_counts_are_refused(cls, args, error, message):
    with pytest.raises(error) as raised:
        cls(*args)
    assert str(raised.value) == message.format(cls.__name__)


@pytest.mark.parametrize(
    "value, error, message",
    [
        (None, TypeError, "argument 'total_tokens': 'NoneType' object cannot be interpreted as an integer"),
        (-5, OverflowError, "out of range integral type conversion attempted"),
        (2.0, TypeError, "argument 'total_tokens': 'float' object cannot be interpreted as an integer"),
    ],
)
def test_property_keeps_old_value_when_assignment_fails(value, error, message):
    usage = LlmUsage(1, 2, 3)
    with pytest.raises(error) as raised:
        usage.total_tokens = value
    assert str(raised.value) == message
    assert usage.total_tokens == 3


def test_prompt_tokens_details_takes_two_optional_counts_both_required():
    details = PromptTokensDetails(None, None)
    assert (details.audio_tokens, details.cached_tokens) == (None, None)
    details.audio_tokens = 12
    details.cached_tokens = None
    assert (details.audio_tokens, details.cached_tokens) == (12, None)
    with pytest.raises(TypeError, match=r"missing 2 required positional arguments: 'audio_tokens' and 'cached_tokens'"):
        PromptTokensDetails()
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'cached_tokens'"):
        PromptTokensDetails(5)


def test_budget_report_fields_and_single_precision_percent():
    report = TokenBudgetReport(1, 2, 3, "anything", 0.1, 4)
    assert (report.prompt_tokens, report.completion_tokens, report.total_tokens) == (1, 2, 3)
    assert report.status == "anything"
    assert report.usage_percent == 0.10000000149011612
    assert report.remaining_tokens == 4
    report.usage_percent = 250  # no range rule: outside 0..100 is kept
    assert report.usage_percent == 250.0
    report.status = "over"
    assert report.status == "over"
    with pytest.raises(TypeError, match=r"^argument 'status': 'int' object is not an instance of 'str'$"):
        report.status = 5
    with pytest.raises(TypeError, match=r"^argument 'status': 'int' object is not an instance of 'str'$"):
        TokenBudgetReport(1, 2, 3, 5, 0.1, 4)


@pytest.mark.parametrize(
    "make, name",
    [
        (lambda: LlmUsage(0, 0, 0), "prompt_tokens"),
        (lambda: TokenUsage(0, 0, 0), "total_tokens"),
        (lambda: PromptTokensDetails(1, None), "audio_tokens"),
        (lambda: TokenBudgetReport(0, 0, 0, "", 0.0, 0), "status"),
    ],
)
def test_properties_cannot_be_deleted(make, name):
    record = make()
    with pytest.raises(AttributeError, match="^property has no deleter$"):
        delattr(record, name)


@pytest.mark.parametrize(
    "member, number, text",
    [
        (BudgetStatus.Normal, 0, "BudgetStatus.Normal"),
        (BudgetStatus.Warning, 1, "BudgetStatus.Warning"),
        (BudgetStatus.Exceeded, 2, "BudgetStatus.Exceeded"),
        (BudgetStatus.Critical, 3, "BudgetStatus.Critical"),
    ],
)
def test_budget_status_members(member, number, text):
    assert type(member) is BudgetStatus
    assert int(member) == number
    assert repr(member) == text
    assert str(member) == text


def test_budget_status_members_are_single_objects_without_constructor():
    assert BudgetStatus.Normal is BudgetStatus.Normal
    assert BudgetStatus.Normal != BudgetStatus.Warning
    with pytest.raises(TypeError):
        BudgetStatus()


@pytest.mark.parametrize(
    "cls, signature",
    [
        (LlmUsage, "(prompt_tokens, completion_tokens, total_tokens)"),
        (TokenUsage, "(prompt_tokens, completion_tokens, total_tokens)"),
        (PromptTokensDetails, "(audio_tokens, cached_tokens)"),
        (
            TokenBudgetReport,
            "(prompt_tokens, completion_tokens, total_tokens, status, usage_percent, remaining_tokens)",
        ),
        (BudgetStatus, None),
    ],
)
def test_class_attributes(cls, signature):
    assert cls.__module__ == "builtins"
    assert cls.__qualname__ == cls.__name__
    assert cls.__doc__ is None
    assert cls.__text_signature__ == signature
    with pytest.raises(TypeError):
        type("Derived", (cls,), {})
