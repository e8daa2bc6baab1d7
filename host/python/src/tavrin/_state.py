"""What the threaded and the asyncio capture share: the meaning of each stderr event, the logs and
gaps kept for the caller, and how a run that ended is judged."""

from __future__ import annotations

import logging
import threading
from collections import deque
from datetime import datetime
from typing import Deque, List, Optional

from ._contract import CONTRACT, is_message
from ._errors import (
    FORMAT_MISMATCH,
    PROTOCOL,
    STOP_TIMEOUT,
    STOPPED_BEFORE_START,
    LogEntry,
    TavrinError,
    exit_failure,
)
from ._options import CaptureSettings
from ._protocol import Event, Gap, Metadata, StderrReader, chunk_bytes, gap_of

# Log lines a capture keeps for `logs`; older ones go (the on_log callback sees every one).
KEPT_LOGS = 1000

_logger = logging.getLogger("tavrin")


def _described(sample_rate: Optional[int], encoding: str, channels: int) -> str:
    rate = "the server's rate" if sample_rate is None else f"{sample_rate} Hz"
    layout = {1: "mono", 2: "stereo"}.get(channels, f"{channels} channels")
    return f"{encoding} at {rate}, {layout}"


def format_mismatch(settings: CaptureSettings, metadata: Metadata) -> Optional[str]:
    """What differs between the announced format and the one the capture asked for (the host
    contract's asked_format), or None when they agree."""
    asked = CONTRACT["asked_format"]
    wanted = dict(asked["without_sample_rate" if settings.sample_rate is None else "with_sample_rate"])
    wanted["sample_rate"] = settings.sample_rate
    wanted["channels"] = asked["channels"]["stereo" if settings.stereo else "mono"] + (
        asked["channels"]["microphone"] if settings.microphone else 0
    )
    announced = {
        "sample_rate": metadata.sample_rate,
        "encoding": metadata.encoding,
        "bits_per_channel": metadata.bits_per_channel,
        "is_float": metadata.is_float,
        "channels": metadata.channels,
    }
    if settings.echo_cancel and metadata.echo_cancel is None:
        return "tavrin announced no echo canceller where echo cancellation was asked for"
    if all(announced[key] == value for key, value in wanted.items() if key != "sample_rate" or value is not None):
        return None
    return (
        f"tavrin announced {_described(metadata.sample_rate, metadata.encoding, metadata.channels)} where "
        f"{_described(settings.sample_rate, wanted['encoding'], wanted['channels'])} was asked for"
    )


class CaptureState:
    """The stderr side of one capture. `lock` guards everything here; the stderr reader and the
    caller's thread (or the event loop) both come through it."""

    def __init__(self, settings: CaptureSettings, binary: str) -> None:
        self.settings = settings
        self.binary = binary
        self.lock = threading.Lock()
        self.reader = StderrReader(self._on_event)
        self.metadata: Optional[Metadata] = None
        self.chunk_bytes = 0
        self.started = False
        self.saw_stream_stop = False
        # tavrin's time stamps of the stream's start and stop markers.
        self.started_at: Optional[datetime] = None
        self.stopped_at: Optional[datetime] = None
        # The process has written its first line, so its SIGINT handler is in place.
        self.alive = False
        self.logs: Deque[LogEntry] = deque(maxlen=KEPT_LOGS)
        self.gaps: List[Gap] = []
        # With fill_gaps: the silence (bytes) of each gap told, not yet put into the stream.
        self.silence: Deque[int] = deque()
        # The library's own failure (a metadata line it cannot read, or another format than the one
        # asked for): the capture is stopped and its audio is not passed on.
        self.library_error: Optional[TavrinError] = None
        self._callbacks: List[tuple] = []

    def feed(self, data: bytes) -> bool:
        """Takes stderr bytes; returns True when the process just became ready for a SIGINT. The
        callbacks run afterwards, outside the lock."""
        with self.lock:
            was_alive = self.alive
            self.reader.write(data)
            callbacks, self._callbacks = self._callbacks, []
        self._run(callbacks)
        return self.alive and not was_alive

    def end(self) -> None:
        with self.lock:
            self.reader.end()
            callbacks, self._callbacks = self._callbacks, []
        self._run(callbacks)

    def _run(self, callbacks: List[tuple]) -> None:
        for callback, argument in callbacks:
            try:
                callback(argument)
            except Exception:
                # The reader must go on, or tavrin would block on a full stderr pipe.
                _logger.exception("a tavrin capture callback raised")

    def _on_event(self, event: Event) -> None:
        self.alive = True
        if event.kind == "metadata" and event.metadata is not None:
            if self.metadata is None and self.library_error is None:
                mismatch = format_mismatch(self.settings, event.metadata)
                if mismatch is None:
                    self.metadata = event.metadata
                    self.chunk_bytes = chunk_bytes(event.metadata, self.settings.chunk_duration)
                else:
                    self.library_error = self._format_error(mismatch)
        elif event.kind == "start":
            self.started = True
            self.started_at = event.timestamp
        elif event.kind == "stop":
            self.saw_stream_stop = True
            self.stopped_at = event.timestamp
        elif event.kind == "log" and event.entry is not None:
            self._log(event.entry)
        elif event.kind == "unreadable":
            if event.message_type == "metadata" and self.metadata is None:
                # Without the format the audio cannot be cut into chunks.
                if self.library_error is None:
                    self.library_error = TavrinError(
                        PROTOCOL, f"unreadable metadata line ({event.text})", binary=self.binary
                    )
            else:
                self._log(LogEntry("debug", event.text, {}, event.timestamp))

    def _format_error(self, mismatch: str) -> TavrinError:
        # tavrin says why on its error lines before the metadata (a converter it could not make).
        errors = self.reader.error_logs
        reason = "" if not errors else f" ({'; '.join(str(entry) for entry in errors)})"
        return TavrinError(
            FORMAT_MISMATCH,
            f"{mismatch}{reason}; the capture was stopped and none of its audio passed on",
            binary=self.binary,
            error_logs=errors,
        )

    def _log(self, entry: LogEntry) -> None:
        self.logs.append(entry)
        if self.settings.on_log is not None:
            self._callbacks.append((self.settings.on_log, entry))
        for event, callback in (
            ("server_lost", self.settings.on_server_lost),
            ("server_back", self.settings.on_server_back),
        ):
            if callback is not None and is_message(entry, CONTRACT["events"][event]):
                self._callbacks.append((callback, entry))
        gap = gap_of(entry, self.metadata, filled=self.settings.fill_gaps)
        if gap is not None and gap.frames > 0 and self.metadata is not None:
            if gap.filled:
                self.silence.append(gap.frames * self.metadata.bytes_per_frame)
            self.gaps.append(gap)
            if self.settings.on_gap is not None:
                self._callbacks.append((self.settings.on_gap, gap))

    def take_silence(self) -> int:
        """The bytes of silence told since the last call (fill_gaps), to go into the stream now."""
        with self.lock:
            count = sum(self.silence)
            self.silence.clear()
            return count

    def silence_waiting(self) -> bool:
        return bool(self.silence)

    def outcome(self, returncode: Optional[int], timed_out: bool, stop_requested: bool = False) -> Optional[TavrinError]:
        """None for a capture that ended well (the stream stopped, status 0), else the error, named
        as the host contract says."""
        with self.lock:
            if self.library_error is not None:
                return self.library_error
            error_logs = self.reader.error_logs
            if timed_out:
                return TavrinError(
                    STOP_TIMEOUT,
                    f"tavrin did not exit within {self.settings.stop_timeout:g} s of being asked to stop, "
                    "and was killed",
                    binary=self.binary,
                    exit_status=returncode if returncode is not None and returncode >= 0 else None,
                    error_logs=error_logs,
                )
            if returncode == 0 and self.saw_stream_stop:
                return None
            if returncode == 0 and self.metadata is None and stop_requested:
                return TavrinError(
                    STOPPED_BEFORE_START,
                    "the capture was stopped before tavrin announced the audio format",
                    binary=self.binary,
                    exit_status=0,
                    error_logs=error_logs,
                )
            what = "before the capture started" if self.metadata is None else "without ending the stream"
            return exit_failure(
                self.binary,
                returncode,
                self.reader.error_text,
                error_logs,
                list(self.reader.plain_lines),
                what,
            )
