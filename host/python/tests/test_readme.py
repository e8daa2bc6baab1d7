"""The README's examples, run as written against the real binary while a tone plays."""

import re
import signal
import struct
import subprocess
import sys
import time
import wave
from pathlib import Path

import numpy

from support import AUDIBLE, needs_session, tone_file, tone_level, until_playing

README = Path(__file__).resolve().parents[1] / "README.md"
EXAMPLES = re.findall(r"```python\n(.*?)```", README.read_text(), re.DOTALL)


def readme_example(marker):
    """The one example of the README that holds this text (new examples may come before it)."""
    found = [text for text in EXAMPLES if marker in text]
    assert len(found) == 1, f"{len(found)} examples hold {marker!r}"
    return found[0]


def start_example(marker, media, players, directory):
    """The example, in an application's own directory with the installed package, while a tone plays."""
    (directory / "example.py").write_text(readme_example(marker))
    player = players.play(tone_file(media, 440))
    until_playing(player.pid)
    # Ctrl-C reaches it as it reaches a program started from a terminal, also where this suite runs
    # in the background of a script without job control, which starts everything with SIGINT
    # ignored (and Python then keeps ignoring it instead of raising KeyboardInterrupt).
    return subprocess.Popen(
        [sys.executable, "example.py"],
        cwd=directory,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),
    )


@needs_session
def test_the_readme_example_records_5_s_of_16khz_mono_to_a_wav_file(media, players, tmp_path):
    example = start_example('wave.open("recording.wav"', media, players, tmp_path)
    out, err = example.communicate(timeout=60)
    assert example.returncode == 0, err
    with wave.open(str(tmp_path / "recording.wav")) as wav:
        assert (wav.getnchannels(), wav.getsampwidth(), wav.getframerate()) == (1, 2, 16000)
        assert wav.getnframes() == 5 * 16000
        frames = wav.readframes(wav.getnframes())
    samples = numpy.frombuffer(frames, "<i2")[16000:] / 32768.0
    assert tone_level(samples, 16000, 440) > AUDIBLE


@needs_session
def test_the_readme_float_example_leaves_a_whole_wav_file_at_ctrl_c(media, players, tmp_path):
    example = start_example('"meeting.wav"', media, players, tmp_path)
    path = tmp_path / "meeting.wav"
    deadline = time.monotonic() + 20
    while (not path.exists() or path.stat().st_size < 44 + 48000 * 4 * 2) and time.monotonic() < deadline:
        time.sleep(0.1)
    example.send_signal(signal.SIGINT)
    out, err = example.communicate(timeout=30)
    assert example.returncode == 0, err
    data = path.read_bytes()
    riff, fmt, channels, rate, bits, data_bytes = (
        struct.unpack_from("<I", data, 4)[0],
        struct.unpack_from("<H", data, 20)[0],
        struct.unpack_from("<H", data, 22)[0],
        struct.unpack_from("<I", data, 24)[0],
        struct.unpack_from("<H", data, 34)[0],
        struct.unpack_from("<I", data, 40)[0],
    )
    # IEEE float (3), mono, 48 kHz, 32 bits; the header counts every byte written.
    assert (fmt, channels, rate, bits) == (3, 1, 48000, 32)
    assert data_bytes == len(data) - 44 >= 48000 * 4 * 2 and riff == len(data) - 8
    samples = numpy.frombuffer(data[44:], "<f4")[-48000:]
    assert tone_level(samples, 48000, 440) > AUDIBLE


@needs_session
def test_the_readme_asyncio_example_prints_the_format_and_ten_chunks(media, players, tmp_path):
    example = start_example("capture_async", media, players, tmp_path)
    out, err = example.communicate(timeout=60)
    assert example.returncode == 0, err
    lines = out.splitlines()
    assert lines[0] == (
        "Metadata(sample_rate=16000, channels=1, bits_per_channel=16, is_float=False, encoding='pcm_s16le', "
        "tracks=('system',), device_uid=None, device_name=None, echo_cancel=None)"
    )
    assert len(lines) == 11 and all(line.startswith("3200 frames, loudest ") for line in lines[1:]), out
    assert float(lines[-1].rsplit(" ", 1)[1]) > AUDIBLE


@needs_session
def test_the_readme_meeting_recorder_leaves_two_whole_tracks_of_one_length_at_ctrl_c(media, players, tmp_path):
    example = start_example("microphone=True", media, players, tmp_path)
    system, microphone = tmp_path / "system.wav", tmp_path / "microphone.wav"
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and not all(
        path.exists() and path.stat().st_size >= 44 + 16000 * 2 for path in (system, microphone)
    ):
        time.sleep(0.1)
    example.send_signal(signal.SIGINT)
    out, err = example.communicate(timeout=30)
    assert example.returncode == 0, err
    tracks = {}
    for path in (system, microphone):
        with wave.open(str(path)) as wav:
            assert (wav.getnchannels(), wav.getsampwidth(), wav.getframerate()) == (1, 2, 16000)
            tracks[path.name] = numpy.frombuffer(wav.readframes(wav.getnframes()), "<i2") / 32768.0
    # One frame of each track per frame captured: the two files are the same length.
    assert len(tracks["system.wav"]) == len(tracks["microphone.wav"]) >= 16000
    assert tone_level(tracks["system.wav"][-16000:], 16000, 440) > AUDIBLE
