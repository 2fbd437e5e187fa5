"""Imports the module, lists what it offers, and keeps a small token budget with its usage records."""

import tryx_native
from tryx_native import BudgetStatus, LlmUsage, TokenBudgetReport


def budget_report(usages, limit):
    prompt = sum(u.prompt_tokens for u in usages)
    completion = sum(u.completion_tokens for u in usages)
    total = prompt + completion
    percent = 100.0 * total / limit
    status = BudgetStatus.Normal if percent < 80 else BudgetStatus.Warning if percent < 100 else BudgetStatus.Exceeded
    report = TokenBudgetReport(prompt, completion, total, repr(status), percent, max(limit - total, 0))
    return report, status


def main():
    print("tryx_native offers:", ", ".join(tryx_native.__all__))
    usages = [LlmUsage(1200, 300, 1500), LlmUsage(2100, 650, 2750)]
    report, status = budget_report(usages, limit=5000)
    print(
        f"{report.total_tokens} of 5000 tokens used ({report.usage_percent:.1f}%), "
        f"{report.remaining_tokens} left: {report.status} (level {int(status)})"
    )


if __name__ == "__main__":
    main()
