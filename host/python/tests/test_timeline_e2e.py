"""The capture's time kept through what it did not get, with the real binary in the private session:
a reader that stalls past tavrin's buffer of ten seconds (audio dropped), and an audio server that
sends nothing for a while (a stall). With fill_gaps the stream at 16 kHz is as long as the time from
its start to its stop, within one chunk (tavrin does not write the last chunk's remainder), and the
gaps told are the silence put in."""

import os
import signal
import threading
import time

import numpy

import tavrin
from support import BINARY, needs_session, samples_of, session_pids, tone_file, until_playing

CHUNK_DURATION = 0.2


def silent_runs(samples: numpy.ndarray, least: int) -> list:
    """The lengths of the runs of at least `least` exact zeros in the one-channel `samples`, in order."""
    zero = numpy.concatenate([[False], samples == 0, [False]]).astype(numpy.int8)
    edges = numpy.flatnonzero(numpy.diff(zero))
    runs = edges[1::2] - edges[::2]
    return [int(run) for run in runs if run >= least]


def wait_until(condition, timeout):
    deadline = time.monotonic() + timeout
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.05)


@needs_session
def test_through_a_stalled_reader_and_a_stalled_server_a_16khz_stream_with_fill_gaps_keeps_the_time(
    players, media
):
    player = players.play(tone_file(media, 440))
    until_playing(player.pid)
    server = session_pids(os.environ["TAVRIN_AUDIO_SESSION"])[1]
    chunks = []
    with tavrin.capture(
        sample_rate=16000, stereo=True, chunk_duration=CHUNK_DURATION, fill_gaps=True, binary=BINARY
    ) as cap:
        cap.metadata
        # Nothing reads: the pipe fills (a second, at 16 kHz stereo), then tavrin's buffer, which
        # overflows.
        time.sleep(13)
        reader = threading.Thread(target=lambda: chunks.extend(cap))
        reader.start()
        # tavrin tells the loss once it has written out its backlog.
        wait_until(lambda: cap.gaps, 5)
        time.sleep(0.5)
        os.kill(server, signal.SIGSTOP)
        try:
            time.sleep(3.5)
        finally:
            os.kill(server, signal.SIGCONT)
        wait_until(lambda: len(cap.gaps) >= 2, 5)
        time.sleep(0.5)
    reader.join(10)
    assert not reader.is_alive()

    gaps = cap.gaps
    assert any(gap.cause == "dropped" for gap in gaps), gaps
    stalls = [entry for entry in cap.logs if "the capture is stalled" in entry.message]
    assert len(stalls) == 1, "the server stall was not told"
    assert all(gap.filled for gap in gaps), gaps
    samples = samples_of(b"".join(chunks), cap.metadata)[:, 0]
    elapsed = (cap.stopped_at - cap.started_at).total_seconds()
    streamed = len(samples) / 16000
    assert abs(streamed - elapsed) < CHUNK_DURATION, f"{streamed} s streamed in {elapsed} s; gaps: {gaps}"
    # The tone has no silence of its own: each gap is a run of silence of its length where it was
    # told. A drop's is exactly that long; a stall's may be longer, by the silence that the server
    # mixed for the player while it caught up.
    runs = silent_runs(samples, 32)
    for gap in sorted(gaps, key=lambda gap: -gap.frames):
        fits = [run for run in runs if run >= gap.frames - 2 and (gap.cause == "server" or run <= gap.frames + 2)]
        assert fits, f"no silence for {gap} among the runs {runs}"
        runs.remove(fits[0])
