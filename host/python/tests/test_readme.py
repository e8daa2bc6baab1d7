"""The README's example, run as written against the real binary while a tone plays."""

import re
import subprocess
import sys
import wave
from pathlib import Path

import numpy

from support import AUDIBLE, needs_session, tone_file, tone_level, until_playing

README = Path(__file__).resolve().parents[1] / "README.md"


@needs_session
def test_the_readme_example_records_5_s_of_16khz_mono_to_a_wav_file(media, players, tmp_path):
    example = re.search(r"```python\n(.*?)```", README.read_text(), re.DOTALL).group(1)
    (tmp_path / "example.py").write_text(example)
    player = players.play(tone_file(media, 440))
    until_playing(player.pid)
    # The installed package, in an application's own directory.
    run = subprocess.run([sys.executable, "example.py"], cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    with wave.open(str(tmp_path / "recording.wav")) as wav:
        assert (wav.getnchannels(), wav.getsampwidth(), wav.getframerate()) == (1, 2, 16000)
        assert wav.getnframes() == 5 * 16000
        frames = wav.readframes(wav.getnframes())
    samples = numpy.frombuffer(frames, "<i2")[16000:] / 32768.0
    assert tone_level(samples, 16000, 440) > AUDIBLE
