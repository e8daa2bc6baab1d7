"""The capture against a scripted stand-in for tavrin (fake_tavrin.py): chunks rebuilt from uneven
pipe reads, stops, gaps and every way a run can end badly, in both the blocking and asyncio forms."""

import asyncio
import signal
import time

import pytest

import tavrin
from support import fake_binary, process_gone

CHUNK = 800  # 0.2 s of 1000 Hz mono float in the fake's stream
PATTERN = bytes(i % 251 for i in range(10 * CHUNK))


@pytest.fixture
def fake(tmp_path):
    return lambda scenario: fake_binary(tmp_path, scenario)


def test_chunks_are_whole_and_in_order_across_a_stop(fake):
    cap = tavrin.capture(binary=fake("stream"))
    first = [next(cap) for _ in range(5)]
    assert cap.metadata == tavrin.Metadata(1000, 1, 32, True, "pcm_f32le")
    cap.stop()
    # What tavrin wrote while stopping stays for the iteration: the rest of the sixth chunk, a
    # seventh, and the converter's tail, which fills no chunk.
    rest = list(cap)
    assert [len(chunk) for chunk in first + rest] == [CHUNK] * 7 + [40]
    assert b"".join(first + rest) == PATTERN[: 7 * CHUNK + 40]
    assert cap.returncode == 0 and cap.error is None
    assert [entry.message for entry in cap.logs] == [
        "Starting Tavrin...",
        "Received SIGINT, initiating graceful shutdown...",
    ]


@pytest.mark.parametrize("form", ["blocking", "asyncio"])
def test_nothing_reads_ahead_of_a_consumer_that_does_not_ask(fake, form):
    """tavrin's writes block on the full pipe while the consumer waits (asyncio's reader holds a
    few hundred kilobytes of the 800 written), and every byte comes later."""

    def written(cap):
        return "All audio written" in [entry.message for entry in cap.logs]

    if form == "blocking":
        with tavrin.capture(binary=fake("flood")) as cap:
            first = next(cap)
            time.sleep(1)
            assert not written(cap)
            data = first + b"".join(next(cap) for _ in range(999))
        assert written(cap)
    else:

        async def run():
            async with tavrin.capture_async(binary=fake("flood")) as cap:
                first = await cap.__anext__()
                await asyncio.sleep(1)
                assert not written(cap)
                rest = [await cap.__anext__() for _ in range(999)]
            assert written(cap)
            return first + b"".join(rest)

        data = asyncio.run(run())
    assert data == bytes(i % 251 for i in range(1000 * CHUNK))


def test_the_asyncio_form_gives_the_same_chunks(fake):
    async def run():
        async with tavrin.capture_async(binary=fake("stream")) as cap:
            chunks = []
            async for chunk in cap:
                chunks.append(chunk)
                if len(chunks) == 5:
                    break
        async for chunk in cap:
            chunks.append(chunk)
        return cap, chunks

    cap, chunks = asyncio.run(run())
    assert [len(chunk) for chunk in chunks] == [CHUNK] * 7 + [40]
    assert b"".join(chunks) == PATTERN[: 7 * CHUNK + 40]
    assert cap.returncode == 0


@pytest.mark.parametrize(
    "options, frames",
    [
        # Unconverted: the frames tavrin counts are the stream's.
        ({}, 4800),
        # Converted to 16 kHz: the dropped 0.1 s is 1600 of the stream's frames.
        ({"sample_rate": 16000}, 1600),
    ],
)
def test_dropped_audio_is_a_gap_in_the_streams_frames(fake, options, frames):
    seen = []
    with tavrin.capture(binary=fake("gap"), on_gap=seen.append, **options) as cap:
        deadline = time.monotonic() + 5
        while not cap.gaps and time.monotonic() < deadline:
            time.sleep(0.01)
    assert cap.gaps == seen
    assert [(gap.frames, gap.seconds) for gap in seen] == [(frames, 0.1)]
    assert seen[0].timestamp.isoformat() == "2026-12-17T06:00:00.250000+00:00"


def holds_the_audio_and_silence(stream, audio_bytes, silence_bytes):
    """Whether `stream` is the first `audio_bytes` of the pattern, whole and in order, with
    `silence_bytes` zero bytes put in among them (a zero may stand for either)."""
    expected = 0
    silence = 0
    for byte in stream:
        if expected < audio_bytes and byte == PATTERN[expected]:
            expected += 1
        elif byte == 0:
            silence += 1
        else:
            return False
    return expected == audio_bytes and silence == silence_bytes


def test_with_fill_gaps_every_gap_is_that_much_silence_in_the_stream(fake):
    # 800 bytes of audio a chunk (4 bytes a frame): 3200 bytes of audio, and 100, 300 and 50 frames
    # of silence. The fifth chunk is whole only with the stall's silence, which comes while tavrin
    # writes nothing.
    cap = tavrin.capture(binary=fake("gaps"), fill_gaps=True)
    chunks = [next(cap) for _ in range(5)]
    cap.stop()
    chunks += list(cap)
    assert [len(chunk) for chunk in chunks] == [CHUNK] * 6 + [200]
    assert holds_the_audio_and_silence(b"".join(chunks), 4 * CHUNK, 1800)
    assert [(gap.frames, gap.cause, gap.filled) for gap in cap.gaps] == [
        (100, "dropped", True),
        (300, "server", True),
        (50, "server", True),
    ]


def test_with_fill_gaps_on_asyncio_every_gap_is_that_much_silence_in_the_stream(fake):
    async def run():
        chunks = []
        async with tavrin.capture_async(binary=fake("gaps"), fill_gaps=True) as cap:
            async for chunk in cap:
                chunks.append(chunk)
                if len(chunks) == 5:
                    break
        async for chunk in cap:
            chunks.append(chunk)
        return cap, chunks

    cap, chunks = asyncio.run(run())
    assert [len(chunk) for chunk in chunks] == [CHUNK] * 6 + [200]
    assert holds_the_audio_and_silence(b"".join(chunks), 4 * CHUNK, 1800)
    assert sum(gap.frames for gap in cap.gaps) == 450


def test_without_fill_gaps_the_gaps_are_told_and_the_stream_is_the_audio_alone(fake):
    with tavrin.capture(binary=fake("gaps")) as cap:
        chunks = [next(cap) for _ in range(3)]
    chunks += list(cap)
    assert b"".join(chunks) == PATTERN[: 4 * CHUNK]
    assert [(gap.frames, gap.filled) for gap in cap.gaps] == [(100, False), (300, False), (50, False)]


FAILURES = [
    (
        "fail",
        tavrin.COMMAND_FAILED,
        1,
        None,
        "Failed to translate process IDs to audio objects (failed_pids: 4711, suggestion: Check that the process "
        "IDs exist and are running); tavrin exited with status 1 (Error: failure)",
    ),
    (
        "lost",
        tavrin.COMMAND_FAILED,
        1,
        None,
        "Audio capture lost (error: connection error); last error: Audio device is no longer alive; "
        "tavrin exited with status 1 (Error: failure)",
    ),
    ("killed", tavrin.KILLED, None, signal.SIGKILL, "tavrin was ended by SIGKILL without ending the stream"),
    (
        "loader",
        tavrin.BINARY_NOT_LOADABLE,
        127,
        None,
        "tavrin could not be loaded (exit status 127): tavrin: error while loading shared libraries: "
        "libpipewire-0.3.so.0: cannot open shared object file: No such file or directory",
    ),
    ("bad-metadata", tavrin.PROTOCOL, None, None, "unreadable metadata line (metadata with an unusable sample_rate"),
]


@pytest.mark.parametrize("scenario, code, status, ended_by, message", FAILURES, ids=[case[0] for case in FAILURES])
def test_a_run_that_ends_badly_raises_after_its_audio(fake, scenario, code, status, ended_by, message):
    cap = tavrin.capture(binary=fake(scenario))
    chunks = []
    with pytest.raises(tavrin.TavrinError) as raised:
        if scenario == "bad-metadata":
            cap.metadata
        for chunk in cap:
            chunks.append(chunk)
    error = raised.value
    assert (error.code, error.exit_status, error.signal) == (code, status, ended_by)
    assert str(error).startswith(message)
    # The audio that came before the failure, in whole frames only (the killed one left 3 bytes).
    expected = {"lost": 2, "killed": 1}.get(scenario, 0)
    assert b"".join(chunks) == PATTERN[: expected * CHUNK]
    # Raised once: the stop that follows (the end of a with block) has nothing more to say.
    cap.stop()
    assert cap.error is error
    assert process_gone(cap.pid)


def test_the_failure_reaches_stop_when_nothing_iterated(fake):
    cap = tavrin.capture(binary=fake("lost"))
    with pytest.raises(tavrin.TavrinError, match=r"^Audio capture lost") as raised:
        cap.stop()
    assert raised.value.error_text == "failure"
    assert [entry.message for entry in raised.value.error_logs] == [
        "Audio capture lost",
        "Audio device is no longer alive",
    ]
    # Its audio is still there to read.
    assert b"".join(cap) == PATTERN[: 2 * CHUNK]


def test_a_tavrin_that_does_not_stop_is_killed_after_the_stop_timeout(fake):
    with pytest.raises(tavrin.TavrinError) as raised:
        with tavrin.capture(binary=fake("stubborn"), stop_timeout=0.5) as cap:
            cap.metadata
    assert raised.value.code == tavrin.STOP_TIMEOUT
    assert cap.returncode == -signal.SIGKILL


def test_the_asyncio_form_raises_the_same_failures(fake):
    async def run(scenario):
        chunks = []
        async with tavrin.capture_async(binary=fake(scenario)) as cap:
            async for chunk in cap:
                chunks.append(chunk)
        return chunks

    with pytest.raises(tavrin.TavrinError, match=r"^Audio capture lost"):
        asyncio.run(run("lost"))
    # A capture that fails before its format fails on entering the block.
    with pytest.raises(tavrin.TavrinError, match=r"^Failed to translate process IDs") as raised:
        asyncio.run(run("fail"))
    assert raised.value.exit_status == 1


def test_a_missing_binary_is_a_tavrin_error_at_once(tmp_path, monkeypatch):
    with pytest.raises(tavrin.TavrinError) as raised:
        tavrin.capture(binary=tmp_path / "nothing-here")
    assert raised.value.code == tavrin.BINARY_NOT_FOUND

    async def enter():
        cap = tavrin.capture_async(binary=tmp_path / "nothing-here")
        with pytest.raises(tavrin.TavrinError) as raised:
            async with cap:
                pass
        await cap.stop()
        return raised.value

    assert asyncio.run(enter()).code == tavrin.BINARY_NOT_FOUND
    monkeypatch.delenv("TAVRIN_BINARY", raising=False)
    monkeypatch.setenv("PATH", str(tmp_path))
    for call in (tavrin.capture, tavrin.list_processes, lambda: tavrin.window_owner(1)):
        with pytest.raises(tavrin.TavrinError, match="pass binary= or set TAVRIN_BINARY"):
            call()


def test_a_watch_waits_for_a_server_that_went_after_it_answered(fake):
    watch = tavrin.watch_processes(binary=fake("watch-restart"))
    lists = [next(watch), next(watch)]
    watch.close()
    assert [[tuple(source.pids) for source in sources] for sources in lists] == [[], [(7,)]]


def test_the_microphone_track_and_the_list_of_inputs(fake):
    numpy = pytest.importorskip("numpy")
    cap = tavrin.capture(binary=fake("microphone"), microphone_device="alsa_input.usb")
    system, microphone = next(cap.arrays("system")), next(cap.arrays("microphone"))
    assert cap.metadata.tracks == ("system", "microphone")
    assert (cap.metadata.device_uid, cap.metadata.device_name) == ("alsa_input.usb", "USB Headset")
    assert system.shape == (200, 1) and microphone.shape == (200, 1)
    whole = numpy.frombuffer(PATTERN[1600 : 2 * 1600], dtype="<f4").reshape(-1, 2)
    bits = lambda column: numpy.ascontiguousarray(column).view("<u4")  # noqa: E731 (a byte pattern holds NaNs)
    assert numpy.array_equal(bits(microphone[:, 0]), bits(whole[:, 1]))
    cap.stop()
    assert tavrin.list_microphones(binary=fake("microphones")) == [
        tavrin.Microphone("alsa_input.usb", "USB Headset", True)
    ]


@pytest.mark.parametrize("scenario, canceller", [("echo_cancel", "webrtc"), ("microphone", None)])
def test_echo_cancellation_names_its_canceller_and_a_line_without_one_is_a_format_mismatch(fake, scenario, canceller):
    cap = tavrin.capture(binary=fake(scenario), microphone=True, echo_cancel=True)
    if canceller is None:
        with pytest.raises(tavrin.TavrinError) as raised:
            list(cap)
        assert raised.value.code == tavrin.FORMAT_MISMATCH
        return
    assert cap.metadata.echo_cancel == canceller
    cap.stop()


def test_a_metadata_line_without_the_microphone_is_a_format_mismatch(fake):
    cap = tavrin.capture(binary=fake("stream"), microphone=True)
    with pytest.raises(tavrin.TavrinError) as raised:
        list(cap)
    assert raised.value.code == tavrin.FORMAT_MISMATCH
