"""A scripted stand-in for tavrin: it speaks the same protocol and plays one scenario, named by its
first argument, so that the library's handling of each can be shown without an audio server.

stdout carries a byte pattern (the byte at offset i is i % 251), so a lost, doubled or reordered
byte shows anywhere in the stream."""

import json
import os
import signal
import sys
import time

stopping = False


def on_stop(number, frame):
    global stopping
    stopping = True


def line(kind, data=None):
    envelope = {"timestamp": "2026-12-17T06:00:00.250Z", "message_type": kind}
    if data is not None:
        envelope["data"] = data
    os.write(2, (json.dumps(envelope) + "\n").encode())


def log(level, message, **context):
    line(level, {"message": message, **({"context": context} if context else {})})


def metadata(rate=1000, channels=1, bits=32, is_float=True, encoding="pcm_f32le"):
    line("metadata", {"sample_rate": float(rate), "channels_per_frame": channels, "bits_per_channel": bits,
                      "is_float": is_float, "capture_mode": "audio", "encoding": encoding})
    line("stream_start")


offset = 0


def audio(count, pieces=(1, 7, 333, 1000, 64, 2)):
    """Writes the next `count` bytes of the pattern in pieces of uneven sizes."""
    global offset
    index = 0
    while count > 0:
        size = min(count, pieces[index % len(pieces)])
        os.write(1, bytes((offset + i) % 251 for i in range(size)))
        offset += size
        count -= size
        index += 1


def wait_for_stop():
    while not stopping:
        time.sleep(0.01)
    log("info", "Received SIGINT, initiating graceful shutdown...")


def main():
    signal.signal(signal.SIGINT, on_stop)
    scenario, arguments = sys.argv[1], sys.argv[2:]
    if scenario != "loader":
        log("info", "Starting Tavrin...")
    if scenario in ("microphone", "echo_cancel"):
        # 1000 Hz float, the system audio then the microphone: 1600 bytes a chunk of 0.2 s.
        described = {"sample_rate": 1000.0, "channels_per_frame": 2, "bits_per_channel": 32,
                     "is_float": True, "capture_mode": "audio_and_microphone", "device_name": "USB Headset",
                     "device_uid": "alsa_input.usb", "encoding": "pcm_f32le",
                     "channel_tracks": ["system", "microphone"]}
        if scenario == "echo_cancel":
            described["echo_cancel"] = "webrtc"
        line("metadata", described)
        line("stream_start")
        audio(2 * 1600)
        wait_for_stop()
        line("stream_stop")
    elif scenario == "microphones":
        sys.stdout.write('{"microphones":[{"id":"alsa_input.usb","name":"USB Headset","isDefault":true}]}\n')
    elif scenario == "stream":
        # 1000 Hz mono float: 800 bytes a chunk of 0.2 s.
        metadata()
        audio(5 * 800 + 123)
        wait_for_stop()
        # The rest of the last chunk, a whole chunk and a tail that fills no chunk, as a converter leaves.
        audio(677 + 800 + 40)
        line("stream_stop")
    elif scenario == "flood":
        # Far more than a pipe holds: the write blocks until the host reads.
        metadata()
        audio(1000 * 800, pieces=(65536,))
        log("info", "All audio written")
        wait_for_stop()
        line("stream_stop")
    elif scenario == "gap":
        if "--sample-rate" in arguments:
            metadata(16000, 1, 16, False, "pcm_s16le")
        else:
            metadata(48000)
        log("error", "Captured audio dropped: the capture buffer overflowed", dropped_frames="4800",
            dropped_seconds="0.1", buffer_seconds="10.0", reason="the audio was not taken out in time")
        wait_for_stop()
        line("stream_stop")
    elif scenario == "gaps":
        # 1000 Hz mono float (800 bytes a chunk): a drop after two chunks' worth, a stall after one
        # more (its return told while no audio comes), and a stop in a gap after the last one.
        metadata()
        audio(2 * 800)
        log("error", "Captured audio dropped: the capture buffer overflowed", dropped_frames="100",
            dropped_seconds="0.1", buffer_seconds="10.0", reason="the audio was not taken out in time",
            gap_frames="100", gap_seconds="0.1")
        audio(800)
        log("error", "No audio has come from the audio server for a while; the capture is stalled", seconds="2.0")
        log("info", "Audio comes from the audio server again; the capture had none for a while",
            stalled_seconds="0.3", gap_frames="300", gap_seconds="0.3")
        wait_for_stop()
        audio(800)
        line("stream_stop")
        log("info", "The capture stopped during a gap in the audio from the audio server", gap_frames="50",
            gap_seconds="0.05")
    elif scenario == "fail":
        log("error", "Failed to translate process IDs to audio objects", failed_pids="4711",
            suggestion="Check that the process IDs exist and are running")
        os.write(2, b"Error: failure\n")
        sys.exit(1)
    elif scenario == "lost":
        metadata()
        audio(2 * 800)
        log("error", "Audio capture lost", error="connection error")
        log("error", "Audio device is no longer alive")
        line("stream_stop")
        os.write(2, b"Error: failure\n")
        sys.exit(1)
    elif scenario == "watch-restart":
        # A watch whose server went after it answered, and the list once one answers again.
        os.write(1, b'{"sources":[]}\n')
        log("error", "Lost the connection to the audio server", error="connection error")
        log("error", "Failed to connect to the audio server", error="cannot connect")
        time.sleep(0.1)
        os.write(1, b'{"sources":[{"pids":[7],"name":"p","bundleId":"","isPlaying":true}]}\n')
        time.sleep(60)
    elif scenario == "stubborn":
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        metadata()
        time.sleep(60)
    elif scenario == "killed":
        metadata()
        audio(800 + 3)
        os.kill(os.getpid(), signal.SIGKILL)
    elif scenario == "bad-metadata":
        line("metadata", {"sample_rate": "fast", "channels_per_frame": 1})
        wait_for_stop()
    elif scenario == "loader":
        os.write(2, b"tavrin: error while loading shared libraries: libpipewire-0.3.so.0: cannot open shared "
                    b"object file: No such file or directory\n")
        sys.exit(127)
    else:
        sys.exit(f"fake tavrin: no scenario {scenario}")


main()
