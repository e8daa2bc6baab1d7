"""Captures with the real binary in a private PipeWire session, of tones and signals played there."""

import asyncio
import subprocess
import sys
import time

import numpy
import pytest

import tavrin
from support import (
    AUDIBLE,
    AUDIO_SESSION,
    BINARY,
    WITHOUT_LIBRARY,
    SILENT,
    needs_session,
    process_gone,
    random_signal,
    samples_of,
    session_environment,
    session_pids,
    signal_file,
    tone_file,
    tone_level,
    until_playing,
)

pytestmark = needs_session


def take(cap, count, skip=2):
    """`count` chunks, after `skip` chunks of settling time."""
    chunks = []
    for chunk in cap:
        if skip > 0:
            skip -= 1
        else:
            chunks.append(chunk)
            if len(chunks) == count:
                return chunks
    raise AssertionError("the capture ended early")


def test_the_default_capture_is_float_mono_with_the_tone_in_whole_chunks_and_stops_cleanly(media, players):
    player = players.play(tone_file(media, 440))
    until_playing(player.pid)
    logs = []
    with tavrin.capture(binary=BINARY, on_log=logs.append) as cap:
        assert cap.metadata == tavrin.Metadata(48000, 1, 32, True, "pcm_f32le")
        chunks = take(cap, 3)
    samples = samples_of(b"".join(chunks), cap.metadata)[:, 0]
    assert tone_level(samples, 48000, 440) > AUDIBLE
    assert tone_level(samples, 48000, 1000) < SILENT
    # 0.2 s of 48 kHz float mono per chunk.
    assert {len(chunk) for chunk in chunks} == {9600 * 4}
    assert cap.returncode == 0 and cap.error is None
    assert logs[0].message == "Starting Tavrin..."
    assert "Received SIGINT, initiating graceful shutdown..." in [entry.message for entry in logs]
    assert cap.logs == logs


def test_a_16khz_stereo_capture_has_the_tone_on_both_channels(media, players):
    player = players.play(tone_file(media, 1000))
    until_playing(player.pid)
    with tavrin.capture(sample_rate=16000, stereo=True, chunk_duration=0.5, binary=BINARY) as cap:
        assert cap.metadata == tavrin.Metadata(16000, 2, 16, False, "pcm_s16le")
        chunks = take(cap, 2, skip=1)
    assert {len(chunk) for chunk in chunks} == {8000 * 4}
    samples = samples_of(b"".join(chunks), cap.metadata)
    for channel in (0, 1):
        assert tone_level(samples[:, channel], 16000, 1000) > AUDIBLE, f"channel {channel}"


@pytest.mark.parametrize(
    "selection, heard, unheard",
    [("include_processes", 440, 1000), ("exclude_processes", 1000, 440)],
)
def test_the_player_chosen_by_its_pid(media, players, selection, heard, unheard):
    chosen = players.play(tone_file(media, 440))
    other = players.play(tone_file(media, 1000))
    until_playing(chosen.pid)
    until_playing(other.pid)
    with tavrin.capture(binary=BINARY, **{selection: [chosen.pid]}) as cap:
        samples = samples_of(b"".join(take(cap, 4)), cap.metadata)[:, 0]
    assert tone_level(samples, 48000, heard) > AUDIBLE
    assert tone_level(samples, 48000, unheard) < SILENT


def test_the_players_chosen_by_their_application(media, players):
    chosen = players.play(tone_file(media, 440), application_id="org.tavrin.PythonTest")
    other = players.play(tone_file(media, 1000))
    until_playing(chosen.pid)
    until_playing(other.pid)
    with tavrin.capture(binary=BINARY, include_apps=["org.tavrin.PythonTest"]) as cap:
        samples = samples_of(b"".join(take(cap, 4)), cap.metadata)[:, 0]
    assert tone_level(samples, 48000, 440) > AUDIBLE
    assert tone_level(samples, 48000, 1000) < SILENT


def test_a_consumer_paused_for_4_seconds_gets_every_sample_of_the_signal_played_meanwhile(media, players):
    signal = random_signal(20261217, 48000 * 5)
    # A quarter second of silence before the signal: a stream that starts during a capture may
    # play a cycle or two before the capture's links to it are ready (tavrin then says so; the
    # engine's newcomer test holds that). This test is about the reader's pause.
    lead_in = numpy.zeros(12000, numpy.float32)
    with tavrin.capture(binary=BINARY) as cap:
        cap.metadata
        player = players.play(signal_file(media, numpy.concatenate([lead_in, signal])))
        # Nothing reads: the pipe fills, then tavrin's own buffer.
        time.sleep(4)
        captured = []
        for chunk in cap:
            captured.append(chunk)
            if player.poll() is not None:
                break
        time.sleep(0.5)
        cap.stop()
        captured += list(cap)
    assert cap.gaps == []
    samples = numpy.frombuffer(b"".join(captured), "<f4")
    starts = numpy.flatnonzero(samples == signal[0])
    start = next((int(i) for i in starts if numpy.array_equal(samples[i : i + 3], signal[:3])), None)
    assert start is not None, "the start of the signal is not in the capture"
    got = samples[start : start + len(signal)]
    matching = len(got) if numpy.array_equal(got, signal) else int(numpy.argmax(got != signal[: len(got)]))
    assert matching == len(signal), f"the capture departs from the signal after {matching} of {len(signal)} samples"


@pytest.mark.parametrize(
    "frames, channels, options",
    [(9600, 1, {}), (1600, 2, {"stereo": True, "sample_rate": 16000, "chunk_duration": 0.1})],
)
def test_arrays_are_float32_frames_by_channels(media, players, frames, channels, options):
    player = players.play(tone_file(media, 440))
    until_playing(player.pid)
    with tavrin.capture(binary=BINARY, **options) as cap:
        arrays = []
        for array in cap.arrays():
            arrays.append(array)
            if len(arrays) == 6:
                break
    for array in arrays:
        assert array.dtype == numpy.float32
        assert array.shape == (frames, channels)
        assert numpy.abs(array).max() <= 1.0
    # The tone at 0.5, on every channel, once the capture has settled.
    assert numpy.abs(numpy.concatenate(arrays[2:])).max(axis=0) == pytest.approx([0.5] * channels, abs=0.1)


def test_arrays_without_numpy_say_what_is_missing(monkeypatch):
    monkeypatch.setitem(sys.modules, "numpy", None)
    with tavrin.capture(binary=BINARY) as cap:
        with pytest.raises(ImportError, match=r"arrays\(\) needs numpy.*python3-numpy"):
            next(cap.arrays())


def test_leaving_the_with_block_ends_the_process(media, players):
    with tavrin.capture(binary=BINARY) as cap:
        next(cap)
    assert cap.returncode == 0
    assert process_gone(cap.pid)
    # Left at once, before tavrin is ready: the stop waits for it, and the capture ends normally.
    with tavrin.capture(binary=BINARY) as cap:
        pass
    assert cap.returncode == 0 and cap.error is None
    assert process_gone(cap.pid)
    # Left by an exception of the block: that exception goes on, and tavrin ends all the same.
    with pytest.raises(KeyError):
        with tavrin.capture(binary=BINARY) as cap:
            next(cap)
            raise KeyError("the application's own")
    assert cap.returncode == 0 and cap.error is None
    assert process_gone(cap.pid)


def test_the_asyncio_form_captures_the_tone_and_stops(media, players):
    player = players.play(tone_file(media, 440))
    until_playing(player.pid)

    async def run():
        chunks, arrays = [], []
        async with tavrin.capture_async(sample_rate=16000, binary=BINARY) as cap:
            assert cap.metadata == tavrin.Metadata(16000, 1, 16, False, "pcm_s16le")
            async for chunk in cap:
                chunks.append(chunk)
                if len(chunks) == 5:
                    break
            async for array in cap.arrays():
                arrays.append(array)
                if len(arrays) == 2:
                    break
        # The process list in the same loop, while the capture has ended.
        sources = await tavrin.list_processes_async(binary=BINARY)
        return cap, chunks, arrays, sources

    cap, chunks, arrays, sources = asyncio.run(run())
    assert cap.returncode == 0 and process_gone(cap.pid)
    assert {len(chunk) for chunk in chunks} == {3200 * 2}
    assert tone_level(samples_of(b"".join(chunks[2:]), cap.metadata)[:, 0], 16000, 440) > AUDIBLE
    assert [array.shape for array in arrays] == [(3200, 1)] * 2
    assert any(player.pid in source.pids for source in sources)


@pytest.fixture
def without_resampler(tmp_path):
    """The binary run with libsoxr hidden (tests/support/without-library): it cannot convert."""
    wrapper = tmp_path / "tavrin-without-libsoxr"
    wrapper.write_text(f'#!/bin/sh\nexec "{WITHOUT_LIBRARY}" libsoxr.so.0 "{BINARY}" "$@"\n')
    wrapper.chmod(0o755)
    return str(wrapper)


def test_a_format_other_than_the_one_asked_for_is_a_format_mismatch_and_no_audio(without_resampler):
    cap = tavrin.capture(sample_rate=16000, binary=without_resampler)
    with pytest.raises(tavrin.TavrinError) as raised:
        cap.metadata
    error = raised.value
    assert error.code == tavrin.FORMAT_MISMATCH
    assert str(error).startswith(
        "tavrin announced pcm_f32le at 48000 Hz, mono where pcm_s16le at 16000 Hz, mono was asked for "
        "(Cannot load the resampler library (library: libsoxr.so.0, "
    ), str(error)
    assert "Failed to create audio converter, using original format (error: creationFailed)" in str(error)
    # No chunk of the other format: the iteration raises the same error.
    with pytest.raises(tavrin.TavrinError) as again:
        next(cap)
    assert again.value is error and cap.error is error
    assert process_gone(cap.pid)

    async def enter():
        async with tavrin.capture_async(sample_rate=16000, binary=without_resampler):
            raise AssertionError("entered with another format")

    with pytest.raises(tavrin.TavrinError) as raised:
        asyncio.run(enter())
    assert raised.value.code == tavrin.FORMAT_MISMATCH


@pytest.fixture
def no_server(tmp_path, monkeypatch):
    """An environment in which no audio server can be reached."""
    for name in ("XDG_RUNTIME_DIR", "PIPEWIRE_RUNTIME_DIR"):
        monkeypatch.setenv(name, str(tmp_path))
    monkeypatch.setenv("PIPEWIRE_REMOTE", "pipewire-0")


NO_SERVER_CALLS = {
    "capture": lambda: list(tavrin.capture(binary=BINARY)),
    "capture metadata": lambda: tavrin.capture(binary=BINARY).metadata,
    "capture_async": lambda: asyncio.run(tavrin.capture_async(binary=BINARY).start()),
    "list_processes": lambda: tavrin.list_processes(binary=BINARY),
    "list_processes_async": lambda: asyncio.run(tavrin.list_processes_async(binary=BINARY)),
    "watch_processes": lambda: next(tavrin.watch_processes(binary=BINARY)),
}


@pytest.mark.parametrize("call", NO_SERVER_CALLS.values(), ids=NO_SERVER_CALLS.keys())
def test_no_audio_server_is_a_tavrin_error_naming_the_cause(no_server, call):
    with pytest.raises(tavrin.TavrinError) as raised:
        call()
    assert raised.value.code == tavrin.NO_AUDIO_SERVER
    assert str(raised.value).startswith(
        "Failed to connect to the audio server (error: no audio server (PipeWire or PulseAudio) could be reached)"
    ), str(raised.value)


def test_a_lost_audio_server_raises_after_the_audio(monkeypatch):
    # A session of its own: the test ends its server.
    directory = subprocess.run([str(AUDIO_SESSION), "start"], check=True, capture_output=True, text=True).stdout.strip()
    try:
        for name, value in session_environment(directory).items():
            if value is None:
                monkeypatch.delenv(name, raising=False)
            else:
                monkeypatch.setenv(name, value)
        chunks = []
        with pytest.raises(tavrin.TavrinError) as raised:
            with tavrin.capture(binary=BINARY, server_wait=0) as cap:
                for chunk in cap:
                    chunks.append(chunk)
                    if len(chunks) == 3:
                        subprocess.run(["kill", "-KILL", str(session_pids(directory)[1])], check=True)
        error = raised.value
        assert error.code == tavrin.COMMAND_FAILED and error.exit_status == 1
        # The message leads with the cause (tavrin's first line about it comes from whichever of its
        # threads notices first); the lines that follow it are in the error too.
        cause = error.error_logs[0]
        assert cause.context["error"].startswith("connection error"), str(error)
        assert str(error).startswith(f"{cause}; ")
        assert "Audio capture lost" in [entry.message for entry in error.error_logs]
        assert len(chunks) >= 3 and all(len(chunk) == 9600 * 4 for chunk in chunks)
        assert process_gone(cap.pid)
    finally:
        subprocess.run([str(AUDIO_SESSION), "stop", directory], check=True)


# A host that ends without stopping its capture: at interpreter exit the library stops it; a host
# that dies outright leaves tavrin to its next write into a pipe that nobody reads (SIGPIPE).
HOST_ENDINGS = {
    "the script ends": "",
    "the process dies": "os._exit(3)",
}


@pytest.mark.parametrize("ending", HOST_ENDINGS.values(), ids=HOST_ENDINGS.keys())
def test_tavrin_does_not_outlive_its_host(ending):
    script = (
        "import os, sys, tavrin\n"
        f"cap = tavrin.capture(binary={BINARY!r})\n"
        "next(cap)\n"
        "print(cap.pid, flush=True)\n"
        f"{ending}\n"
    )
    host = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=30)
    pid = int(host.stdout)
    deadline = time.monotonic() + 3
    while not process_gone(pid) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert process_gone(pid), f"tavrin ({pid}) still runs after its host ended"
