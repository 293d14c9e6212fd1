#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Writes what Pillow makes of every frame of animated GIFs: each frame as OUTDIR/N-K.png (RGBA,
N the GIF's place in the list, K the frame's), and on standard output one line a GIF,
"N<TAB>frames<TAB>loop<TAB>delays": the loop count as Qt reports it (-1 forever, 0 without a
loop extension, otherwise the repeats after the first play), and each frame's delay as the GIF
gives it, in milliseconds, separated by commas.

Pillow keeps the disposal of the last frame that gave one for a frame that gives none, where
browsers take none: the GIFs given must give one for every frame.

    every_frame.py OUTDIR GIF...
"""
import os
import sys

from PIL import Image


def main():
    outdir, paths = sys.argv[1], sys.argv[2:]
    for number, path in enumerate(paths):
        with Image.open(path) as image:
            frames = getattr(image, "n_frames", 1)
            delays = []
            for index in range(frames):
                image.seek(index)
                image.convert("RGBA").save(os.path.join(outdir, f"{number}-{index}.png"))
                delays.append(str(image.info.get("duration", 0)))
            loop = image.info.get("loop")
            loop = 0 if loop is None else -1 if loop == 0 else loop
        print(f"{number}\t{frames}\t{loop}\t{','.join(delays)}")


main()
