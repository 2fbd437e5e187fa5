"""The agent's session from Python: the conversation snapshot, the session context, session files, compaction
of the message log, and skills loaded from a directory and used by real runs against the local chat server."""

import contextlib
import json
import os
import re
import resource
import signal
import stat
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from fixtures.chat_server import chunk, completion, tool_call_delta
from fixtures.common import make_agent

MESSAGES = [
    {"System": {"content": "Be brief."}},
    {"User": {"content": "h\u00e9llo \"q\"\n"}},
    {"AssistantToolCall": {"tool_call_id": "call_1", "name": "shell", "args": {"a": [True, None], "b": 1}}},
    {"ToolResult": {"tool_call_id": "call_1", "content": "ok"}},
    {"Assistant": {"content": "done"}},
]


def session_text(messages, context=None, created=1700000000, updated=1700000001, count=None):
    """A session file as another JSON writer lays it out (two-space indent, members in file order)."""
    document = {"messages": messages, "context": context,
                "metadata": {"created_at": created, "updated_at": updated,
                             "message_count": len(messages) if count is None else count}}
    return json.dumps(document, indent=2, ensure_ascii=False)


def restored(tmp_path, messages, **kwargs):
    path = tmp_path / "given.json"
    path.write_text(session_text(messages, **kwargs), encoding="utf-8")
    agent = make_agent()
    agent.restore_session(str(path))
    return agent


def test_new_agent_state_and_session_context():
    before = int(time.time())
    agent = make_agent(name="keeper")
    state = agent.session_state()
    after = int(time.time())
    metadata = state.pop("metadata")
    assert state == {"agent_id": "keeper", "context": None, "message_log": []}
    assert before <= metadata["created_at"] <= metadata["updated_at"] <= after
    assert list(metadata) == ["created_at", "message_count", "updated_at"] and metadata["message_count"] == 0
    assert list(agent.session_state()) == ["agent_id", "context", "message_log", "metadata"]

    assert agent.session_context() is None
    assert agent.set_session_context({"b": (1, 2), "a": {"z": None}}) is None
    assert agent.session_context() == {"a": {"z": None}, "b": [1, 2]}
    assert list(agent.session_context()) == ["a", "b"]
    # A value that has no JSON form is refused before anything changes.
    with pytest.raises(ValueError):
        agent.set_session_context({"bad": object()})
    assert agent.session_context() == {"a": {"z": None}, "b": [1, 2]}
    assert agent.clear_session_context() is None
    assert agent.session_context() is None


def test_restore_save_round_trip(tmp_path):
    # The file claims 99 messages; the count always describes the messages actually there.
    agent = restored(tmp_path, MESSAGES, context={"topic": "greeting"}, count=99)
    state = agent.session_state()
    assert state["message_log"] == MESSAGES
    assert state["context"] == {"topic": "greeting"}
    assert state["metadata"] == {"created_at": 1700000000, "message_count": 5, "updated_at": 1700000001}
    assert list(state["message_log"][2]["AssistantToolCall"]) == ["args", "name", "tool_call_id"]

    saved, logged = tmp_path / "saved.json", tmp_path / "logged.json"
    assert agent.save_session(str(saved)) is None
    assert agent.save_message_log(str(logged)) is None
    assert saved.read_bytes() == logged.read_bytes()
    assert saved.read_text(encoding="utf-8") == session_text(MESSAGES, context={"topic": "greeting"})

    other = make_agent()
    other.restore_message_log(str(logged))
    assert other.session_state() == state


def test_session_context_changes_leave_the_stamps(tmp_path):
    agent = restored(tmp_path, MESSAGES[:1], created=10, updated=20)
    agent.set_session_context(["x"])
    agent.save_session(str(tmp_path / "out.json"))
    metadata = json.loads((tmp_path / "out.json").read_text())["metadata"]
    assert metadata == {"created_at": 10, "updated_at": 20, "message_count": 1}


def test_a_restored_session_keeps_its_creation_time(tmp_path):
    agent = restored(tmp_path, MESSAGES[:1], created=10, updated=20)
    before = int(time.time())
    agent.add_message({"role": "user", "content": "more"})
    # A change of the messages stamps updated_at; a save writes the stamps as they stand.
    agent.save_session(str(tmp_path / "out.json"))
    metadata = json.loads((tmp_path / "out.json").read_text())["metadata"]
    assert metadata["created_at"] == 10 and metadata["updated_at"] >= before
    other = make_agent()
    other.restore_session(str(tmp_path / "out.json"))
    assert other.session_state()["metadata"] == {"created_at": 10, "message_count": 2,
                                                 "updated_at": metadata["updated_at"]}


@pytest.mark.parametrize("content, error", [
    ('{"messages": [', r"^Session error: syntax error .* at line 1 column 14: 'BAD'$"),
    ('{"messages": [{"user": {"content": "hi"}}], "context": null, "metadata": [1, 2, 1]}',
     r"^Session error: unknown variant `user`, expected one of `System`, `User`, `Assistant`, "
     r"`AssistantToolCall`, `ToolResult` at line 1 column 21: 'BAD'$"),
    ('{"messages": [],\n "context": null,\n "metadata": {"created_at": 1, "message_count": 0}}',
     r"^Session error: missing field `updated_at` at line 3 column 50: 'BAD'$"),
    ("", r"^Session error: .* at line 1 column 0: 'BAD'$"),
], ids=["syntax", "unknown-variant", "missing-field", "empty"])
def test_restore_refuses_bad_files_and_keeps_the_conversation(tmp_path, content, error):
    agent = restored(tmp_path, MESSAGES)
    before = agent.session_state()
    bad = tmp_path / "bad.json"
    bad.write_text(content)
    with pytest.raises(RuntimeError, match=error.replace("BAD", re.escape(str(bad)))):
        agent.restore_session(str(bad))
    assert agent.session_state() == before


# Each error names the path as given ("TMP" stands for the test's directory); nothing expands "~" or variables.
PATH_ERRORS = [
    ("TMP/missing/s.json", "No such file or directory (os error 2): 'TMP/missing/s.json'"),
    ("TMP", "Is a directory (os error 21): 'TMP'"),
    ("TMP/", "Is a directory (os error 21): 'TMP/'"),
    ("~/$HOME/no-such-dir/s.json", "No such file or directory (os error 2): '~/$HOME/no-such-dir/s.json'"),
    ("", "No such file or directory (os error 2): ''"),
    ("TMP/a\0b", "file name contained an unexpected NUL byte: 'TMP/a\\0b'"),
]


@pytest.mark.parametrize("method", ["save_session", "save_message_log", "restore_session", "restore_message_log"])
def test_path_errors_name_the_path(tmp_path, method):
    agent = make_agent()
    call = getattr(agent, method)
    for path, text in PATH_ERRORS:
        with pytest.raises(RuntimeError) as refused:
            call(path.replace("TMP", str(tmp_path)))
        assert str(refused.value) == "Session error: " + text.replace("TMP", str(tmp_path)), path
    with pytest.raises(TypeError, match="path"):
        call(5)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.timeout(60)
@pytest.mark.parametrize("method", ["restore_session", "restore_message_log"])
def test_restore_refuses_what_is_not_a_regular_file(tmp_path, method):
    # A FIFO with no writer would hold the reader (and, with the interpreter lock, every thread) for ever.
    fifo = tmp_path / "session.fifo"
    os.mkfifo(fifo)
    agent = restored(tmp_path, MESSAGES)
    with pytest.raises(RuntimeError, match=f"^Session error: not a regular file: '{re.escape(str(fifo))}'$"):
        getattr(agent, method)(str(fifo))
    assert agent.session_state()["message_log"] == MESSAGES


def nested(levels):
    value = 1
    for _ in range(levels):
        value = [value]
    return value


# The session context sits one level inside the file, a tool call's arguments four; the file may nest 128 levels.
@pytest.mark.parametrize("where, levels, saved", [
    ("context", 127, True), ("context", 128, False), ("args", 124, True), ("args", 125, False),
])
def test_a_save_refuses_what_a_restore_would_refuse_for_its_depth(tmp_path, where, levels, saved):
    target = tmp_path / "s.json"
    target.write_text("old")
    agent = make_agent()
    if where == "context":
        agent.set_session_context(nested(levels))
    else:
        agent.add_message({"role": "assistant_tool_call", "tool_call_id": "c", "name": "t", "args": nested(levels)})
    if saved:
        agent.save_session(str(target))
        other = make_agent()
        other.restore_session(str(target))
        assert other.session_state() == agent.session_state()
        return
    with pytest.raises(RuntimeError) as refused:
        agent.save_session(str(target))
    assert str(refused.value) == ("Session error: recursion limit exceeded: the session would nest deeper than "
                                  f"128 levels, which a restore refuses: '{target}'")
    assert target.read_text() == "old"
    assert [p.name for p in tmp_path.iterdir()] == ["s.json"]


# Python reads integers of at most 4300 digits from text (json.loads raises ValueError beyond): a restore refuses a
# longer one where it stands, and nothing the agent holds fails get_messages() or session_state().
@pytest.mark.parametrize("digits", [4300, 4301])
def test_a_restore_refuses_an_integer_python_cannot_read(tmp_path, digits):
    number = "-" + "9" * digits
    path = tmp_path / "long.json"
    before_number = '{"messages": [{"AssistantToolCall": {"tool_call_id": "c", "name": "t", "args": {"n": '
    path.write_text(before_number + number
                    + '}}}], "context": null, "metadata": {"created_at": 1, "updated_at": 1, "message_count": 1}}')
    agent = restored(tmp_path, MESSAGES)
    before = agent.session_state()
    if digits == 4300:
        agent.restore_session(str(path))
        assert agent.get_messages()[0]["args"] == {"n": int(number)}
        assert agent.session_state()["message_log"][0]["AssistantToolCall"]["args"] == {"n": int(number)}
        return
    with pytest.raises(RuntimeError) as refused:
        agent.restore_session(str(path))
    assert str(refused.value) == ("Session error: integer of 4301 digits, beyond Python's limit of 4300 digits at "
                                  f"line 1 column {len(before_number + number)}: '{path}'")
    assert agent.session_state() == before
    assert len(agent.get_messages()) == len(MESSAGES)


@contextlib.contextmanager
def small_file_limit():
    """Lets this process write at most 1024 bytes per file (even as root) while it lasts."""
    saved = resource.getrlimit(resource.RLIMIT_FSIZE)
    old_handler = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (1024, saved[1]))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, saved)
        signal.signal(signal.SIGXFSZ, old_handler)


def test_a_failing_save_keeps_the_old_file(tmp_path):
    target = tmp_path / "s.json"
    make_agent().save_session(str(target))
    old = target.read_bytes()
    agent = restored(tmp_path, [{"User": {"content": "x" * 4096}}])
    os.remove(tmp_path / "given.json")
    with small_file_limit(), pytest.raises(RuntimeError) as refused:
        agent.save_session(str(target))
    assert str(refused.value) == f"Session error: File too large (os error 27): '{target}'"
    assert target.read_bytes() == old
    assert [p.name for p in tmp_path.iterdir()] == ["s.json"]


# Saves in a child process that first gives up every capability, so that even as root (whose capabilities
# override file permissions) it meets permissions as their owner does. Prints what each save did.
UNPRIVILEGED_SAVES = textwrap.dedent("""
    import ctypes, sys

    class Header(ctypes.Structure):
        _fields_ = [("version", ctypes.c_uint32), ("pid", ctypes.c_int)]

    class Sets(ctypes.Structure):
        _fields_ = [("effective", ctypes.c_uint32), ("permitted", ctypes.c_uint32),
                    ("inheritable", ctypes.c_uint32)]

    # Before the module starts any thread: capabilities belong to each thread, and new threads inherit them.
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.capset(ctypes.byref(Header(0x20080522, 0)), (Sets * 2)()) != 0:
        sys.exit("capset failed: errno %d" % ctypes.get_errno())
    import tryx_native as t
    agent = t.Agent.from_config(t.AgentConfig(base_url="http://127.0.0.1:9/v1", api_key="k"))
    agent.add_message({"role": "user", "content": "new"})
    for path in sys.argv[1:]:
        try:
            agent.save_session(path)
            print("saved")
        except RuntimeError as error:
            print(error)
""")


def test_a_directory_that_refuses_new_files_gets_the_file_written_in_place(tmp_path):
    locked = tmp_path / "locked"
    locked.mkdir()
    writable, read_only, absent = locked / "s.json", locked / "ro.json", locked / "new.json"
    writable.write_text("old")
    writable.chmod(0o640)
    os.link(writable, tmp_path / "hard.json")
    read_only.write_text("old")
    read_only.chmod(0o444)
    locked.chmod(0o500)
    try:
        child = subprocess.run([sys.executable, "-c", UNPRIVILEGED_SAVES, str(writable), str(read_only), str(absent)],
                               capture_output=True, text=True, timeout=120)
    finally:
        locked.chmod(0o700)
    assert child.returncode == 0, child.stderr
    assert child.stdout.splitlines() == [
        "saved",
        f"Session error: Permission denied (os error 13): '{read_only}'",
        f"Session error: Permission denied (os error 13): '{absent}'",
    ]
    # The same file took the new content: its mode and its other hard links show it.
    assert json.loads(writable.read_text())["messages"] == [user("new")]
    assert stat.S_IMODE(writable.stat().st_mode) == 0o640
    assert (tmp_path / "hard.json").read_text() == writable.read_text()
    assert read_only.read_text() == "old"
    assert sorted(p.name for p in locked.iterdir()) == ["ro.json", "s.json"]


@contextlib.contextmanager
def umask(mask):
    old = os.umask(mask)
    try:
        yield
    finally:
        os.umask(old)


@pytest.mark.parametrize("mask", [0o022, 0o077, 0o002, 0o027], ids=oct)
def test_a_new_session_file_gets_0666_less_the_umask(tmp_path, mask):
    target = tmp_path / "new.json"
    with umask(mask):
        make_agent().save_session(str(target))
    assert stat.S_IMODE(target.stat().st_mode) == 0o666 & ~mask


@pytest.mark.parametrize("mode", [0o640, 0o604, 0o600, 0o444], ids=oct)
def test_a_save_over_a_file_keeps_its_mode_and_replaces_it(tmp_path, mode):
    target = tmp_path / "s.json"
    target.write_text("old")
    target.chmod(mode)
    # Another name for the old file: the save puts a new file in place, so that name keeps the old content.
    os.link(target, tmp_path / "hard.json")
    with umask(0o077):
        restored(tmp_path, MESSAGES).save_session(str(target))
    assert stat.S_IMODE(target.stat().st_mode) == mode
    assert json.loads(target.read_text())["messages"] == MESSAGES
    assert (tmp_path / "hard.json").read_text() == "old"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["given.json", "hard.json", "s.json"]


@pytest.mark.skipif(os.geteuid() != 0, reason="only root may give a file to another owner")
def test_a_save_over_another_users_file_keeps_its_owner(tmp_path):
    target = tmp_path / "s.json"
    target.write_text("old")
    os.chown(target, 4321, 4322)
    target.chmod(0o640)
    make_agent().save_session(str(target))
    status = target.stat()
    assert (status.st_uid, status.st_gid, stat.S_IMODE(status.st_mode)) == (4321, 4322, 0o640)


@pytest.mark.timeout(300)
def test_a_session_larger_than_64_mib_round_trips(tmp_path):
    # Each message is 1 MiB of text: 70 of them make a file of about 70 MiB.
    big = [user(f"{i:04d}" + "x" * (1 << 20)) for i in range(70)]
    path = tmp_path / "big.json"
    agent = restored(tmp_path, big, context={"k": 1})
    agent.save_session(str(path))
    assert path.stat().st_size > 70 << 20
    other = make_agent()
    other.restore_session(str(path))
    assert other.session_state() == agent.session_state()


def user(text):
    return {"User": {"content": text}}


@pytest.mark.timeout(300)
@pytest.mark.parametrize("operation", ["save", "restore"])
def test_other_python_threads_run_while_a_large_session_is_saved_or_restored(tmp_path, operation):
    # The file work holds no lock the main thread's calls wait for with the interpreter lock: while one thread saves
    # or restores a 64 MiB session three times, the main thread keeps reading the messages and a third thread keeps
    # ticking (were the main thread's calls to wait for the file work, hardly any tick would come in between).
    path = str(tmp_path / "big.json")
    agent = make_agent()
    agent.add_message({"role": "user", "content": "kept"})
    agent.set_session_context({"blob": "x" * (64 << 20)})
    if operation == "restore":
        agent.save_session(path)
    ticks = 0
    stop = threading.Event()

    def tick():
        nonlocal ticks
        while not stop.is_set():
            ticks += 1
            time.sleep(0.001)

    started, finished = threading.Event(), threading.Event()

    def work():
        started.set()
        for _ in range(3):
            getattr(agent, operation + "_session")(path)
        finished.set()

    ticker, worker = threading.Thread(target=tick), threading.Thread(target=work)
    ticker.start()
    worker.start()
    started.wait()
    before = ticks
    while not finished.is_set() and ticks - before < 100:
        assert agent.get_messages() == [{"role": "user", "content": "kept"}]
        time.sleep(0.001)
    ticked = ticks - before
    worker.join()
    stop.set()
    ticker.join()
    assert ticked >= 100, f"only {ticked} ticks while the {operation}s ran"


def test_compact_message_log(tmp_path):
    agent = restored(tmp_path, [user(f"m{i}") for i in range(1, 13)], context={"k": 1})
    before = agent.session_state()
    assert agent.compact_message_log() is None
    assert agent.session_state() == before

    first = [user("a"), {"AssistantToolCall": {"tool_call_id": "c", "name": "shell", "args": {"cmd": "ls"}}}]
    agent = restored(tmp_path, first + [user(f"m{i}") for i in range(3, 15)], context="note")
    agent.compact_message_log()
    state = agent.session_state()
    summary = 'Prior conversation history has been compacted. Summary: a\nTool call shell: {"cmd":"ls"}'
    assert state["message_log"] == [{"System": {"content": summary}}] + [user(f"m{i}") for i in range(3, 15)]
    assert state["context"] == {"compacted_summary": summary, "previous_context": "note"}
    assert state["metadata"]["message_count"] == 13


def orphan_tool_messages(messages):
    """The tool messages of a request that do not follow an assistant message calling their id."""
    orphans = []
    for i, message in enumerate(messages):
        if message["role"] != "tool":
            continue
        called = set()
        for earlier in reversed(messages[:i]):
            if earlier["role"] == "assistant" and earlier.get("tool_calls"):
                called.update(call["id"] for call in earlier["tool_calls"])
            elif earlier["role"] != "tool":
                break
        if message["tool_call_id"] not in called:
            orphans.append(message["tool_call_id"])
    return orphans


async def test_compaction_keeps_each_tool_result_with_its_call(server):
    server.script([{"json": completion("done")}])
    agent = make_agent(server)
    agent.add_message({"role": "user", "content": "q"})
    for i in range(7):
        agent.add_message({"role": "assistant_tool_call", "tool_call_id": f"c{i}", "name": "f", "args": {}})
        agent.add_message({"role": "tool_result", "tool_call_id": f"c{i}", "content": f"r{i}"})
    agent.add_message({"role": "user", "content": "and?"})
    # 16 messages: the 12th from the end is the result of c1, so c1 stays with it.
    agent.compact_message_log()
    log = agent.get_messages()
    assert len(log) == 14 and log[1] == {"role": "assistant_tool_call", "tool_call_id": "c1", "name": "f", "args": {}}
    assert log[0]["content"] == 'Prior conversation history has been compacted. Summary: q\nTool call f: {}\nr0'
    assert await agent.react("next") == "done"
    sent = json.loads(server.requests[0]["body"])["messages"]
    assert orphan_tool_messages(sent) == []
    assert [m["tool_call_id"] for m in sent if m["role"] == "tool"] == [f"c{i}" for i in range(1, 7)]


SKILL = "---\nname: math\ndescription: Arithmetic\ncategory: analysis\n---\n\nAdd the numbers.\n"


@pytest.fixture
def skills_dir(tmp_path):
    root = tmp_path / "skills"
    (root / "math").mkdir(parents=True)
    (root / "math" / "SKILL.md").write_text(SKILL)
    (root / "broken").mkdir()
    (root / "broken" / "SKILL.md").write_text("no front matter")
    (root / "empty").mkdir()
    return root


def load_call(id):
    return {"id": id, "type": "function", "function": {"name": "load_skill", "arguments": '{"name": "math"}'}}


async def test_register_skills_from_dir_results_and_errors(tmp_path, skills_dir):
    agent = make_agent()
    assert await agent.register_skills_from_dir(str(skills_dir)) == ()
    assert await agent.register_skills_from_dir(str(tmp_path / "nowhere")) == ()
    # The system's text, then the path as given.
    file = str(skills_dir / "math" / "SKILL.md")
    with pytest.raises(RuntimeError, match=rf"^IO error: Not a directory \(os error 20\): '{re.escape(file)}'$"):
        await agent.register_skills_from_dir(file)
    with pytest.raises(TypeError, match="dir_path"):
        agent.register_skills_from_dir(None)


async def test_load_skill_in_a_run_and_its_cached_second_answer(server, skills_dir):
    server.script([
        {"json": completion(None, tool_calls=[load_call("c1")], finish_reason="tool_calls")},
        {"json": completion(None, tool_calls=[load_call("c2")], finish_reason="tool_calls")},
        {"json": completion("4")},
    ])
    agent = make_agent(server)
    await agent.register_skills_from_dir(str(skills_dir))
    assert await agent.react("2+2?") == "4"

    first = json.loads(server.requests[0]["body"])
    assert [t["function"]["name"] for t in first["tools"]] == ["load_skill"]
    assert "- math: Arithmetic" in json.dumps(first["messages"])
    final = json.loads(server.requests[2]["body"])["messages"]
    results = [m["content"] for m in final if m["role"] == "tool"]
    assert json.loads(results[0]) == {"name": "math", "description": "Arithmetic", "instructions": "Add the numbers."}
    assert results[1] == ("Skill 'math' is already loaded. DO NOT call load_skill again. Use the skill "
                          "instructions below to answer the user's question directly.\n\nAdd the numbers.")


def load_chunks(id):
    return {"sse": [chunk(tool_calls=[tool_call_delta(0, id=id, name="load_skill", arguments='{"name":"math"}')]),
                    chunk(finish_reason="tool_calls")]}


async def test_load_skill_in_a_stream_and_its_cached_second_answer(server, skills_dir):
    server.script([load_chunks("c1"), load_chunks("c2"),
                   {"sse": [chunk("4"), chunk(finish_reason="stop")]}])
    agent = make_agent(server)
    await agent.register_skills_from_dir(str(skills_dir))
    pieces = [piece async for piece in await agent.stream("2+2?")]
    assert pieces[-1] == "4"

    final = json.loads(server.requests[2]["body"])["messages"]
    results = [m["content"] for m in final if m["role"] == "tool"]
    assert json.loads(results[0]) == {"name": "math", "description": "Arithmetic", "instructions": "Add the numbers."}
    assert results[1] == '{"cached":true,"instructions":"Add the numbers.","name":"math"}'
