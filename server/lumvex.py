#!/usr/bin/env python3
"""Placeholder; the bundled web application."""
VERSION = "@LUMVEX_VERSION@"
