"""Capture what a Linux computer plays, through the tavrin binary: whole PCM chunks, the format they
come in, tavrin's log lines, and a TavrinError that says what went wrong.

    with tavrin.capture(sample_rate=16000) as cap:
        for chunk in cap:          # bytes: 0.2 s of 16 kHz mono 16-bit PCM each
            ...
"""

from __future__ import annotations

from typing import Callable, Iterable, Optional, Union
import os

from ._async_capture import AsyncCapture
from ._capture import Capture
from ._commands import (
    ProcessWatch,
    Source,
    check_screen_access,
    check_screen_access_async,
    Microphone,
    list_microphones,
    list_processes,
    list_processes_async,
    request_screen_access,
    request_screen_access_async,
    watch_processes,
    watch_processes_async,
    window_owner,
    window_owner_async,
)
from ._errors import (
    AUDIO_SERVER_LOST,
    AUDIO_SERVER_UNAVAILABLE,
    LIBRARY_MISSING,
    BINARY_NOT_EXECUTABLE,
    BINARY_NOT_FOUND,
    BINARY_NOT_LOADABLE,
    COMMAND_FAILED,
    EXITED_EARLY,
    FORMAT_MISMATCH,
    KILLED,
    NO_AUDIO_SERVER,
    PLATFORM_PACKAGE_MISSING,
    PROTOCOL,
    SPAWN_FAILED,
    STOP_TIMEOUT,
    STOPPED_BEFORE_START,
    ErrorCode,
    LogEntry,
    TavrinError,
)
from ._options import DEFAULT_STOP_TIMEOUT, SAMPLE_RATES, capture_settings
from ._protocol import Gap, Metadata
from ._wav import WavWriter, wav_header

__all__ = [
    "AsyncCapture",
    "Capture",
    "ErrorCode",
    "Gap",
    "LogEntry",
    "Metadata",
    "ProcessWatch",
    "SAMPLE_RATES",
    "Source",
    "TavrinError",
    "WavWriter",
    "capture",
    "capture_async",
    "check_screen_access",
    "check_screen_access_async",
    "Microphone",
    "list_microphones",
    "list_processes",
    "list_processes_async",
    "request_screen_access",
    "request_screen_access_async",
    "watch_processes",
    "watch_processes_async",
    "wav_header",
    "window_owner",
    "window_owner_async",
    "AUDIO_SERVER_LOST",
    "AUDIO_SERVER_UNAVAILABLE",
    "LIBRARY_MISSING",
    "BINARY_NOT_EXECUTABLE",
    "BINARY_NOT_FOUND",
    "BINARY_NOT_LOADABLE",
    "COMMAND_FAILED",
    "EXITED_EARLY",
    "FORMAT_MISMATCH",
    "KILLED",
    "NO_AUDIO_SERVER",
    "PLATFORM_PACKAGE_MISSING",
    "PROTOCOL",
    "SPAWN_FAILED",
    "STOP_TIMEOUT",
    "STOPPED_BEFORE_START",
]

__version__ = "0.1.0"

Path = Union[str, "os.PathLike[str]"]


def capture(
    include_processes: Optional[Iterable[int]] = None,
    exclude_processes: Optional[Iterable[int]] = None,
    mute: bool = False,
    stereo: bool = False,
    sample_rate: Optional[int] = None,
    chunk_duration: float = 0.2,
    binary: Optional[Path] = None,
    *,
    stop_timeout: float = DEFAULT_STOP_TIMEOUT,
    on_log: Optional[Callable[[LogEntry], None]] = None,
    on_gap: Optional[Callable[[Gap], None]] = None,
    fill_gaps: bool = False,
    include_apps: Optional[Iterable[str]] = None,
    exclude_apps: Optional[Iterable[str]] = None,
    server_wait: Optional[float] = None,
    on_server_lost: Optional[Callable[[LogEntry], None]] = None,
    on_server_back: Optional[Callable[[LogEntry], None]] = None,
    microphone: bool = False,
    microphone_device: Optional[str] = None,
    exclude_host: bool = False,
    echo_cancel: bool = False,
) -> Capture:
    """Starts tavrin and returns the running Capture.

    include_processes / exclude_processes: capture only these process IDs, or every process but
        these (an empty list is the same as none).
    include_apps / exclude_apps: capture only these applications (bundle_id values of the process
        list), or everything but them: every process of theirs, present and future, also a
        sandboxed client listed without PIDs. At most one of the four may be given.
    exclude_host: leave out this program (tavrin's parent), every process it starts, now or later,
        and every process of its Flatpak or Snap; not with include_processes or include_apps.
    mute: the captured processes stop reaching the speakers while the capture runs.
    stereo: two channels instead of a mono mixdown.
    microphone: one more channel after the system audio's, the microphone's (the default input,
        followed as the user changes it), on the same clock; Metadata.tracks names each channel's
        track and arrays(track=...) gives one of them. Opening a Bluetooth headset's microphone
        switches it to its call profile (lower playback quality while open): ask only when wanted.
    microphone_device: the input to take as the microphone (an id of list_microphones());
        implies microphone.
    echo_cancel: removes what the speakers play from the microphone's track (needs microphone
        or microphone_device): for speakers, not headphones, and it costs processor time;
        Metadata.echo_cancel names the canceller that runs ("webrtc", "speexdsp").
    sample_rate: 16-bit integer PCM at one of SAMPLE_RATES (default: 32-bit float at the audio
        server's rate).
    chunk_duration: seconds per chunk, more than 0 and at most 5.
    binary: the tavrin binary (default: $TAVRIN_BINARY, else the one the platform wheel installed
        with this package, else "tavrin" on PATH).
    stop_timeout: seconds tavrin may take to exit after a stop before it is killed.
    on_log, on_gap: called with each LogEntry / Gap, on the thread that reads tavrin's stderr.
    fill_gaps: where the stream lacks a stretch of time (a Gap), put that much silence into it, so
        that its length stays the time that passed.
    server_wait: seconds a capture that lost its audio server (stopped or restarted) waits for one
        to answer, then goes on with the same selection (the time without audio is a Gap); 0 ends
        the capture with the server. Default: tavrin's own (10).
    on_server_lost, on_server_back: called with the log line when the capture lost its audio
        server and waits for one, and when one answered and the capture goes on (its gap comes to
        on_gap too); on the thread that reads tavrin's stderr.

    Raises TypeError or ValueError for options that are not valid, before anything runs, and
    TavrinError when the binary cannot be started.
    """
    settings = capture_settings(
        include_processes,
        exclude_processes,
        mute,
        stereo,
        sample_rate,
        chunk_duration,
        binary,
        stop_timeout,
        on_log,
        on_gap,
        fill_gaps=fill_gaps,
        include_apps=include_apps,
        exclude_apps=exclude_apps,
        server_wait=server_wait,
        on_server_lost=on_server_lost,
        on_server_back=on_server_back,
        microphone=microphone,
        microphone_device=microphone_device,
        exclude_host=exclude_host,
        echo_cancel=echo_cancel,
    )
    return Capture(settings)


def capture_async(
    include_processes: Optional[Iterable[int]] = None,
    exclude_processes: Optional[Iterable[int]] = None,
    mute: bool = False,
    stereo: bool = False,
    sample_rate: Optional[int] = None,
    chunk_duration: float = 0.2,
    binary: Optional[Path] = None,
    *,
    stop_timeout: float = DEFAULT_STOP_TIMEOUT,
    on_log: Optional[Callable[[LogEntry], None]] = None,
    on_gap: Optional[Callable[[Gap], None]] = None,
    fill_gaps: bool = False,
    include_apps: Optional[Iterable[str]] = None,
    exclude_apps: Optional[Iterable[str]] = None,
    server_wait: Optional[float] = None,
    on_server_lost: Optional[Callable[[LogEntry], None]] = None,
    on_server_back: Optional[Callable[[LogEntry], None]] = None,
    microphone: bool = False,
    microphone_device: Optional[str] = None,
    exclude_host: bool = False,
    echo_cancel: bool = False,
) -> AsyncCapture:
    """The asyncio form of capture(): checks the options at once (TypeError, ValueError) and
    returns an AsyncCapture, which starts on `async with`, `await` or the first `async for`.
    on_log and on_gap are called on the event loop."""
    settings = capture_settings(
        include_processes,
        exclude_processes,
        mute,
        stereo,
        sample_rate,
        chunk_duration,
        binary,
        stop_timeout,
        on_log,
        on_gap,
        fill_gaps=fill_gaps,
        include_apps=include_apps,
        exclude_apps=exclude_apps,
        server_wait=server_wait,
        on_server_lost=on_server_lost,
        on_server_back=on_server_back,
        microphone=microphone,
        microphone_device=microphone_device,
        exclude_host=exclude_host,
        echo_cancel=echo_cancel,
    )
    return AsyncCapture(settings)
