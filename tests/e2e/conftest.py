"""The X11 lane: each test on a private X display of its own (tests/conftest.py has the fixtures,
tests/support/lumvex_testkit/x11.py the desktop). Tests copy the shell under test into bundles of
their own, with a stand-in server as the script."""
from __future__ import annotations

import pytest


@pytest.fixture
def desktop_kind() -> str:
    return "x11"
