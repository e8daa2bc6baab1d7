#!/usr/bin/env python3
"""A Pulse-API client that, from one process and one connection, opens a short playback stream,
plays a sine into it, drains it and closes it, again and again, the way call and browser apps
reopen streams. It prints one line per stream, "stream N S", where S is the seconds that stream
took from opening to the end of its drain, and exits 0 after the last one.

    pulse_stream_cycler.py FREQUENCY COUNT [SECONDS_PER_STREAM] [PAUSE]

Only libpulse-simple.so.0 is needed (ctypes), no development headers."""

import ctypes
import math
import struct
import sys
import time

RATE = 48000
CHANNELS = 2
PA_SAMPLE_FLOAT32LE = 5
PA_STREAM_PLAYBACK = 1


class SampleSpec(ctypes.Structure):
    _fields_ = [("format", ctypes.c_int), ("rate", ctypes.c_uint32), ("channels", ctypes.c_uint8)]


def main():
    frequency = float(sys.argv[1])
    count = int(sys.argv[2])
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 0.3
    pause = float(sys.argv[4]) if len(sys.argv) > 4 else 0.0
    simple = ctypes.CDLL("libpulse-simple.so.0")
    simple.pa_simple_new.restype = ctypes.c_void_p
    simple.pa_simple_new.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p,
                                     ctypes.c_char_p, ctypes.POINTER(SampleSpec), ctypes.c_void_p,
                                     ctypes.c_void_p, ctypes.POINTER(ctypes.c_int)]
    simple.pa_simple_write.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t,
                                       ctypes.POINTER(ctypes.c_int)]
    simple.pa_simple_drain.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int)]
    simple.pa_simple_free.argtypes = [ctypes.c_void_p]

    frames = int(RATE * seconds)
    samples = []
    for i in range(frames):
        value = 0.5 * math.sin(2 * math.pi * frequency * i / RATE)
        samples += [value] * CHANNELS
    tone = struct.pack("<%df" % len(samples), *samples)
    sample_format = SampleSpec(PA_SAMPLE_FLOAT32LE, RATE, CHANNELS)
    error = ctypes.c_int(0)
    for n in range(count):
        started = time.monotonic()
        stream = simple.pa_simple_new(None, b"pulse-stream-cycler", PA_STREAM_PLAYBACK, None, b"tone",
                                      ctypes.byref(sample_format), None, None, ctypes.byref(error))
        if not stream:
            sys.exit("cannot open a stream: error %d" % error.value)
        if simple.pa_simple_write(stream, tone, len(tone), ctypes.byref(error)) < 0:
            sys.exit("cannot write: error %d" % error.value)
        if simple.pa_simple_drain(stream, ctypes.byref(error)) < 0:
            sys.exit("cannot drain: error %d" % error.value)
        simple.pa_simple_free(stream)
        print("stream %d %.3f" % (n, time.monotonic() - started), flush=True)
        if pause > 0:
            time.sleep(pause)


if __name__ == "__main__":
    main()
