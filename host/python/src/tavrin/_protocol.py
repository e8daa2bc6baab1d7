"""Reading tavrin's stderr: one JSON envelope per line {"timestamp", "message_type", "data"}, and after a
failed command one plain "Error: ..." line."""

from __future__ import annotations

import json
import math
from collections import deque
from dataclasses import dataclass, field
from datetime import datetime, timezone
from typing import Any, Callable, Deque, List, Optional, Tuple, Union

from ._contract import CONTRACT, ERROR_LINE_PREFIX, is_message
from ._errors import LogEntry

# Enough to explain a failure without holding a long capture's every error.
KEPT_ERROR_LOGS = 10
# Lines on stderr that are not tavrin's JSON (PipeWire's own log, a loader's message).
KEPT_PLAIN_LINES = 10

_LEVELS = ("info", "error", "debug")


@dataclass(frozen=True)
class Metadata:
    """The format of the PCM bytes on tavrin's stdout, as its metadata line announces it.

    Little-endian, channels interleaved; `encoding` is "pcm_f32le" (32-bit float) or "pcm_s16le"
    (16-bit signed integer)."""

    sample_rate: int
    channels: int
    bits_per_channel: int
    is_float: bool
    encoding: str
    # The track of each channel, in order: "system" (what the computer plays) and, with the
    # microphone, "microphone" last; the microphone's ID and name when known. Two Metadata compare
    # by their format alone.
    tracks: Tuple[str, ...] = field(default=(), compare=False)
    device_uid: Optional[str] = field(default=None, compare=False)
    device_name: Optional[str] = field(default=None, compare=False)
    # The echo canceller that ran on the microphone's track ("webrtc", "speexdsp"), with echo_cancel.
    echo_cancel: Optional[str] = field(default=None, compare=False)

    def channels_of(self, track: str) -> Tuple[int, ...]:
        """The indexes of the channels of one track."""
        return tuple(index for index, name in enumerate(self.tracks) if name == track)

    @property
    def bytes_per_frame(self) -> int:
        """Bytes of one frame: one sample of every channel."""
        return self.channels * self.bits_per_channel // 8


@dataclass(frozen=True)
class Gap:
    """A stretch of the capture's time that the stream lacks: audio that tavrin dropped because it
    was not read in time (its buffer holds about ten seconds), or that the audio server never sent
    (a stall, a suspended device). Without fill_gaps the chunks go on after it with no sign of it in
    the bytes.

    frames: the frames lost, in the stream's own format (at `Metadata.sample_rate`).
    seconds: the same as a duration.
    timestamp: when tavrin reported it.
    cause: "dropped" (not read in time), "server" (the audio server sent none) or "microphone"
        (no microphone carried: its channel held silence, and the stream has those frames).
    filled: that much silence was put into the stream where it was told (fill_gaps); never for
        the microphone's track.
    track: with a microphone, the track it is a gap of: "system" (the stream lacks those frames in
        every channel) or "microphone" (the stream has them; the microphone's channel is silence
        there), as Metadata.tracks names them; None without a microphone.
    """

    frames: int
    seconds: float
    timestamp: Optional[datetime]
    cause: str = "dropped"
    filled: bool = False
    track: Optional[str] = None


@dataclass(frozen=True)
class Event:
    """One stderr line: kind is "metadata", "start", "stop", "log", "error_line" or "unreadable"."""

    kind: str
    metadata: Optional[Metadata] = None
    entry: Optional[LogEntry] = None
    text: str = ""
    message_type: Optional[str] = None
    timestamp: Optional[datetime] = None


def parse_timestamp(value: Any) -> Optional[datetime]:
    if not isinstance(value, str):
        return None
    try:
        return datetime.strptime(value, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=timezone.utc)
    except ValueError:
        return None


def metadata_from(data: Any) -> Union[Metadata, str]:
    """The format in a metadata line's "data", or why it is not one."""
    if not isinstance(data, dict):
        return "metadata without a data object"
    rate = data.get("sample_rate")
    channels = data.get("channels_per_frame")
    bits = data.get("bits_per_channel")
    is_float = data.get("is_float")
    encoding = data.get("encoding")
    if (
        isinstance(rate, bool)
        or not isinstance(rate, (int, float))
        or not math.isfinite(rate)
        or rate <= 0
        or rate != int(rate)
    ):
        return f"metadata with an unusable sample_rate: {rate!r}"
    if isinstance(channels, bool) or not isinstance(channels, int) or channels < 1:
        return f"metadata with an unusable channels_per_frame: {channels!r}"
    if isinstance(bits, bool) or not isinstance(bits, int) or bits < 8 or bits % 8 != 0:
        return f"metadata with an unusable bits_per_channel: {bits!r}"
    if not isinstance(is_float, bool) or not isinstance(encoding, str):
        return "metadata without is_float or encoding"
    tracks = data.get("channel_tracks")
    if tracks is None:
        tracks = [CONTRACT["asked_format"]["channel_tracks"]["system"]] * channels
    elif not isinstance(tracks, list) or len(tracks) != channels or not all(isinstance(t, str) for t in tracks):
        return f"metadata with unusable channel_tracks: {tracks!r}"
    uid, name = data.get("device_uid"), data.get("device_name")
    canceller = data.get(CONTRACT["asked_format"]["echo_cancel"]["key"])
    return Metadata(
        int(rate),
        channels,
        bits,
        is_float,
        encoding,
        tuple(tracks),
        uid if isinstance(uid, str) else None,
        name if isinstance(name, str) else None,
        canceller if isinstance(canceller, str) else None,
    )


def chunk_bytes(metadata: Metadata, chunk_duration: float) -> int:
    """Bytes of one chunk of `chunk_duration` seconds, counted the way tavrin counts them: whole
    frames, the product truncated, and at least one frame."""
    return max(1, int(chunk_duration * metadata.sample_rate)) * metadata.bytes_per_frame


def parse_line(line: str) -> Event:
    """Turns one stderr line into an event."""
    if line.startswith(ERROR_LINE_PREFIX):
        return Event("error_line", text=line[len(ERROR_LINE_PREFIX) :])
    try:
        envelope = json.loads(line)
    except ValueError:
        return Event("unreadable", text=line)
    if not isinstance(envelope, dict) or not isinstance(envelope.get("message_type"), str):
        return Event("unreadable", text=line)
    kind = envelope["message_type"]
    data = envelope.get("data")
    timestamp = parse_timestamp(envelope.get("timestamp"))
    if kind == "metadata":
        metadata = metadata_from(data)
        if isinstance(metadata, str):
            return Event("unreadable", text=f"{metadata}: {line}", message_type=kind)
        return Event("metadata", metadata=metadata, timestamp=timestamp)
    if kind == "stream_start":
        return Event("start", timestamp=timestamp)
    if kind == "stream_stop":
        return Event("stop", timestamp=timestamp)
    if kind not in _LEVELS or not isinstance(data, dict) or not isinstance(data.get("message"), str):
        return Event("unreadable", text=line, message_type=kind)
    context = data.get("context")
    context = {str(key): str(value) for key, value in context.items()} if isinstance(context, dict) else {}
    return Event("log", entry=LogEntry(kind, data["message"], context, timestamp), timestamp=timestamp)


def _context_number(entry: LogEntry, key: Optional[str]) -> Optional[float]:
    try:
        value = float(entry.context.get(key, "")) if key is not None else math.nan
    except ValueError:
        return None
    return value if math.isfinite(value) and value >= 0 else None


def gap_of(entry: LogEntry, metadata: Optional[Metadata], filled: bool = False) -> Optional[Gap]:
    """The gap that a log line tells by the contract's gap rules, in frames of the stream, or None
    for a line that tells none. A line that counts no frames of the stream is read by its seconds."""
    gaps = CONTRACT["gaps"]
    name = next((line for line in gaps["lines"] if is_message(entry, line)), None)
    if name is None or metadata is None:
        return None
    frames = _context_number(entry, gaps["frames_key"])
    if frames is None:
        older = gaps["before_gap_frames"]["lines"].get(name, {})
        counted = _context_number(entry, older.get("unconverted_frames_key")) if metadata.is_float else None
        seconds = _context_number(entry, older.get("seconds_key"))
        frames = counted if counted is not None else None if seconds is None else round(seconds * metadata.sample_rate)
    if frames is None or frames != int(frames):
        return None
    track = entry.context.get(gaps["track_key"])
    # Only a stretch the stream lacks is filled: not one of the microphone's track.
    missing = track is None or track in gaps["tracks"]["filled"]
    return Gap(
        int(frames), int(frames) / metadata.sample_rate, entry.timestamp, gaps["lines"][name], filled and missing, track
    )


class StderrReader:
    """Splits stderr bytes into lines and hands each on as an event; keeps what a failure report
    needs (the "Error: " text, the first error log and the last ones, the last plain lines)."""

    def __init__(self, on_event: Callable[[Event], None]) -> None:
        self._on_event = on_event
        self._partial = b""
        self.error_text: Optional[str] = None
        self.first_error: Optional[LogEntry] = None
        self.last_errors: Deque[LogEntry] = deque(maxlen=KEPT_ERROR_LOGS)
        self.plain_lines: Deque[str] = deque(maxlen=KEPT_PLAIN_LINES)

    @property
    def error_logs(self) -> List[LogEntry]:
        """The first error log and the last ones, oldest first, none twice."""
        logs = list(self.last_errors)
        if self.first_error is not None and (not logs or logs[0] is not self.first_error):
            logs.insert(0, self.first_error)
        return logs

    def write(self, data: bytes) -> None:
        lines = (self._partial + data).split(b"\n")
        self._partial = lines.pop()
        for line in lines:
            self._line(line)

    def end(self) -> None:
        """The stream ended: a last line without a line feed still counts."""
        if self._partial:
            line, self._partial = self._partial, b""
            self._line(line)

    def _line(self, raw: bytes) -> None:
        line = raw.decode("utf-8", errors="replace").rstrip("\r")
        if not line:
            return
        event = parse_line(line)
        if event.kind == "error_line":
            self.error_text = event.text
        elif event.kind == "log" and event.entry is not None and event.entry.level == "error":
            if self.first_error is None:
                self.first_error = event.entry
            self.last_errors.append(event.entry)
        elif event.kind == "unreadable" and event.message_type is None:
            self.plain_lines.append(line)
        self._on_event(event)
