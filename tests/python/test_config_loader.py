"""ConfigLoader: strategies, sources, errors, the cache and the default directories, from Python."""

import math
import os
import subprocess
import sys
import textwrap
import threading

import pytest

from tryx_native import ConfigLoader

UNSUPPORTED = "Unsupported merge strategy '{}'. Use one of: override, deep_merge, first, accumulate"
ALL_FAILED = "Load error: 所有配置源均加载失败"


@pytest.fixture
def home(tmp_path, monkeypatch):
    """HOME and the working directory in a temporary folder, so no real configuration is read."""
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.mark.parametrize(
    "strategy, expected",
    [
        ("override", {"a": {"x": 1, "y": 3}, "b": 4, "l": [3]}),
        ("Deep_Merge", {"a": {"x": 1, "y": 3}, "b": 4, "l": [3]}),
        ("DEEPMERGE", {"a": {"x": 1, "y": 3}, "b": 4, "l": [3]}),
        ("first", {"a": {"x": 1, "y": 2}, "l": [1, 2]}),
        ("accumulate", {"a": {"x": 1, "y": 3}, "b": 4, "l": [1, 2, 3]}),
    ],
)
def test_strategies_merge_inline_values(strategy, expected):
    loader = ConfigLoader(strategy)
    loader.add_inline({"a": {"x": 1, "y": 2}, "l": [1, 2]})
    loader.add_inline({"a": {"y": 3}, "b": 4, "l": [3]})
    assert loader.load_sync() == expected


@pytest.mark.parametrize("text, lowered", [("merge", "merge"), ("FIRST ", "first "), ("", "")])
def test_unknown_strategy_is_a_value_error(text, lowered):
    with pytest.raises(ValueError) as raised:
        ConfigLoader(strategy=text)
    assert str(raised.value) == UNSUPPORTED.format(lowered)


def test_default_strategy_and_non_object_results():
    for loader in (ConfigLoader(), ConfigLoader(None)):
        loader.add_inline({"a": 1})
        loader.add_inline({"a": None})
        assert loader.load_sync() == {"a": None}
    loader = ConfigLoader("accumulate")
    loader.add_inline([1])
    loader.add_inline([2])
    assert loader.load_sync() == [1, 2]


def test_missing_sources_fail_only_when_nothing_loads(tmp_path):
    loader = ConfigLoader()
    loader.add_file(str(tmp_path / "missing.toml"))
    with pytest.raises(RuntimeError) as raised:
        loader.load_sync()
    assert str(raised.value) == ALL_FAILED
    loader.add_inline({"k": True})
    assert loader.load_sync() == {"k": True}


def test_add_directory_checks_existence(tmp_path):
    loader = ConfigLoader()
    missing = str(tmp_path / "nope")
    with pytest.raises(RuntimeError) as raised:
        loader.add_directory(missing)
    assert str(raised.value) == "Config file not found: " + missing
    assert loader.add_directory(path=str(tmp_path)) is None
    # A regular file is accepted here and skipped when loading.
    (tmp_path / "f.json").write_text("{}")
    loader.add_directory(str(tmp_path / "f.json"))
    assert loader.load_sync() == {}


def test_bad_arguments_add_nothing(tmp_path):
    loader = ConfigLoader()
    with pytest.raises(ValueError):
        loader.add_inline(math.nan)
    with pytest.raises(TypeError):
        loader.add_file(tmp_path / "a.toml")
    with pytest.raises(TypeError):
        ConfigLoader(strategy=1)
    assert loader.load_sync() == {}


def test_results_are_fresh_copies():
    loader = ConfigLoader()
    loader.add_inline({"a": [1]})
    first = loader.load_sync()
    first["a"].append(2)
    second = loader.load_sync()
    assert second == {"a": [1]} and second is not first


def test_cache_until_reload(tmp_path):
    path = tmp_path / "c.yaml"
    path.write_text("v: 1\n")
    loader = ConfigLoader()
    loader.add_file(str(path))
    assert loader.load_sync() == {"v": 1}
    path.write_text("v: 2\n")
    assert loader.load_sync() == {"v": 1}
    assert loader.reload_sync() == {"v": 2}
    path.write_text("v: 3\n")
    loader.reset()
    assert loader.load_sync() == {"v": 3}


def test_directory_files_in_order_with_broken_file_reported(tmp_path, capfd):
    (tmp_path / "b.json").write_text('{"x": 1, "l": [1]}')
    (tmp_path / "a.toml").write_text("x = 2\nl = [2]\nt = 1979-05-27T07:32:00Z\n")
    (tmp_path / "c.yml").write_text("x: [unclosed\n")
    (tmp_path / "notes.txt").write_text("x = 3")
    loader = ConfigLoader("accumulate")
    loader.add_directory(str(tmp_path))
    assert loader.load_sync() == {"x": 1, "l": [1], "t": {"$__toml_private_datetime": "1979-05-27T07:32:00Z"}}
    err = capfd.readouterr().err
    assert err.startswith(f"Failed to parse config file '{tmp_path}/c.yml': YAML parse error: ")
    assert err.count("\n") == 1


def test_discover_appends_existing_default_directories(home):
    conf = home / ".config" / "ryx" / "conf"
    conf.mkdir(parents=True)
    (conf / "a.json").write_text('{"l": ["x"], "bus": {"mode": "router"}}')
    (home / "ryx" / "conf").mkdir(parents=True)
    (home / "ryx" / "conf" / "b.toml").write_text("[bus]\nmode = 'peer'\n")
    loader = ConfigLoader("accumulate")
    loader.discover()
    loader.discover()
    result = loader.load_sync()
    if not os.path.isdir("/etc/ryx/conf"):
        assert result == {"l": ["x", "x"], "bus": {"mode": "peer"}}


def test_calls_from_several_threads_are_serialised():
    loader = ConfigLoader("accumulate")

    def work(n):
        for i in range(50):
            loader.add_inline({"l": [n], f"k{n}": i})
            loader.load_sync()

    threads = [threading.Thread(target=work, args=(n,)) for n in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    result = loader.load_sync()
    assert sorted(result["l"]) == sorted([n for n in range(4) for _ in range(50)])
    assert all(result[f"k{n}"] == 49 for n in range(4))


def run_child(code, cwd, *args, timeout=60):
    """Runs Python code in a child process (with HOME at `cwd`); a crash or a hang fails only the child."""
    env = {"HOME": str(cwd), "PYTHONPATH": os.environ.get("PYTHONPATH", "")}
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code), *map(str, args)], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=timeout)


def alias_bomb():
    """Nine levels of nine aliases: about 340 bytes that stand for 9^9 strings."""
    text, previous = "a: &a [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n", "a"
    for name in "bcdefghi":
        text += f"{name}: &{name} [{', '.join(['*' + previous] * 9)}]\n"
        previous = name
    return text


def test_hostile_files_in_the_working_directory_folder_are_skipped_and_reported(tmp_path):
    conf = tmp_path / "ryx" / "conf"
    conf.mkdir(parents=True)
    (conf / "a_deep.toml").write_text(".".join(["k"] * 20000) + " = 1\n")
    (conf / "b_header.toml").write_text("[" + ".".join(["k"] * 20000) + "]\n")
    (conf / "c_bomb.yaml").write_text(alias_bomb())
    os.mkfifo(conf / "d_fifo.json")
    (conf / "e_good.json").write_text('{"bus": {"mode": "router"}}')
    child = run_child("""
        from tryx_native import ConfigLoader
        loader = ConfigLoader()
        loader.discover()
        print(loader.load_sync())
        """, tmp_path)
    assert child.returncode == 0, child.stderr
    assert child.stdout == "{'bus': {'mode': 'router'}}\n"
    conf = "./ryx/conf"  # the fourth default folder is named relative to the working directory
    assert child.stderr.splitlines() == [
        f"Failed to parse config file '{conf}/a_deep.toml': TOML parse error: recursion limit exceeded at line 1 "
        "column 256",
        f"Failed to parse config file '{conf}/b_header.toml': TOML parse error: recursion limit exceeded at line 1 "
        "column 255",
        f"Failed to parse config file '{conf}/c_bomb.yaml': YAML parse error: the document expands too far through "
        "its aliases",
    ]


def test_a_file_source_that_is_not_a_regular_file_is_refused_unread(tmp_path):
    os.mkfifo(tmp_path / "fifo.json")
    (tmp_path / "dir.yaml").mkdir()
    child = run_child("""
        import sys
        from tryx_native import ConfigLoader
        loader = ConfigLoader()
        for name in ("fifo.json", "dir.yaml"):
            loader.add_file(sys.argv[1] + "/" + name)
        try:
            loader.load_sync()
        except RuntimeError as error:
            print(error)
        """, tmp_path, tmp_path)
    assert child.stdout == ALL_FAILED + "\n"
    assert child.stderr.splitlines() == [
        f"Failed to read config file '{tmp_path}/fifo.json': not a regular file",
        f"Failed to read config file '{tmp_path}/dir.yaml': Is a directory (os error 21)",
    ]


@pytest.mark.skipif(not os.path.exists("/proc/self/task"), reason="needs /proc to see where a thread waits")
@pytest.mark.parametrize("load, value", [
    ("load_sync", "{'k': 1}"),
    # Bus.create without settings reads the default folders at the call, before it looks for a running loop.
    ("bus_create", "no running event loop"),
])
def test_loading_does_not_hold_the_interpreter_lock(tmp_path, load, value):
    # A load that blocks (here: reporting a broken file into a full stderr pipe) must let other Python threads
    # run: the main thread sees the loading thread wait in the pipe write, and only then drains the pipe.
    (tmp_path / "ryx" / "conf").mkdir(parents=True)
    (tmp_path / "ryx" / "conf" / "broken.json").write_text("{")
    child = run_child("""
        import os, sys, threading, time
        import tryx_native

        def load_sync():
            loader = tryx_native.ConfigLoader()
            loader.add_file(sys.argv[1] + "/ryx/conf/broken.json")
            loader.add_inline({"k": 1})
            return loader.load_sync()

        def bus_create():
            try:
                tryx_native.Bus.create()
            except RuntimeError as error:
                return error

        read_end, write_end = os.pipe()
        os.dup2(write_end, 2)
        os.set_blocking(write_end, False)
        for size in (4096, 1):
            try:
                while True:
                    os.write(write_end, b"." * size)
            except BlockingIOError:
                pass
        os.set_blocking(write_end, True)
        result = {}
        loading = threading.Thread(target=lambda: result.update(value=globals()[sys.argv[2]]()))
        loading.start()
        wchan = f"/proc/self/task/{loading.native_id}/wchan"
        deadline = time.monotonic() + 20
        while "pipe_write" not in open(wchan).read():
            if time.monotonic() > deadline:
                print("wait place unknown")
                sys.exit(0)
        report = b""
        while not report.endswith(b"\\n"):
            report += os.read(read_end, 65536).lstrip(b".")
        loading.join()
        print(result["value"], report.decode().split("': ")[1].strip())
        """, tmp_path, tmp_path, load)
    if child.stdout == "wait place unknown\n":
        pytest.skip("this kernel does not name the pipe write as the thread's wait place")
    assert child.stdout.startswith(f"{value} JSON error: "), (child.stdout, child.stderr)
