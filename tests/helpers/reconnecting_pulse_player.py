#!/usr/bin/env python3
"""A Pulse-API player that outlives its server, as browsers and call apps do: it plays a signal (a
file of mono float32 samples at 48 kHz, played on both channels) with a short buffer, and when the
server goes it connects again and goes on from where the wall clock says the signal is, so that the
samples it skips are the time it had no server. It prints "connected N" (the frame it goes on from)
at each connection and exits 0 at the end of the signal.

    reconnecting_pulse_player.py SIGNAL_FILE

Only libpulse-simple.so.0 is needed (ctypes), no development headers."""

import array
import ctypes
import sys
import time

RATE = 48000
CHANNELS = 2
BLOCK = 480  # 10 ms
PA_SAMPLE_FLOAT32LE = 5
PA_STREAM_PLAYBACK = 1


class SampleSpec(ctypes.Structure):
    _fields_ = [("format", ctypes.c_int), ("rate", ctypes.c_uint32), ("channels", ctypes.c_uint8)]


class BufferAttr(ctypes.Structure):
    _fields_ = [("maxlength", ctypes.c_uint32), ("tlength", ctypes.c_uint32), ("prebuf", ctypes.c_uint32),
                ("minreq", ctypes.c_uint32), ("fragsize", ctypes.c_uint32)]


def main():
    mono = array.array("f")
    with open(sys.argv[1], "rb") as signal:
        mono.frombytes(signal.read())
    stereo = array.array("f", [0.0]) * (len(mono) * CHANNELS)
    stereo[0::2] = mono
    stereo[1::2] = mono
    data = stereo.tobytes()
    frame_bytes = 4 * CHANNELS

    simple = ctypes.CDLL("libpulse-simple.so.0")
    simple.pa_simple_new.restype = ctypes.c_void_p
    simple.pa_simple_new.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p,
                                     ctypes.c_char_p, ctypes.POINTER(SampleSpec), ctypes.c_void_p,
                                     ctypes.POINTER(BufferAttr), ctypes.POINTER(ctypes.c_int)]
    simple.pa_simple_write.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t,
                                       ctypes.POINTER(ctypes.c_int)]
    simple.pa_simple_free.argtypes = [ctypes.c_void_p]
    sample_format = SampleSpec(PA_SAMPLE_FLOAT32LE, RATE, CHANNELS)
    # 40 ms on the server at most: what a server takes with it when it goes is short.
    none = 0xFFFFFFFF
    attributes = BufferAttr(none, 40 * RATE // 1000 * frame_bytes, none, none, none)
    error = ctypes.c_int(0)

    frame = 0
    began = None  # the wall-clock time of frame 0
    while frame < len(mono):
        stream = simple.pa_simple_new(None, b"reconnecting-player", PA_STREAM_PLAYBACK, None, b"signal",
                                      ctypes.byref(sample_format), None, ctypes.byref(attributes),
                                      ctypes.byref(error))
        if not stream:
            time.sleep(0.02)
            continue
        if began is None:
            began = time.monotonic()
        else:
            frame = int((time.monotonic() - began) * RATE)
        print("connected %d" % frame, flush=True)
        while frame < len(mono):
            end = min(frame + BLOCK, len(mono))
            if simple.pa_simple_write(stream, data[frame * frame_bytes:end * frame_bytes],
                                      (end - frame) * frame_bytes, ctypes.byref(error)) < 0:
                break
            frame = end
        simple.pa_simple_free(stream)
    return 0


if __name__ == "__main__":
    sys.exit(main())
