"""What the tests need: the binary and the private audio session, players of known signals, measures
of what came back, and a scripted stand-in for tavrin."""

from __future__ import annotations

import os
import struct
import subprocess
import sys
import time
from pathlib import Path
from typing import Dict, List, Optional

import numpy
import pytest

import tavrin

BINARY = os.environ.get("TAVRIN_BINARY")
IN_SESSION = BINARY is not None and "TAVRIN_AUDIO_SESSION" in os.environ
needs_session = pytest.mark.skipif(
    not IN_SESSION,
    reason="needs TAVRIN_BINARY and a private audio session: run host/python/run-tests under scripts/with-test-session",
)
REPOSITORY = Path(__file__).resolve().parents[3]
AUDIO_SESSION = REPOSITORY / "scripts" / "audio-session"
WITHOUT_LIBRARY = REPOSITORY / "tests" / "support" / "without-library"

# A tone played at 0.5 counts as audible above this level; a tone that is not there stays below
# the silent one. Wide margins: a loaded machine's capture has dropouts.
AUDIBLE = 0.15
SILENT = 0.01


def tone_file(directory: Path, frequency: int, seconds: float = 30) -> Path:
    """A 48 kHz stereo float WAV of a sine at `frequency`, amplitude 0.5."""
    path = directory / f"tone-{frequency}-{seconds}.wav"
    if not path.exists():
        subprocess.run(
            ["sox", "-n", "-r", "48000", "-c", "2", "-e", "floating-point", "-b", "32", str(path),
             "synth", str(seconds), "sine", str(frequency), "vol", "0.5"],
            check=True,
        )
    return path


def random_signal(seed: int, count: int) -> numpy.ndarray:
    """Seeded pseudo-random float32 samples in [-0.5, 0.5)."""
    return (numpy.random.default_rng(seed).random(count, dtype=numpy.float32) - numpy.float32(0.5)).astype(
        numpy.float32
    )


def signal_file(directory: Path, samples: numpy.ndarray) -> Path:
    """A 48 kHz stereo float WAV with `samples` on both channels, then half a second of silence:
    pw-play leaves out the last few milliseconds of what it plays."""
    path = directory / f"signal-{len(samples)}.wav"
    frames = numpy.repeat(numpy.concatenate([samples, numpy.zeros(24000, numpy.float32)]), 2).astype("<f4")
    data = frames.tobytes()
    # RIFF header of IEEE float (format 3), 2 channels, 48 kHz, 32 bits.
    header = struct.pack(
        "<4sI4s4sIHHIIHH4sI", b"RIFF", 36 + len(data), b"WAVE", b"fmt ", 16, 3, 2, 48000, 48000 * 8, 8, 32,
        b"data", len(data),
    )
    path.write_bytes(header + data)
    return path


class Players:
    """pw-play processes started by a test, all stopped at its end."""

    def __init__(self) -> None:
        self._running: List[subprocess.Popen] = []

    def play(self, path: Path, application_id: Optional[str] = None) -> subprocess.Popen:
        """pw-play, or paplay (a Pulse-API client) announcing an application ID."""
        command = ["pw-play", str(path)]
        if application_id is not None:
            command = ["paplay", f"--property=application.id={application_id}", str(path)]
        player = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        self._running.append(player)
        return player

    def stop(self) -> None:
        for player in self._running:
            if player.poll() is None:
                player.terminate()
        for player in self._running:
            player.wait()


def until_playing(pid: int, timeout: float = 10) -> List[tavrin.Source]:
    """Waits until the process list shows `pid` playing."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        sources = tavrin.list_processes(binary=BINARY)
        if any(source.is_playing and pid in source.pids for source in sources):
            return sources
        time.sleep(0.1)
    raise AssertionError(f"process {pid} did not show up playing within {timeout} s")


def samples_of(data: bytes, metadata: tavrin.Metadata) -> numpy.ndarray:
    """Interleaved samples as float (int16 scaled to [-1, 1)), shape (frames, channels)."""
    if metadata.is_float:
        samples = numpy.frombuffer(data, "<f4").astype(numpy.float64)
    else:
        samples = numpy.frombuffer(data, "<i2") / 32768.0
    return samples.reshape(-1, metadata.channels)


def tone_level(samples: numpy.ndarray, sample_rate: int, frequency: float) -> float:
    """The amplitude of the sine at `frequency` in the one-channel `samples` (Goertzel)."""
    coefficient = 2 * numpy.cos(2 * numpy.pi * frequency / sample_rate)
    previous = before_previous = 0.0
    for sample in numpy.asarray(samples, dtype=numpy.float64).tolist():
        previous, before_previous = sample + coefficient * previous - before_previous, previous
    power = previous * previous + before_previous * before_previous - coefficient * previous * before_previous
    return 2 * float(numpy.sqrt(max(power, 0.0))) / len(samples)


def session_environment(directory: str) -> Dict[str, Optional[str]]:
    """The variables that reach the audio session in `directory` (None: unset)."""
    output = subprocess.run([str(AUDIO_SESSION), "env", directory], check=True, capture_output=True, text=True)
    environment: Dict[str, Optional[str]] = {}
    for line in output.stdout.splitlines():
        if line.startswith("export "):
            name, _, value = line[len("export ") :].partition("=")
            environment[name] = value.strip("'")
        elif line.startswith("unset "):
            for name in line[len("unset ") :].split():
                environment[name] = None
    return environment


def session_pids(directory: str) -> List[int]:
    """The session's processes, in start order: the bus, pipewire, wireplumber, pipewire-pulse."""
    return [int(line) for line in Path(directory, "pids").read_text().split()]


# --- A scripted stand-in for tavrin -------------------------------------------------------------------

FAKE = Path(__file__).with_name("fake_tavrin.py")


def fake_binary(directory: Path, scenario: str, marker: Optional[Path] = None) -> Path:
    """An executable that plays `scenario` of fake_tavrin.py (and touches `marker` when it starts)."""
    path = directory / f"fake-{scenario}"
    touch = f'touch "{marker}"\n' if marker is not None else ""
    path.write_text(f'#!/bin/sh\n{touch}exec "{sys.executable}" "{FAKE}" {scenario} "$@"\n')
    path.chmod(0o755)
    return path


def children_running(name: str) -> List[int]:
    """This process's children called `name` that have not ended."""
    pids = []
    for task in Path("/proc/self/task").iterdir():
        for child in (task / "children").read_text().split():
            try:
                stat = Path(f"/proc/{child}/stat").read_text()
            except FileNotFoundError:
                continue
            command, state = stat[stat.index("(") + 1 : stat.rindex(")")], stat[stat.rindex(")") + 2]
            if command == name and state != "Z":
                pids.append(int(child))
    return pids


def process_gone(pid: int) -> bool:
    """The process `pid` has exited and been reaped (or is a zombie of no one of ours)."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    status = Path(f"/proc/{pid}/stat").read_text().split()[2]
    return status == "Z"

