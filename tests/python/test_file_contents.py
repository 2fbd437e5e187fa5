"""What a file holds is read as it stands, in bounded memory, or refused naming the file: YAML texts that start no
document or nest far too deep (through every way a YAML file comes in, each in a child under an address-space cap), YAML
texts of a few megabytes that build the most nodes per byte (under the same cap), NUL bytes in each format and through
each way in, and skill files that begin with a byte order mark."""

import json
import os
import re
import subprocess
import sys
import textwrap

import pytest

import tryx_native as t
from fixtures.chat_server import completion
from fixtures.common import make_agent

ALL_FAILED = "Load error: 所有配置源均加载失败"

# Texts that hold, where a document could begin, a token no document starts with (a JSON object with a trailing comma
# is one), read as a stream of documents, gave empty ones without end; a text nested a million levels deep made the
# parser keep a frame per level.
BAD_YAML = [
    (",", "did not find expected node content at line 1, column 1, while parsing a block node"),
    (" ,", "did not find expected node content at line 1, column 2, while parsing a block node"),
    ('"x",', "did not find expected <document start> at line 1, column 4"),
    ("[a]\n,", "did not find expected <document start> at line 2, column 1"),
    ("{a: 1},", "did not find expected <document start> at line 1, column 7"),
    ("[" * 2_000_000, "recursion limit exceeded"),
]

# Room above what the child has mapped once the module is imported: the bus session, the agent run and the logger
# fit in it many times over, while a reader that loops reaches it within a second. The child keeps to one malloc
# arena, so that the address space measures what is allocated rather than the 64 MiB glibc reserves per thread.
HEADROOM = 256 * 1024 * 1024

CAPPED_CHILD = """
import asyncio, os, resource, sys
import tryx_native as t

entry, home, base_url = sys.argv[1:4]

def mapped():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))

async def bus():
    session = await t.Bus.create()
    return "bus opened"

async def skills():
    agent = t.Agent.from_config(t.AgentConfig(base_url=base_url, api_key="k"))
    await agent.register_skills_from_dir(home + "/skills")
    return await agent.react("which skills?")

def loader():
    loader = t.ConfigLoader()
    loader.add_file(home + "/conf.yaml")
    try:
        return loader.load_sync()
    except RuntimeError as error:
        return str(error)

def loaded_sizes():
    value = loader()
    return value if isinstance(value, str) else {key: len(member) for key, member in value.items()}

run = {
    "ConfigLoader": loader,
    "ConfigLoader sizes": loaded_sizes,
    "init_tracing": t.init_tracing,
    "Bus.create": lambda: asyncio.run(bus()),
    "register_skills_from_dir": lambda: asyncio.run(skills()),
}[entry]
resource.setrlimit(resource.RLIMIT_AS, (mapped() + int(sys.argv[4]), resource.RLIM_INFINITY))
print(run())
"""


# The child measures what it has mapped in /proc.
needs_proc = pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="needs /proc to measure the cap")


def run_capped(entry, home, base_url=""):
    env = {"HOME": str(home), "PYTHONPATH": os.environ.get("PYTHONPATH", ""), "TRYX_ZENOH_NO_MULTICAST": "1",
           "MALLOC_ARENA_MAX": "1"}
    return subprocess.run([sys.executable, "-c", CAPPED_CHILD, entry, str(home), base_url, str(HEADROOM)], cwd=home,
                          env=env, capture_output=True, text=True, timeout=120)


@needs_proc
@pytest.mark.parametrize("text, error", BAD_YAML, ids=[repr(case[0][:8]) for case in BAD_YAML])
def test_a_yaml_file_that_starts_no_document_or_nests_too_deep_is_refused_in_bounded_memory(tmp_path, text, error):
    (tmp_path / "conf.yaml").write_text(text)
    child = run_capped("ConfigLoader", tmp_path)
    assert (child.returncode, child.stdout) == (0, ALL_FAILED + "\n"), child.stderr
    assert child.stderr == f"Failed to parse config file '{tmp_path}/conf.yaml': YAML parse error: {error}\n"


@needs_proc
@pytest.mark.parametrize("entry", ["init_tracing", "Bus.create"])
def test_the_default_configuration_skips_such_a_file(tmp_path, entry):
    conf = tmp_path / ".ryx" / "conf"
    conf.mkdir(parents=True)
    (conf / "a.yaml").write_text("{mode: peer},")
    (conf / "b.toml").write_text('[logging]\nlevel = "warn"\n')
    child = run_capped(entry, tmp_path)
    assert child.returncode == 0, child.stderr
    assert child.stderr == (f"Failed to parse config file '{conf}/a.yaml': YAML parse error: did not find expected "
                            "<document start> at line 1, column 13\n")
    assert child.stdout == {"init_tracing": "None\n", "Bus.create": "bus opened\n"}[entry]


# The shapes of YAML that build the most nodes per byte, a few megabytes each: a flow sequence, a block sequence and
# a mapping. Read through a graph of the library's nodes, each took more than the headroom; built straight from the
# parser's events they take well under it. The flow sequence starts a line, where a key could start: a parser that
# keeps its tokens until it knows whether the sequence is a key held all of them, a few hundred bytes each.
DENSE_YAML = [
    ("flow", 1_000_000, lambda count: "items:\n  [" + ",".join(["a"] * count) + "]\n"),
    ("block", 560_000, lambda count: "items:\n" + "- a\n" * count),
    ("keys", 320_000, lambda count: "items:\n" + "".join(f"  k{i}: 1\n" for i in range(count))),
]


@needs_proc
@pytest.mark.parametrize("count, text", [case[1:] for case in DENSE_YAML], ids=[case[0] for case in DENSE_YAML])
def test_a_node_dense_yaml_file_loads_under_the_address_space_cap(tmp_path, count, text):
    (tmp_path / "conf.yaml").write_text(text(count))
    child = run_capped("ConfigLoader sizes", tmp_path)
    assert (child.returncode, child.stdout, child.stderr) == (0, f"{{'items': {count}}}\n", "")


def skills_offered(request):
    """The skills listed to the model in a request, "- name: description" each."""
    text = json.dumps(json.loads(request["body"])["messages"])
    return re.findall(r"- (\w+): ", text)


@needs_proc
def test_a_skill_whose_front_matter_never_runs_out_is_skipped_and_the_others_load(tmp_path, server):
    for name, front in [("endless", "{name: endless},"), ("good", "name: good\ndescription: Works")]:
        (tmp_path / "skills" / name).mkdir(parents=True)
        (tmp_path / "skills" / name / "SKILL.md").write_text(f"---\n{front}\n---\nBody.\n")
    server.script([{"json": completion("done")}])
    child = run_capped("register_skills_from_dir", tmp_path, server.base_url)
    assert (child.returncode, child.stdout, child.stderr) == (0, "done\n", "")
    assert skills_offered(server.requests[0]) == ["good"]


# A NUL byte in a configuration file, in each format: refused naming the file, the text around it never read as
# something else. TOML's reader refuses it on its own.
CONFIG_NUL = [
    ("plain.yaml", "a: x\0ny\n", "YAML parse error: unexpected NUL byte at line 1, column 5"),
    ("quoted.yaml", 'a: "x\0y"\n', "YAML parse error: unexpected NUL byte at line 1, column 6"),
    ("after.yaml", "a: 1\n\0b: 2\n", "YAML parse error: unexpected NUL byte at line 2, column 1"),
    ("after.json", '{"a": 1}\0{"b": 2}', "JSON error: unexpected NUL byte at line 1 column 9"),
    ("inside.json", '{"a": "x\0y"}', "JSON error: unexpected NUL byte at line 1 column 9"),
    ("after.toml", "a = 1\n\0b = 2\n", "TOML parse error: Error while parsing root table: expected keys, tables, "
                                       "whitespace or comments, saw '\\u0000' at line 2 column 1"),
]


@pytest.mark.parametrize("name, text, error", CONFIG_NUL, ids=[case[0] for case in CONFIG_NUL])
@pytest.mark.parametrize("source", ["file", "directory"])
def test_a_nul_byte_in_a_configuration_file_is_refused_naming_it(tmp_path, capfd, name, text, error, source):
    (tmp_path / name).write_text(text)
    loader = t.ConfigLoader()
    if source == "file":
        loader.add_file(str(tmp_path / name))
        with pytest.raises(RuntimeError, match=f"^{ALL_FAILED}$"):
            loader.load_sync()
    else:
        (tmp_path / "z.json").write_text('{"kept": true}')
        loader.add_directory(str(tmp_path))
        assert loader.load_sync() == {"kept": True}
    assert capfd.readouterr().err == f"Failed to parse config file '{tmp_path}/{name}': {error}\n"


SESSION = '{"messages": [{"User": {"content": "hi"}}], "context": null, "metadata": [1, 2, 1]}'

# A NUL byte in a session file, wherever it stands: refused naming the file, the conversation kept.
SESSION_NUL = [
    (SESSION + "\0", "1 column 84"),
    (SESSION + "\0" + SESSION, "1 column 84"),
    (SESSION + "\n\0\n", "2 column 1"),
    (SESSION.replace('"hi"', '"h\0i"'), "1 column 38"),
    (SESSION.replace(' "context"', '\0"context"'), "1 column 44"),
]


@pytest.mark.parametrize("text, where", SESSION_NUL)
@pytest.mark.parametrize("method", ["restore_session", "restore_message_log"])
def test_a_nul_byte_in_a_session_file_is_refused_naming_it(tmp_path, text, where, method):
    agent = make_agent()
    agent.add_message({"role": "user", "content": "kept"})
    path = tmp_path / "s.json"
    path.write_text(text)
    with pytest.raises(RuntimeError) as refused:
        getattr(agent, method)(str(path))
    assert str(refused.value) == f"Session error: unexpected NUL byte at line {where}: '{path}'"
    assert agent.get_messages() == [{"role": "user", "content": "kept"}]


def write_skill(root, folder, text):
    (root / folder).mkdir(parents=True)
    (root / folder / "SKILL.md").write_bytes(text.encode())


async def test_skill_files_as_editors_write_them_and_with_nul_bytes(tmp_path, server):
    root = tmp_path / "skills"
    write_skill(root, "plain", "---\nname: plain\ndescription: d\n---\nBody.")
    write_skill(root, "marked", "\ufeff---\nname: marked\ndescription: d\n---\nBody.")
    write_skill(root, "marked_crlf", "\ufeff\r\n---\r\nname: marked_crlf\r\ndescription: d\r\n---\r\nBody.")
    write_skill(root, "nul_name", "---\nname: nul\0evil\ndescription: d\n---\nBody.")
    write_skill(root, "nul_description", "---\nname: nul_description\ndescription: a\0b\n---\nBody.")
    server.script([{"json": completion("done")}])
    agent = make_agent(server)
    assert await agent.register_skills_from_dir(str(root)) == ()
    assert await agent.react("which skills?") == "done"
    assert skills_offered(server.requests[0]) == ["marked", "marked_crlf", "plain"]

