"""The Wayland lane: each test on a headless sway of its own (tests/conftest.py has the fixtures,
tests/support/lumvex_testkit/wayland.py the desktop and who runs it)."""
from __future__ import annotations

import pytest


@pytest.fixture
def desktop_kind() -> str:
    return "wayland"
