"""Waiting for something to happen, and for something not to."""
from __future__ import annotations

import time
from typing import Any, Callable


class WaitTimeout(AssertionError):
    pass


def wait_until(condition: Callable[[], Any], timeout: float, what: str = "condition",
               interval: float = 0.05) -> Any:
    """Polls `condition` until it returns something truthy and returns that; fails after
    `timeout` seconds with `what` and the last value seen."""
    deadline = time.monotonic() + timeout
    last: Any = None
    while True:
        last = condition()
        if last:
            return last
        if time.monotonic() >= deadline:
            raise WaitTimeout(f"timed out after {timeout:.1f} s waiting for {what} (last: {last!r})")
        time.sleep(interval)



def nothing_happens(condition: Callable[[], Any], seconds: float = 2.0) -> bool:
    """True when `condition` stays false for `seconds` (for things that must not happen)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return False
        time.sleep(0.1)
    return True
