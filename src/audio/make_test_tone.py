#!/usr/bin/env python3
"""Writes test_tone.wav: the chime the sound test plays.

3.0 s of 48000 Hz mono 16-bit PCM (288044 bytes with its 44-byte header): four notes near 523, 659, 784 and
1047 Hz, each with a weaker partial an octave above, entering one after another within the first half second,
sustaining together and fading towards the end. The loudest sample is exactly 10361 (-10 dBFS).

Usage: make_test_tone.py [output path]   (default: test_tone.wav beside this script)
"""
import math
import os
import struct
import sys

RATE = 48000
SECONDS = 3.0
PEAK = 10361
NOTES = [523.25, 659.25, 783.99, 1046.50]
ENTRIES = [0.0, 0.12, 0.24, 0.36]  # seconds
PARTIAL = 0.3  # level of the octave partial
ATTACK = 0.01  # seconds
FADE_START = 1.8  # seconds


def envelope(t, entry):
    if t < entry:
        return 0.0
    since = t - entry
    level = min(1.0, since / ATTACK)
    level *= math.exp(-0.35 * since)  # a gentle decay while the notes sustain
    if t > FADE_START:
        x = (t - FADE_START) / (SECONDS - FADE_START)
        level *= 0.5 * (1.0 + math.cos(math.pi * min(1.0, x)))
    return level


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "test_tone.wav")
    frames = int(RATE * SECONDS)
    raw = []
    for i in range(frames):
        t = i / RATE
        v = 0.0
        for f, entry in zip(NOTES, ENTRIES):
            e = envelope(t, entry)
            if e:
                ph = 2.0 * math.pi * f * (t - entry)
                v += e * (math.sin(ph) + PARTIAL * math.sin(2.0 * ph))
        raw.append(v)
    scale = PEAK / max(abs(v) for v in raw)
    samples = [int(round(v * scale)) for v in raw]
    assert max(abs(s) for s in samples) == PEAK
    data = struct.pack("<%dh" % frames, *samples)
    header = struct.pack("<4sI4s4sIHHIIHH4sI", b"RIFF", 36 + len(data), b"WAVE", b"fmt ", 16, 1, 1, RATE,
                         RATE * 2, 2, 16, b"data", len(data))
    with open(out, "wb") as f:
        f.write(header + data)


if __name__ == "__main__":
    main()
