#!/usr/bin/python3
"""Writes the seeds of the watermark fuzz target into corpus/watermark: small
pictures of every kind the watermark reads, each behind the two bytes that
choose the name's format, the position and the opacity (fuzz/watermark_case.h).
Needs Pillow (Debian python3-pil). The crafted JPEGs (a component no scan
carries) come from tests/publish/watermark_test.cpp and are kept as they are."""
import io
import os
import struct

from PIL import Image

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "watermark")
JPG, PNG, GIF, BMP = 0, 1, 2, 3


def head(target, position=9, opacity=200, ratios2=False, logo=None):
    b0 = target | (position << 2) | (0x40 if ratios2 else 0) | (0x80 if logo is not None else 0)
    out = bytes([b0, opacity])
    if logo is not None:
        out += struct.pack("<H", len(logo)) + logo
    return out


def picture(mode, w=40, h=30):
    im = Image.new("RGBA", (w, h))
    for y in range(h):
        for x in range(w):
            im.putpixel((x, y), ((x * 7 + y * 3) % 256, (x * y + 40) % 256, (x * 2 + y * 5) % 256,
                                 255 if (x + y) % 7 else 0))
    return im.convert(mode) if mode != "RGBA" else im


def save(im, fmt, **kw):
    buf = io.BytesIO()
    im.save(buf, fmt, **kw)
    return buf.getvalue()


def bmp16(w=12, h=5):
    # 16 bits a pixel with 5-6-5 bit fields, top-down.
    row = (w * 2 + 3) & ~3
    pixels = b"".join(
        b"".join(struct.pack("<H", ((x * 2) << 11) | ((y * 9) << 5) | x) for x in range(w)).ljust(row, b"\0")
        for y in range(h))
    info = struct.pack("<IiiHHIIiiII", 40, w, -h, 1, 16, 3, len(pixels), 2835, 2835, 0, 0)
    masks = struct.pack("<III", 0xF800, 0x07E0, 0x001F)
    offset = 14 + len(info) + len(masks)
    return b"BM" + struct.pack("<IHHI", offset + len(pixels), 0, 0, offset) + info + masks + pixels


def main():
    os.makedirs(OUT, exist_ok=True)
    rgb = picture("RGB")
    seeds = {
        "jpeg-420": head(JPG) + save(rgb, "JPEG", quality=80),
        "jpeg-444-progressive": head(JPG, 1) + save(rgb, "JPEG", quality=90, subsampling=0, progressive=True),
        "jpeg-422": head(JPG, 5, 255) + save(rgb, "JPEG", subsampling=1),
        "jpeg-grey": head(JPG, 3) + save(picture("L"), "JPEG"),
        "jpeg-cmyk": head(JPG, 7) + save(picture("CMYK"), "JPEG"),
        "jpeg-cmyk-progressive": head(JPG, 2, 128) + save(picture("CMYK"), "JPEG", progressive=True),
        "jpeg-as-png": head(PNG) + save(rgb, "JPEG"),
        "jpeg-big-logo-cut": head(JPG, 9, 255, True) + save(picture("RGB", 20, 12), "JPEG"),
        "png-rgba": head(PNG, 4) + save(picture("RGBA"), "PNG"),
        "png-palette": head(PNG, 6) + save(picture("P"), "PNG", transparency=0),
        "png-grey16": head(PNG, 8) + save(picture("L").convert("I"), "PNG"),
        "png-as-gif": head(GIF) + save(picture("RGBA"), "PNG"),
        "png-as-jpeg": head(JPG, 5) + save(picture("RGBA"), "PNG"),
        "gif-transparent": head(GIF, 9) + save(picture("P"), "GIF", transparency=0),
        "gif-interlaced": head(GIF, 1) + save(picture("P"), "GIF", interlace=True),
        "gif-as-bmp": head(BMP) + save(picture("P"), "GIF"),
        "bmp-24": head(BMP, 2) + save(rgb, "BMP"),
        "bmp-8": head(BMP, 9) + save(picture("P"), "BMP"),
        "bmp-1": head(BMP, 5) + save(picture("1"), "BMP"),
        "bmp-16-bitfields": head(BMP, 3) + bmp16(),
        "logo-jpeg-on-png": head(PNG, 9, 255, logo=save(picture("RGB", 10, 8), "JPEG")) + save(rgb, "PNG"),
        "logo-gif-on-jpeg": head(JPG, 1, 255, logo=save(picture("P", 10, 8), "GIF", transparency=0)) +
                            save(rgb, "JPEG"),
        "logo-bmp-on-gif": head(GIF, 5, 255, logo=save(picture("RGB", 10, 8), "BMP")) + save(picture("P"), "GIF"),
    }
    for name, data in seeds.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
