#!/usr/bin/env python3
"""A Pulse-API client that connects and stays silent, the way a browser keeps its connection while
nothing plays. It prints "connected" once the server has accepted it; on SIGUSR1 it opens a
playback stream and plays a sine (stereo float32 at 48 kHz) at the given frequency until killed.

    silent_pulse_client.py FREQUENCY [AMPLITUDE]

Only libpulse.so.0 is needed (ctypes), no development headers."""

import ctypes
import math
import signal
import struct
import sys
import time

RATE = 48000
CHANNELS = 2
PA_SAMPLE_FLOAT32LE = 5
PA_CONTEXT_READY = 4
PA_CONTEXT_FAILED = 5
PA_STREAM_READY = 2
PA_STREAM_FAILED = 3


class SampleSpec(ctypes.Structure):
    _fields_ = [("format", ctypes.c_int), ("rate", ctypes.c_uint32), ("channels", ctypes.c_uint8)]


def main():
    frequency = float(sys.argv[1])
    amplitude = float(sys.argv[2]) if len(sys.argv) > 2 else 0.5
    pa = ctypes.CDLL("libpulse.so.0")
    pa.pa_mainloop_new.restype = ctypes.c_void_p
    pa.pa_mainloop_get_api.restype = ctypes.c_void_p
    pa.pa_mainloop_get_api.argtypes = [ctypes.c_void_p]
    pa.pa_mainloop_iterate.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p]
    pa.pa_context_new.restype = ctypes.c_void_p
    pa.pa_context_new.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
    pa.pa_context_connect.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_void_p]
    pa.pa_context_get_state.argtypes = [ctypes.c_void_p]
    pa.pa_stream_new.restype = ctypes.c_void_p
    pa.pa_stream_new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.POINTER(SampleSpec), ctypes.c_void_p]
    pa.pa_stream_connect_playback.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p, ctypes.c_int,
                                              ctypes.c_void_p, ctypes.c_void_p]
    pa.pa_stream_get_state.argtypes = [ctypes.c_void_p]
    pa.pa_stream_writable_size.restype = ctypes.c_size_t
    pa.pa_stream_writable_size.argtypes = [ctypes.c_void_p]
    pa.pa_stream_write.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p,
                                   ctypes.c_int64, ctypes.c_int]

    play = []
    signal.signal(signal.SIGUSR1, lambda *_: play.append(True))

    loop = pa.pa_mainloop_new()
    context = pa.pa_context_new(pa.pa_mainloop_get_api(loop), b"silent-pulse-client")
    if pa.pa_context_connect(context, None, 0, None) < 0:
        sys.exit("cannot connect")
    while pa.pa_context_get_state(context) != PA_CONTEXT_READY:
        if pa.pa_context_get_state(context) == PA_CONTEXT_FAILED:
            sys.exit("connection failed")
        pa.pa_mainloop_iterate(loop, 1, None)
    print("connected", flush=True)

    while not play:
        pa.pa_mainloop_iterate(loop, 0, None)
        time.sleep(0.01)

    sample_format = SampleSpec(PA_SAMPLE_FLOAT32LE, RATE, CHANNELS)
    stream = pa.pa_stream_new(context, b"tone", ctypes.byref(sample_format), None)
    pa.pa_stream_connect_playback(stream, None, None, 0, None, None)
    while pa.pa_stream_get_state(stream) != PA_STREAM_READY:
        if pa.pa_stream_get_state(stream) == PA_STREAM_FAILED:
            sys.exit("stream failed")
        pa.pa_mainloop_iterate(loop, 1, None)
    print("playing", flush=True)

    step = 2.0 * math.pi * frequency / RATE
    frame = 0
    while True:
        writable = pa.pa_stream_writable_size(stream) // (4 * CHANNELS)
        if writable > 0:
            samples = []
            for n in range(frame, frame + writable):
                value = amplitude * math.sin(step * n)
                samples += (value, value)
            frame += writable
            data = struct.pack("<%df" % len(samples), *samples)
            pa.pa_stream_write(stream, data, len(data), None, 0, 0)
        pa.pa_mainloop_iterate(loop, 1, None)


if __name__ == "__main__":
    main()
