"""The host process's allocator stays as the user set it: a process with a bus gets a freed burst of memory back as
one without does, unless the user asks the module to set glibc's thresholds (and never over the user's own
allocator settings)."""

import os
import subprocess
import sys

import pytest

MIB = 1 << 20

# argv[1]: "bus" to open a session first. Frees a 384 MiB burst made of 1 MiB blocks by 8 threads, then prints how
# much of it the process still holds (resident memory after the free less before the burst), in MiB.
BURST = r"""
import asyncio, ctypes, sys, threading
import tryx_native as t

libc = ctypes.CDLL(None)
libc.malloc.restype = ctypes.c_void_p
libc.malloc.argtypes = [ctypes.c_size_t]
libc.free.argtypes = [ctypes.c_void_p]

def resident():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmRSS:"))

async def open_bus():
    return await t.Bus.create(t.BusConfig(listen=[]))

if sys.argv[1] == "bus":
    bus = asyncio.run(open_bus())

before = resident()
blocks = [[] for _ in range(8)]
made = threading.Barrier(9)
freed = threading.Barrier(9)

def burst(mine):
    for _ in range(48):
        block = libc.malloc(1 << 20)
        ctypes.memset(block, 1, 1 << 20)
        mine.append(block)
    made.wait()
    freed.wait()
    for block in mine:
        libc.free(block)

threads = [threading.Thread(target=burst, args=(mine,)) for mine in blocks]
for thread in threads:
    thread.start()
made.wait()
freed.wait()
for thread in threads:
    thread.join()
print((resident() - before) >> 20)
"""

OPT_IN = {"TRYX_SET_MALLOC_THRESHOLDS": "1"}


def kept_after_burst(with_bus, env):
    clean = {k: v for k, v in os.environ.items() if not k.startswith(("MALLOC_", "GLIBC_TUNABLES", "TRYX_SET_"))}
    finished = subprocess.run([sys.executable, "-c", BURST, "bus" if with_bus else "none"], capture_output=True,
                              text=True, timeout=180, env={**clean, **env})
    assert finished.returncode == 0, finished.stderr
    return int(finished.stdout), finished.stderr


def test_a_process_with_a_bus_gets_a_freed_burst_back_as_one_without():
    without_bus, _ = kept_after_burst(False, {})
    with_bus, errors = kept_after_burst(True, {})
    # Most of the 384 MiB goes back either way; the margin allows for what the session itself holds.
    assert without_bus < 64, without_bus
    assert with_bus < without_bus + 64, (with_bus, without_bus)
    assert "tryx:" not in errors


def test_the_opt_in_keeps_large_blocks_on_the_heap():
    kept, errors = kept_after_burst(True, OPT_IN)
    assert kept >= 128, kept
    assert "tryx:" not in errors


@pytest.mark.parametrize("users", [{"MALLOC_ARENA_MAX": "8"}, {"GLIBC_TUNABLES": "glibc.malloc.arena_max=8"}])
def test_the_opt_in_leaves_an_allocator_the_user_set_up_alone(users):
    kept, errors = kept_after_burst(True, {**OPT_IN, **users})
    assert kept < 64, kept
    name = next(iter(users))
    assert (f"tryx: TRYX_SET_MALLOC_THRESHOLDS is set, but so is {name}: the allocator is left as it is"
            in errors.splitlines()), errors
