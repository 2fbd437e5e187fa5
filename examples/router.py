"""A Zenoh router for agents on several machines: a Bus in router mode that serves until it is stopped
(Ctrl-C or SIGTERM). Agents in client mode that connect to it reach each other through it alone.

    python examples/router.py [--listen tcp/0.0.0.0:7447]
"""

import argparse
import asyncio

from support import say, stop_signals
from tryx_native import Bus, BusConfig


async def main() -> None:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--listen", action="append",
                        help="endpoint to listen on (repeatable; default tcp/0.0.0.0:7447, every interface)")
    args = parser.parse_args()

    listen = args.listen or ["tcp/0.0.0.0:7447"]
    # The router lives as long as this object.
    router = await Bus.create(BusConfig(mode="router", listen=listen))
    stopped = stop_signals()
    say("router", f"routing on {', '.join(listen)}")
    await stopped.wait()
    del router


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
