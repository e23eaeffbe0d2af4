"""What a test's teardown leaves for diagnosis when the test failed."""
from __future__ import annotations

from pathlib import Path
from typing import Callable

from .world import E2E


def close_world(world: E2E | None, failed: bool, screenshot: Callable[[], Path | None] | None) -> None:
    """Ends the world's shells and servers. When the test failed, prints where the screenshot went
    (`screenshot` takes it; None when the desktop never came up) and the world's diagnostics; and
    names the servers that a shell launched and left running, which are killed."""
    if failed and screenshot is not None:
        print(f"screenshot: {screenshot()}")
    leftovers = world.close() if world else []
    if failed and world:
        print(world.diagnostics())
    if leftovers:
        print(f"servers launched by the shell were still running at teardown and were killed: {leftovers}")
