"""init_tracing and log_test_message, each run in a child process with HOME in a temporary folder."""

import os
import stat
import subprocess
import sys

import pytest

FAILED_INIT = "logging: failed to init logger: Logger initialization failed\n"


def run(home, code, **variables):
    """Runs Python code in a child with HOME (and the working directory) at `home` and only the given variables."""
    env = {"HOME": str(home), "PYTHONPATH": os.environ.get("PYTHONPATH", "")}
    env.update(variables)
    return subprocess.run(
        [sys.executable, "-c", code], cwd=home, env=env, capture_output=True, text=True, timeout=60, check=True
    )


def test_init_tracing_creates_owner_only_log_and_writes_nothing_of_its_own(tmp_path):
    child = run(
        tmp_path,
        "import py_logging as l; assert l.init_tracing() is None; assert l.log_test_message('hi') is None",
        RYX_LOG="trace",
    )
    assert (child.stdout, child.stderr) == ("", "")
    log_dir = tmp_path / ".ryx" / "log"
    assert stat.S_IMODE(log_dir.stat().st_mode) == 0o700
    assert stat.S_IMODE((log_dir / "ryx.log").stat().st_mode) == 0o600
    assert (log_dir / "ryx.log").read_text() == ""


def test_second_init_through_either_module_reports_and_keeps_the_first(tmp_path):
    child = run(
        tmp_path,
        "import py_logging, tryx_native; py_logging.init_tracing(); assert tryx_native.init_tracing() is None",
        RYX_LOG="info",
    )
    assert child.stderr == FAILED_INIT
    assert sorted(p.name for p in (tmp_path / ".ryx" / "log").iterdir()) == ["ryx.log"]


def test_log_test_message_before_init_and_argument_forms(tmp_path):
    child = run(
        tmp_path,
        "import tryx_native as t\n"
        "assert t.log_test_message(message='a') is None\n"
        "try:\n    t.log_test_message(1)\nexcept TypeError:\n    print('refused')\n",
    )
    assert child.stdout == "refused\n" and child.stderr == ""
    assert not (tmp_path / ".ryx").exists()


def test_log_directory_taken_by_a_file_is_silent(tmp_path):
    (tmp_path / ".ryx").mkdir()
    (tmp_path / ".ryx" / "log").write_text("a file")
    child = run(tmp_path, "import py_logging; assert py_logging.init_tracing() is None", RYX_LOG="debug")
    assert (child.stdout, child.stderr) == ("", "")


@pytest.mark.parametrize(
    "variables, reads_configuration",
    [
        ({"RUST_LOG": "debug"}, False),
        ({"RUST_LOG": "info,zenoh=debug"}, False),
        ({"RYX_LOG": "DEBUG"}, False),
        ({"RYX_LOG": ""}, False),
        ({}, True),
    ],
)
def test_configuration_is_read_only_when_no_variable_gives_the_level(tmp_path, variables, reads_configuration):
    conf = tmp_path / ".ryx" / "conf"
    conf.mkdir(parents=True)
    (conf / "broken.toml").write_text("level = = 1\n")
    child = run(tmp_path, "import py_logging; py_logging.init_tracing()", **variables)
    report = f"Failed to parse config file '{conf}/broken.toml': TOML parse error: "
    assert child.stderr.startswith(report) == reads_configuration, child.stderr
    assert (tmp_path / ".ryx" / "log" / "ryx.log").exists()
