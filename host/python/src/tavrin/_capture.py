"""A running capture on threads: the tavrin process, its stdout read on demand and cut back into
chunks, its stderr read by one thread of its own."""

from __future__ import annotations

import atexit
import os
import select
import signal
import subprocess
import threading
import weakref
from datetime import datetime
from typing import Any, Callable, Iterator, List, Optional

from ._binary import resolve_binary
from ._errors import LogEntry, TavrinError, spawn_failure
from ._options import CaptureSettings
from ._protocol import Gap, Metadata
from ._state import CaptureState

# How long a read waits before it looks whether the process is still there: a process that
# left its pipe to someone else must not keep the reader waiting.
_POLL_SECONDS = 0.1
_READ_BYTES = 65536
# At the end of the stream, how long the last stderr lines may take to come (with fill_gaps).
_END_GRACE_SECONDS = 2.0

_running: "weakref.WeakSet[Capture]" = weakref.WeakSet()


def _read_available(
    fd: int, size: int, process: subprocess.Popen, interrupted: Callable[[], bool] = lambda: False
) -> Optional[bytes]:
    """Up to `size` bytes from the pipe `fd`; b"" at its end, or once the process is gone and the
    pipe holds nothing more; None as soon as `interrupted()` says so while nothing comes."""
    poller = select.poll()
    poller.register(fd, select.POLLIN)
    while True:
        if poller.poll(_POLL_SECONDS * 1000):
            return os.read(fd, size)
        if process.poll() is not None:
            # Whatever it wrote before it exited is in the pipe by now.
            return os.read(fd, size) if poller.poll(0) else b""
        if interrupted():
            return None


def numpy_or_raise() -> Any:
    try:
        import numpy
    except ImportError as error:
        raise ImportError(
            "arrays() needs numpy, which is not installed: install it (Debian: apt-get install python3-numpy), "
            "or iterate over the capture for the raw bytes"
        ) from error
    return numpy


def array_of(numpy: Any, chunk: bytes, metadata: Metadata, track: Optional[str] = None) -> Any:
    """A chunk as float32 samples in [-1, 1), shape (frames, channels); with `track`, only that
    track's columns ("system", "microphone")."""
    if metadata.is_float:
        samples = numpy.frombuffer(chunk, dtype="<f4").astype(numpy.float32)
    else:
        samples = numpy.frombuffer(chunk, dtype="<i2").astype(numpy.float32) / 32768.0
    frames = samples.reshape(-1, metadata.channels)
    return frames if track is None else frames[:, list(metadata.channels_of(track))]


class Capture:
    """One tavrin capture: iterate over it for the audio, one chunk of `chunk_duration` seconds
    (bytes, raw little-endian PCM in the format of `metadata`) at a time, whole and in order. Use it
    as a context manager: leaving the block stops tavrin and waits for it. Make one with capture()."""

    def __init__(self, settings: CaptureSettings) -> None:
        self._settings = settings
        binary = resolve_binary(settings.binary)
        self._state = CaptureState(settings, binary)
        self._changed = threading.Condition(self._state.lock)
        try:
            self._process = subprocess.Popen(
                [binary, *settings.arguments],
                stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
                bufsize=0,
            )
        except OSError as error:
            raise spawn_failure(binary, error) from error
        self._read_lock = threading.Lock()
        self._pending = bytearray()
        self._eof = False
        self._stop_requested = False
        self._sigint_sent = False
        self._stderr_done = False
        self._drain: Optional[threading.Thread] = None
        self._finished = False
        self._finish_lock = threading.Lock()
        self._timed_out = False
        self._failure: Optional[TavrinError] = None
        self._failure_reported = False
        self._iteration_over = False
        self._stderr_thread = threading.Thread(target=self._read_stderr, name=f"tavrin-stderr-{self.pid}", daemon=True)
        self._stderr_thread.start()
        _running.add(self)

    # --- What the caller sees ---------------------------------------------------------------------

    @property
    def pid(self) -> int:
        """The process ID of tavrin."""
        return self._process.pid

    @property
    def returncode(self) -> Optional[int]:
        """tavrin's exit status once it has ended (negative: the signal that ended it), else None."""
        return self._process.poll()

    @property
    def metadata(self) -> Metadata:
        """The format of the chunks. Waits until tavrin has announced it; raises TavrinError when the
        capture ended without announcing it."""
        with self._changed:
            self._changed.wait_for(lambda: self._state.metadata is not None or self._stderr_done)
            if self._state.metadata is not None:
                return self._state.metadata
        self._finish()
        raise self._report()

    @property
    def started(self) -> bool:
        """tavrin has announced the start of the stream."""
        with self._changed:
            return self._state.started

    @property
    def started_at(self) -> Optional[datetime]:
        """When the stream started, by tavrin's clock (its stream_start line); None before."""
        with self._changed:
            return self._state.started_at

    @property
    def stopped_at(self) -> Optional[datetime]:
        """When tavrin wrote the stream's last byte (its stream_stop line); None before. With
        fill_gaps, the stream holds about this much time after started_at, less the last chunk's
        remainder, which tavrin does not write."""
        with self._changed:
            return self._state.stopped_at

    @property
    def logs(self) -> List[LogEntry]:
        """tavrin's log lines so far (the last 1000), oldest first. Lines on stderr that are not
        tavrin's JSON come as "debug" entries."""
        with self._changed:
            return list(self._state.logs)

    @property
    def gaps(self) -> List[Gap]:
        """The stretches of time the stream lacks, each told once: audio tavrin dropped because the
        capture was not read in time, and audio the server did not send (a stall, a suspended
        device, a restart)."""
        with self._changed:
            return list(self._state.gaps)

    @property
    def error(self) -> Optional[TavrinError]:
        """How the capture failed, once it has ended badly; None while it runs or when it ended well."""
        return self._failure

    def __iter__(self) -> "Capture":
        return self

    def __next__(self) -> bytes:
        if self._iteration_over:
            raise StopIteration
        metadata = self.metadata
        size = self._state.chunk_bytes
        with self._read_lock:
            while len(self._pending) < size and not self._eof:
                self._take_silence()
                if len(self._pending) >= size:
                    break
                data = _read_available(
                    self._process.stdout.fileno(),
                    size - len(self._pending),
                    self._process,
                    self._state.silence_waiting,
                )
                self._take(data)
            if self._eof:
                self._take_silence_at_end()
            if len(self._pending) >= size:
                chunk = bytes(self._pending[:size])
                del self._pending[:size]
                return chunk
            # The tail of a converted stream need not fill a chunk; it is audio all the same. Only
            # whole frames: a process killed in the middle of a write leaves a piece of one.
            tail = len(self._pending) - len(self._pending) % metadata.bytes_per_frame
            chunk = bytes(self._pending[:tail])
            self._pending.clear()
        if chunk:
            return chunk
        self._finish()
        self._iteration_over = True
        if self._failure is not None and not self._failure_reported:
            raise self._report()
        raise StopIteration

    def arrays(self, track: Optional[str] = None) -> Iterator[Any]:
        """The same chunks as numpy arrays: float32 in [-1, 1), shape (frames, channels); with
        `track` ("system" or "microphone", see Metadata.tracks), only that track's columns."""
        numpy = numpy_or_raise()
        for chunk in self:
            yield array_of(numpy, chunk, self._state.metadata, track)

    def stop(self) -> None:
        """Stops the capture: sends SIGINT and waits until tavrin has exited. The chunks it still
        writes stay in the capture for iteration. Raises TavrinError when tavrin did not end the
        stream and exit with status 0 (unless that error was already raised by the iteration)."""
        self._request_stop()
        self._finish()
        if self._failure is not None and not self._failure_reported:
            raise self._report()

    def __enter__(self) -> "Capture":
        return self

    def __exit__(self, kind: Any, value: Any, traceback: Any) -> None:
        if kind is None:
            self.stop()
            return
        # The block's own exception goes on; a failure of tavrin stays in `error`.
        self._request_stop()
        self._finish()

    def __repr__(self) -> str:
        return f"<tavrin.Capture pid={self.pid} returncode={self.returncode}>"

    def __del__(self) -> None:
        process = getattr(self, "_process", None)
        if process is not None and process.poll() is None:
            # Nobody will read any more: tavrin ends at its next write (SIGPIPE) or at this signal.
            try:
                process.send_signal(signal.SIGTERM if self._state.alive else signal.SIGKILL)
            except OSError:
                pass

    # --- Inside -----------------------------------------------------------------------------------

    def _read_stderr(self) -> None:
        fd = self._process.stderr.fileno()
        while True:
            data = _read_available(fd, _READ_BYTES, self._process)
            if not data:
                break
            if self._state.feed(data):
                self._send_sigint_when_alive()
            if self._state.library_error is not None:
                # A format it cannot read, or one that was not asked for: no audio goes on.
                self._request_stop()
            with self._changed:
                self._changed.notify_all()
        self._state.end()
        with self._changed:
            self._stderr_done = True
            self._changed.notify_all()

    def _request_stop(self) -> None:
        with self._changed:
            if self._stop_requested or self._finished:
                return
            self._stop_requested = True
        self._send_sigint_when_alive()
        # From now on everything tavrin writes is read at once, so that it can exit; it stays
        # here for the iteration.
        self._drain = threading.Thread(target=self._drain_stdout, name=f"tavrin-drain-{self.pid}", daemon=True)
        self._drain.start()

    def _send_sigint_when_alive(self) -> None:
        with self._changed:
            if not (self._stop_requested and self._state.alive and not self._sigint_sent):
                return
            self._sigint_sent = True
        if self._process.poll() is None:
            try:
                self._process.send_signal(signal.SIGINT)
            except OSError:
                pass

    def _drain_stdout(self) -> None:
        with self._read_lock:
            while not self._eof:
                self._take(_read_available(self._process.stdout.fileno(), _READ_BYTES, self._process))
            self._take_silence_at_end()

    def _take(self, data: Optional[bytes]) -> None:
        """Puts what was read into the stream: first the silence told while it was on its way (a gap
        is told after the audio before it), then the data; no data is the end of the stream."""
        if data is None:
            return
        self._take_silence()
        if data:
            self._pending += data
        else:
            self._eof = True

    def _take_silence(self) -> None:
        silence = self._state.take_silence()
        if silence:
            self._pending += bytes(silence)

    def _take_silence_at_end(self) -> None:
        """At the end of the stream: the gaps told with the last lines of stderr go in too."""
        if self._settings.fill_gaps:
            self._stderr_thread.join(_END_GRACE_SECONDS)
            self._take_silence()

    def _finish(self) -> None:
        """Waits for the end of the process (killing it after the stop timeout once a stop was asked
        for) and of both readers, and judges the run."""
        with self._finish_lock:
            if not self._finished:
                self._finish_locked()

    def _finish_locked(self) -> None:
        if self._stop_requested:
            try:
                self._process.wait(timeout=self._settings.stop_timeout)
            except subprocess.TimeoutExpired:
                self._timed_out = True
                self._process.kill()
                self._process.wait()
        else:
            self._process.wait()
        self._stderr_thread.join()
        if self._drain is not None:
            self._drain.join()
        self._failure = self._state.outcome(self._process.returncode, self._timed_out, self._stop_requested)
        # Nothing reads the pipes any more: what is left of the audio is in _pending, and a capture
        # that ended without its format has no chunks to give.
        self._process.stdout.close()
        self._process.stderr.close()
        self._finished = True
        _running.discard(self)

    def _report(self) -> TavrinError:
        assert self._failure is not None
        self._failure_reported = True
        return self._failure


@atexit.register
def _stop_running_captures() -> None:
    """At interpreter exit no capture outlives the program: each is asked to stop and given a moment."""
    for running in list(_running):
        process = running._process
        if process.poll() is not None:
            continue
        try:
            process.send_signal(signal.SIGINT if running._state.alive else signal.SIGKILL)
            # Nobody reads its audio any more: a closed pipe ends it at its next write.
            process.stdout.close()
            process.wait(timeout=2)
        except (OSError, subprocess.TimeoutExpired):
            process.kill()
