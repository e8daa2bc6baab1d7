"""The host contract's transcripts (host/fixtures): what tavrin wrote on stderr in one run, and how it
exited, and what the capture had asked for. The Node library's tests run the same transcripts
against the same expectations: the same events (the format, start and stop, the gaps with their frames, cause and track, the "Error: " line, lines
that are not tavrin's), the same count of log lines, and the same error code."""

import json
import signal
from pathlib import Path

import pytest

import tavrin
from tavrin._options import capture_settings
from tavrin._protocol import StderrReader, gap_of
from tavrin._state import CaptureState

FIXTURES = Path(__file__).resolve().parents[2] / "fixtures"
NAMES = sorted(path.stem for path in FIXTURES.glob("*.json"))


def gap_event(gap):
    """A gap in the transcripts' neutral form: its track only where the line names one."""
    event = {"kind": "gap", "frames": gap.frames, "cause": gap.cause}
    if gap.track is not None:
        event["track"] = gap.track
    return event


def read(name, expected):
    """The transcript read as a capture reads it: its events in the contract's neutral form, its
    gaps as the capture keeps them, and its outcome."""
    events = []
    logs = 0
    seen = {"metadata": None}

    def on_event(event):
        nonlocal logs
        if event.kind == "metadata":
            seen["metadata"] = seen["metadata"] or event.metadata
            m = event.metadata
            events.append(
                {"kind": "metadata", "sample_rate": m.sample_rate, "channels": m.channels,
                 "bits_per_channel": m.bits_per_channel, "is_float": m.is_float, "encoding": m.encoding}
            )
        elif event.kind in ("start", "stop"):
            events.append({"kind": event.kind})
        elif event.kind == "log":
            logs += 1
            gap = gap_of(event.entry, seen["metadata"])
            if gap is not None and gap.frames > 0:
                assert gap.seconds == gap.frames / seen["metadata"].sample_rate
                events.append(gap_event(gap))
        elif event.kind == "error_line":
            events.append({"kind": "error_line", "text": event.text})
        elif event.kind == "unreadable":
            events.append({"kind": "plain", "text": event.text} if event.message_type is None else {"kind": "unreadable"})

    data = (FIXTURES / f"{name}.stderr").read_bytes()
    reader = StderrReader(on_event)
    reader.write(data)
    reader.end()

    # What the capture asked for, which its metadata line must match.
    asked = expected.get("asked", {})
    settings = capture_settings(
        sample_rate=asked.get("sample_rate"),
        stereo=asked.get("stereo", False),
        microphone=asked.get("microphone", False),
        echo_cancel=asked.get("echo_cancel", False),
        fill_gaps=True,
    )
    state = CaptureState(settings, "tavrin")
    state.feed(data)
    state.end()
    exit_ = expected["exit"]
    returncode = -signal.Signals[exit_["signal"]].value if "signal" in exit_ else exit_["status"]
    failure = state.outcome(returncode, False, expected["stop_requested"])
    gaps = [gap_event(gap) for gap in state.gaps]
    # With fill_gaps only what the stream lacks is filled: never a gap of the microphone's track.
    assert all(gap.filled == (gap.track in (None, "system")) for gap in state.gaps)
    return events, logs, gaps, failure


@pytest.mark.parametrize("name", NAMES)
def test_the_host_contract_transcript(name):
    expected = json.loads((FIXTURES / f"{name}.json").read_text())
    events, logs, gaps, failure = read(name, expected)
    assert events == expected["events"]
    assert logs == expected["logs"]
    assert gaps == [event for event in expected["events"] if event["kind"] == "gap"]
    assert (None if failure is None else str(failure.code)) == expected["outcome"]


def test_the_transcripts_are_there():
    assert NAMES, f"no transcripts in {FIXTURES}"


def test_the_error_codes_are_the_contracts():
    contract = json.loads((FIXTURES.parent / "contract.json").read_text())
    constants = {name for name in tavrin.__all__ if name.isupper() and isinstance(getattr(tavrin, name), str)}
    aliases = {alias for code in contract["codes"].values() for alias in code["aliases"]}
    assert constants == set(contract["codes"]) | aliases
    for name, code in contract["codes"].items():
        assert getattr(tavrin, name) == name
        for alias in code["aliases"]:
            assert getattr(tavrin, alias) == name and getattr(tavrin, alias) == alias
