"""What the tests know of the shell under test: its window, its sizes, its fixed ports and texts."""
from __future__ import annotations

WINDOW_TITLE = "Lumvex"
APP_ID = "org.lumvex.Lumvex"
CONTENT_WIDTH, CONTENT_HEIGHT = 1360, 880
MIN_WIDTH, MIN_HEIGHT = 900, 560
STRIP_HEIGHT = 44
FIXED_SERVER_PATH = "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"
CANDIDATE_BASE = 8777
FAILURE_HEADING = "Lumvex sa nepodarilo spustiť"
