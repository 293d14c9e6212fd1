#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Writes what two decoders as tolerant as browsers make of GIFs: Pillow's first frame of each,
as OUTDIR/N.png (RGBA, N the GIF's place in the list), and on standard output one line a GIF,
"N<TAB>pillow<TAB>gifsicle", each 1 when that decoder reads the whole file, 0 when it refuses.

    first_frames.py OUTDIR GIF...
"""
import os
import subprocess
import sys

from PIL import Image


def pillow_reads(path, out):
    try:
        with Image.open(path) as image:
            image.convert("RGBA").save(out)
            # The other frames too, as far as they go.
            for index in range(1, getattr(image, "n_frames", 1)):
                image.seek(index)
                image.load()
        return 1
    except Exception:  # any refusal of Pillow's, whatever its kind
        return 0


def gifsicle_reads(path):
    done = subprocess.run(["gifsicle", "--info", path], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL, check=False)
    return 1 if done.returncode == 0 else 0


def main():
    outdir, paths = sys.argv[1], sys.argv[2:]
    for number, path in enumerate(paths):
        pillow = pillow_reads(path, os.path.join(outdir, f"{number}.png"))
        print(f"{number}\t{pillow}\t{gifsicle_reads(path)}")


main()
