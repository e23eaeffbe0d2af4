"""Pixels read from a desktop, and PNG files written from them."""
from __future__ import annotations

import struct
import zlib
from dataclasses import dataclass
from pathlib import Path
from typing import Callable


@dataclass
class Image:
    width: int
    height: int
    data: bytes

    @staticmethod
    def from_ppm(raw: bytes) -> "Image":
        # "P6\n<w> <h>\n<max>\n" then RGB triples (ImageMagick writes no comments).
        parts = raw.split(maxsplit=4)
        assert parts[0] == b"P6", parts[0]
        width, height, maximum = int(parts[1]), int(parts[2]), int(parts[3])
        assert maximum == 255
        return Image(width, height, parts[4][: width * height * 3])

    def pixel(self, x: int, y: int) -> tuple[int, int, int]:
        i = (y * self.width + x) * 3
        return self.data[i], self.data[i + 1], self.data[i + 2]

    def count(self, predicate: Callable[[tuple[int, int, int]], bool], box: tuple[int, int, int, int]) -> int:
        x0, y0, x1, y1 = box
        return sum(1 for y in range(y0, y1, 2) for x in range(x0, x1, 2) if predicate(self.pixel(x, y)))


def image_from_png(path: Path) -> Image:
    import gi
    gi.require_version("GdkPixbuf", "2.0")
    from gi.repository import GdkPixbuf

    pixbuf = GdkPixbuf.Pixbuf.new_from_file(str(path))
    width, height, stride, channels = (pixbuf.get_width(), pixbuf.get_height(), pixbuf.get_rowstride(),
                                       pixbuf.get_n_channels())
    data = pixbuf.get_pixels()
    rgb = bytearray()
    for y in range(height):
        row = bytearray(data[y * stride:y * stride + width * channels])
        if channels == 4:
            del row[3::4]
        rgb += row
    return Image(width, height, bytes(rgb))


def changed_box(before: Image, after: Image, step: int = 2) -> tuple[int, int, int, int] | None:
    """The bounding box (x0, y0, x1, y1) of the pixels that differ between two images of one area."""
    hits = [(x, y) for y in range(0, after.height, step) for x in range(0, after.width, step)
            if before.pixel(x, y) != after.pixel(x, y)]
    if not hits:
        return None
    xs, ys = [x for x, _ in hits], [y for _, y in hits]
    return min(xs), min(ys), max(xs) + 1, max(ys) + 1


def write_png(path: Path, width: int, height: int, stride: int, data: bytes) -> None:
    """KWin's 32-bit pixels (BGRA in memory) as an RGB PNG."""
    rows = []
    for y in range(height):
        row = data[y * stride: y * stride + width * 4]
        rgb = bytearray(width * 3)
        rgb[0::3], rgb[1::3], rgb[2::3] = row[2::4], row[1::4], row[0::4]
        rows.append(b"\x00" + bytes(rgb))

    def chunk(kind: bytes, body: bytes) -> bytes:
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                     + chunk(b"IDAT", zlib.compress(b"".join(rows), 6)) + chunk(b"IEND", b""))
