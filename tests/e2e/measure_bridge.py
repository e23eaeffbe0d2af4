"""Not a test: the message bridge's rate and a huge message's cost, printed for the note.

    LUMVEX_BUNDLE_DIR=build/bundle /usr/bin/python3 -m pytest -q -s -p no:cacheprovider tests/e2e/measure_bridge.py
"""
from __future__ import annotations

import time

from lumvex_testkit.desktop_page import DesktopPage

ROUNDS = 5
MESSAGES = 100_000


def peak_kib(pid: int) -> tuple[int, int]:
    fields = dict(line.split(":", 1) for line in open(f"/proc/{pid}/status").read().splitlines() if ":" in line)
    return int(fields["VmRSS"].split()[0]), int(fields["VmHWM"].split()[0])


def test_measure(e2e):
    page = DesktopPage(e2e)
    page.ready_round_trip()
    rates = []
    for _ in range(ROUNDS):
        before = len(page.reports("ready"))
        start = time.monotonic()
        page.post_js(f"(() => {{ const h = window.webkit.messageHandlers.lumvex;"
                     f" for (let i = 0; i < {MESSAGES}; i++) h.postMessage({{type: 'none', title: 'x', on: i}});"
                     f" return {{type: 'ready'}}; }})()")
        page.wait_report("ready", after=before, timeout=120)
        rates.append(MESSAGES / (time.monotonic() - start))
    print(f"\nrate: {sorted(int(r) for r in rates)} messages/s (median {int(sorted(rates)[len(rates) // 2])})")
    for label, expression in [
        ("string 2**28", "({type: 'none', pad: 'x'.repeat(2 ** 28)})"),
        ("3e6 objects", "({type: 'none', pad: new Array(3e6).fill(0).map((_, i) => ({k: i}))})"),
    ]:
        rss0, hwm0 = peak_kib(page.shell.pid)
        start = time.monotonic()
        page.post_js(expression)
        page.ready_round_trip(timeout=120)
        took = time.monotonic() - start
        rss1, hwm1 = peak_kib(page.shell.pid)
        print(f"{label}: shell RSS {rss0 // 1024} -> {rss1 // 1024} MiB, peak {hwm0 // 1024} -> {hwm1 // 1024} MiB, "
              f"post to ready answered {took:.2f} s")
