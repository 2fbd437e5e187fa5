"""The module's settings from TRYX_ environment variables: a value it cannot use is named once on stderr with what
it uses instead; and the user-code pool's bound, which nested calls between a process's own callables need."""

import os
import subprocess
import sys

import pytest

from fixtures.common import NOWHERE


def run_script(script, env, timeout=180):
    return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=timeout,
                          env={**os.environ, **env})


# Reads every numeric setting, most of them twice: the runtime's (built by the first call), the response limits (one
# read per agent) and the connection bound (two LLM calls, which fail for want of a server).
READ_SETTINGS = f"""
import asyncio
import tryx_native as t

async def main():
    for agent in [t.Agent.from_config(t.AgentConfig(base_url="{NOWHERE}", api_key="k")) for _ in range(2)]:
        try:
            await agent.run_simple("hello")
        except RuntimeError:
            pass
    print("done")

asyncio.run(main())
"""

UNUSABLE = {
    "TRYX_WORKER_THREADS": ("1000000", "is above the range 1 to 64; using 64"),
    "TRYX_USER_CODE_THREADS": ("lots", "is not a whole number in the range 1 to 4096; using 512"),
    "TRYX_LLM_MAX_BODY_BYTES": ("0", "is below the range 1 to 4294967296; using 67108864"),
    "TRYX_LLM_MAX_EVENT_BYTES": ("99999999999999999999999", "is above the range 1 to 4294967296; using 4294967296"),
    "TRYX_LLM_MAX_HOST_CONNECTIONS": ("-1", "is not a whole number in the range 1 to 65536; using 100"),
}


def test_each_unusable_setting_is_named_once_with_what_is_used_instead():
    finished = run_script(READ_SETTINGS, {name: value for name, (value, _) in UNUSABLE.items()})
    assert finished.returncode == 0, finished.stderr
    assert finished.stdout == "done\n", finished.stderr
    named = sorted(line for line in finished.stderr.splitlines() if line.startswith("tryx: "))
    assert named == sorted(f'tryx: {name}="{value}" {instead}' for name, (value, instead) in UNUSABLE.items())


def test_usable_settings_are_taken_in_silence():
    finished = run_script(READ_SETTINGS, {"TRYX_WORKER_THREADS": "2", "TRYX_USER_CODE_THREADS": "4096",
                                          "TRYX_LLM_MAX_BODY_BYTES": "1", "TRYX_LLM_MAX_HOST_CONNECTIONS": "65536"})
    assert finished.returncode == 0, finished.stderr
    assert [line for line in finished.stderr.splitlines() if line.startswith("tryx: ")] == []


# Opens a bus and prints whether the process then listens for Zenoh's multicast scouting: a UDP socket of its own
# on port 7446. A router only answers scouts, so none goes out when scouting is on.
SCOUTING = r"""
import asyncio, os
import tryx_native as t

def own_sockets():
    inodes = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            link = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        if link.startswith("socket:["):
            inodes.add(link[len("socket:["):-1])
    return inodes

def listens_for_scouts():
    mine = own_sockets()
    for table in ("/proc/self/net/udp", "/proc/self/net/udp6"):
        with open(table) as rows:
            for row in list(rows)[1:]:
                fields = row.split()
                if fields[1].endswith(":1D16") and fields[9] in mine:
                    return True
    return False

async def main():
    bus = await t.Bus.create(t.BusConfig(mode="router", listen=[]))
    print(listens_for_scouts())

asyncio.run(main())
"""

SWITCHES = ("TRYX_ZENOH_NO_MULTICAST", "TRYX_SET_MALLOC_THRESHOLDS")
SWITCH_WORDS = [(word, True) for word in ("1", "true", "TRUE", "yes", "Yes", "y", "Y", "on", "ON")] + \
               [(word, False) for word in ("0", "false", "False", "no", "NO", "n", "N", "off", "Off", "")] + \
               [(word, None) for word in ("maybe", "2", "yes please", "t")]


# Every switch reads the same words; any other is named once and taken as off. Each switch is seen at work: the
# scouting switch by the socket scouting listens on, the allocator opt-in by its note about the user's own
# allocator setting, which it gives only when it is on.
@pytest.mark.parametrize("word, on", SWITCH_WORDS)
def test_every_switch_reads_the_same_words(word, on):
    clean = {k: v for k, v in os.environ.items() if not k.startswith(("MALLOC_", "GLIBC_TUNABLES"))}
    finished = subprocess.run([sys.executable, "-c", SCOUTING], capture_output=True, text=True, timeout=180,
                              env={**clean, **{name: word for name in SWITCHES}, "MALLOC_ARENA_MAX": "8"})
    assert finished.returncode == 0, finished.stderr
    # Scouting stays on unless the switch is: off, and for a refused word, which is taken as off.
    assert finished.stdout == f"{not on}\n", finished.stderr
    named = sorted(line for line in finished.stderr.splitlines() if line.startswith("tryx: "))
    if on is None:
        refused = "is not a switch (1, true, yes, y, on or 0, false, no, n, off); taking it as off"
        assert named == [f'tryx: {name}="{word}" {refused}' for name in sorted(SWITCHES)]
    elif on:
        assert named == ["tryx: TRYX_SET_MALLOC_THRESHOLDS is set, but so is MALLOC_ARENA_MAX: the allocator is left "
                         "as it is"]
    else:
        assert named == []


# argv: the number of pairs. Each outer callable's async handler awaits a call to its own inner callable, so every
# outer handler holds a user-code thread while its inner handler needs another; all outer calls are made at once.
NESTED_CALLS = r"""
import asyncio, sys
import tryx_native as t

async def main(pairs):
    bus = await t.Bus.create(t.BusConfig(listen=[]))
    held = []
    for n in range(pairs):
        inner = await t.Callable.create(bus, f"nested/inner/{n}")
        await inner.run(lambda text: text + "!")
        inner_caller = await t.Caller.create(bus, f"nested/inner/{n}")

        async def outer_handler(text, inner_caller=inner_caller):
            return await inner_caller.call_text(text)

        outer = await t.Callable.create(bus, f"nested/outer/{n}")
        await outer.run(outer_handler)
        held += [inner, inner_caller, outer]
    callers = [await t.Caller.create(bus, f"nested/outer/{n}") for n in range(pairs)]
    replies = await asyncio.gather(*(caller.call_text(str(n)) for n, caller in enumerate(callers)),
                                   return_exceptions=True)
    print(sum(reply == f"{n}!" for n, reply in enumerate(replies)), "of", pairs)

asyncio.run(main(int(sys.argv[1])))
"""


def test_nested_calls_beyond_the_old_per_core_bound_all_answer():
    # 136 outer handlers waiting at once: 8 more than the bound the pool had on an 8-core machine, well within the
    # 512 it has on every machine now.
    finished = subprocess.run([sys.executable, "-c", NESTED_CALLS, "136"], capture_output=True, text=True,
                              timeout=300, env={k: v for k, v in os.environ.items() if k != "TRYX_USER_CODE_THREADS"})
    assert finished.returncode == 0, finished.stderr
    assert finished.stdout == "136 of 136\n", finished.stderr

