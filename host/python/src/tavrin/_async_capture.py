"""A running capture on asyncio: the tavrin process as an asyncio subprocess, its stdout read on
demand and cut back into chunks, its stderr read by a task."""

from __future__ import annotations

import asyncio
import signal
import subprocess
from datetime import datetime
from typing import Any, AsyncIterator, List, Optional

from ._binary import resolve_binary
from ._capture import array_of, numpy_or_raise
from ._errors import LogEntry, TavrinError, spawn_failure
from ._options import CaptureSettings
from ._protocol import Gap, Metadata
from ._state import CaptureState

_READ_BYTES = 65536
# With fill_gaps, how often a read that waits for audio looks whether silence was told meanwhile.
_SILENCE_LOOK_SECONDS = 0.1
# Once tavrin has exited, how long its pipes may take to report their end (a process that
# inherited them could keep them open).
_PIPE_GRACE_SECONDS = 2.0


class AsyncCapture:
    """One tavrin capture on asyncio: `async with tavrin.capture_async(...) as cap:` starts it and
    waits for its format, `async for chunk in cap:` gives the chunks (bytes) whole and in order, and
    leaving the block stops tavrin and waits for it. `await tavrin.capture_async(...)` starts it too."""

    def __init__(self, settings: CaptureSettings) -> None:
        self._settings = settings
        self._binary = resolve_binary(settings.binary)
        self._state = CaptureState(settings, self._binary)
        self._process: Optional[asyncio.subprocess.Process] = None
        self._starting: Optional[asyncio.Future] = None
        self._announced: Optional[asyncio.Event] = None
        self._read_lock: Optional[asyncio.Lock] = None
        self._stderr_task: Optional[asyncio.Task] = None
        self._drain_task: Optional[asyncio.Task] = None
        self._pending = bytearray()
        self._eof = False
        self._stop_requested = False
        self._sigint_sent = False
        self._timed_out = False
        self._finished = False
        self._finishing: Optional[asyncio.Future] = None
        self._failure: Optional[TavrinError] = None
        self._failure_reported = False
        self._iteration_over = False

    # --- What the caller sees ---------------------------------------------------------------------

    @property
    def pid(self) -> Optional[int]:
        """The process ID of tavrin, once started."""
        return None if self._process is None else self._process.pid

    @property
    def returncode(self) -> Optional[int]:
        """tavrin's exit status once it has ended (negative: the signal that ended it), else None."""
        return None if self._process is None else self._process.returncode

    @property
    def metadata(self) -> Metadata:
        """The format of the chunks: there once the capture has started (`async with` or `await`)."""
        if self._state.metadata is None:
            raise RuntimeError("the capture has not started yet: use `async with` or `await` it first")
        return self._state.metadata

    @property
    def started(self) -> bool:
        """tavrin has announced the start of the stream."""
        with self._state.lock:
            return self._state.started

    @property
    def started_at(self) -> Optional[datetime]:
        """When the stream started, by tavrin's clock (its stream_start line); None before."""
        with self._state.lock:
            return self._state.started_at

    @property
    def stopped_at(self) -> Optional[datetime]:
        """When tavrin wrote the stream's last byte (its stream_stop line); None before."""
        with self._state.lock:
            return self._state.stopped_at

    @property
    def logs(self) -> List[LogEntry]:
        """tavrin's log lines so far (the last 1000), oldest first."""
        with self._state.lock:
            return list(self._state.logs)

    @property
    def gaps(self) -> List[Gap]:
        """The stretches of time the stream lacks, each told once: audio tavrin dropped because the
        capture was not read in time, and audio the server did not send (a stall, a suspended
        device, a restart)."""
        with self._state.lock:
            return list(self._state.gaps)

    @property
    def error(self) -> Optional[TavrinError]:
        """How the capture failed, once it has ended badly; None while it runs or when it ended well."""
        return self._failure

    async def start(self) -> "AsyncCapture":
        """Starts tavrin and waits until it has announced the format; raises TavrinError when it
        ends first. Starting twice is starting once."""
        if self._starting is None:
            self._starting = asyncio.ensure_future(self._start())
        await asyncio.shield(self._starting)
        return self

    def __await__(self) -> Any:
        return self.start().__await__()

    async def __aenter__(self) -> "AsyncCapture":
        return await self.start()

    async def __aexit__(self, kind: Any, value: Any, traceback: Any) -> None:
        if kind is None:
            await self.stop()
            return
        # The block's own exception goes on; a failure of tavrin stays in `error`.
        self._request_stop()
        await self._finish()

    def __aiter__(self) -> "AsyncCapture":
        return self

    async def __anext__(self) -> bytes:
        if self._iteration_over:
            raise StopAsyncIteration
        await self.start()
        assert self._process is not None and self._read_lock is not None
        size = self._state.chunk_bytes
        async with self._read_lock:
            while len(self._pending) < size and not self._eof:
                if self._settings.fill_gaps:
                    self._take_silence()
                    if len(self._pending) >= size:
                        break
                    try:
                        # A stall sends nothing: the silence told meanwhile completes the chunks.
                        data = await asyncio.wait_for(
                            self._process.stdout.read(size - len(self._pending)), _SILENCE_LOOK_SECONDS
                        )
                    except asyncio.TimeoutError:
                        continue
                    self._take(data)
                    continue
                try:
                    self._pending += await self._process.stdout.readexactly(size - len(self._pending))
                except asyncio.IncompleteReadError as short:
                    self._pending += short.partial
                    self._eof = True
            if self._eof:
                await self._take_silence_at_end()
            if len(self._pending) >= size:
                chunk = bytes(self._pending[:size])
                del self._pending[:size]
                return chunk
            tail = len(self._pending) - len(self._pending) % self.metadata.bytes_per_frame
            chunk = bytes(self._pending[:tail])
            self._pending.clear()
        if chunk:
            return chunk
        await self._finish()
        self._iteration_over = True
        if self._failure is not None and not self._failure_reported:
            raise self._report()
        raise StopAsyncIteration

    async def arrays(self, track: Optional[str] = None) -> AsyncIterator[Any]:
        """The same chunks as numpy arrays: float32 in [-1, 1), shape (frames, channels); with
        `track`, only that track's columns."""
        numpy = numpy_or_raise()
        async for chunk in self:
            yield array_of(numpy, chunk, self.metadata, track)

    async def stop(self) -> None:
        """Stops the capture: sends SIGINT and waits until tavrin has exited; the chunks it still
        writes stay in the capture for iteration. Raises TavrinError when tavrin did not end the
        stream and exit with status 0 (unless that error was already raised by the iteration)."""
        if self._process is None and self._starting is None:
            return
        self._request_stop()
        try:
            await self.start()
        except TavrinError:
            pass
        await self._finish()
        if self._failure is not None and not self._failure_reported:
            raise self._report()

    def __repr__(self) -> str:
        return f"<tavrin.AsyncCapture pid={self.pid} returncode={self.returncode}>"

    # --- Inside -----------------------------------------------------------------------------------

    async def _start(self) -> None:
        self._announced = asyncio.Event()
        self._read_lock = asyncio.Lock()
        try:
            self._process = await asyncio.create_subprocess_exec(
                self._binary,
                *self._settings.arguments,
                stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
            )
        except OSError as error:
            self._finished = True
            self._failure = spawn_failure(self._binary, error)
            self._failure_reported = True
            raise self._failure from error
        self._stderr_task = asyncio.ensure_future(self._read_stderr())
        if self._stop_requested:
            self._start_drain()
        await self._announced.wait()
        if self._state.metadata is None:
            await self._finish()
            raise self._report()

    async def _read_stderr(self) -> None:
        assert self._process is not None and self._announced is not None
        while True:
            data = await self._process.stderr.read(_READ_BYTES)
            if not data:
                break
            if self._state.feed(data):
                self._send_sigint_when_alive()
            if self._state.library_error is not None:
                # A format it cannot read, or one that was not asked for: no audio goes on.
                self._request_stop()
            if self._state.metadata is not None:
                self._announced.set()
        self._state.end()
        self._announced.set()

    def _request_stop(self) -> None:
        if self._stop_requested or self._finished:
            return
        self._stop_requested = True
        if self._process is not None:
            self._start_drain()

    def _start_drain(self) -> None:
        self._send_sigint_when_alive()
        # From now on everything tavrin writes is read at once, so that it can exit; it stays
        # here for the iteration.
        self._drain_task = asyncio.ensure_future(self._drain_stdout())

    def _send_sigint_when_alive(self) -> None:
        if self._stop_requested and self._state.alive and not self._sigint_sent and self._process is not None:
            self._sigint_sent = True
            if self._process.returncode is None:
                try:
                    self._process.send_signal(signal.SIGINT)
                except ProcessLookupError:
                    pass

    async def _drain_stdout(self) -> None:
        assert self._process is not None and self._read_lock is not None
        async with self._read_lock:
            while not self._eof:
                self._take(await self._process.stdout.read(_READ_BYTES))
            await self._take_silence_at_end()

    def _take(self, data: bytes) -> None:
        """Puts what was read into the stream: first the silence told while it was on its way (a gap
        is told after the audio before it), then the data; no data is the end of the stream."""
        self._take_silence()
        if data:
            self._pending += data
        else:
            self._eof = True

    def _take_silence(self) -> None:
        silence = self._state.take_silence()
        if silence:
            self._pending += bytes(silence)

    async def _take_silence_at_end(self) -> None:
        """At the end of the stream: the gaps told with the last lines of stderr go in too."""
        if self._settings.fill_gaps and self._stderr_task is not None:
            try:
                await asyncio.wait_for(asyncio.shield(self._stderr_task), _PIPE_GRACE_SECONDS)
            except asyncio.TimeoutError:
                pass
            self._take_silence()

    async def _finish(self) -> None:
        if self._process is None:
            return
        if self._finishing is None:
            self._finishing = asyncio.ensure_future(self._finish_once())
        await asyncio.shield(self._finishing)

    async def _finish_once(self) -> None:
        """Waits for the end of the process (killing it after the stop timeout once a stop was asked
        for) and of the readers, and judges the run."""
        process = self._process
        assert process is not None
        if self._stop_requested:
            try:
                await asyncio.wait_for(process.wait(), self._settings.stop_timeout)
            except asyncio.TimeoutError:
                self._timed_out = True
                process.kill()
                await process.wait()
        else:
            await process.wait()
        for task in (self._stderr_task, self._drain_task):
            if task is None:
                continue
            try:
                await asyncio.wait_for(asyncio.shield(task), _PIPE_GRACE_SECONDS)
            except asyncio.TimeoutError:
                task.cancel()
        if self._drain_task is not None:
            self._eof = True
        self._failure = self._state.outcome(process.returncode, self._timed_out, self._stop_requested)
        self._finished = True

    def _report(self) -> TavrinError:
        assert self._failure is not None
        self._failure_reported = True
        return self._failure
