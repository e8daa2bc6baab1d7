"""The one-shot commands: the process list (once or watched), screen access and a window's owner,
each in a blocking and an asyncio form."""

from __future__ import annotations

import asyncio
import json
import os
import select
import signal
import socket
import subprocess
import threading
from dataclasses import dataclass
from typing import Any, AsyncIterator, Iterator, List, Optional, Sequence, Tuple

from ._binary import resolve_binary
from ._contract import is_message
from ._errors import AUDIO_SERVER_UNAVAILABLE, KILLED, PROTOCOL, TavrinError, exit_failure, spawn_failure
from ._options import check_binary, check_interval, check_window_id
from ._protocol import StderrReader

# A one-shot command answers at once; the window owner waits up to five seconds for the X server,
# and the screen-access check on Wayland up to five seconds for the desktop portal.
COMMAND_TIMEOUT = 15.0
# A screen-access request on Wayland waits for the user in the desktop portal's dialog, for up to
# two minutes (tavrin then dismisses it), after steps of up to five seconds each.
REQUEST_TIMEOUT = 180.0
# tavrin's process list without an audio server is empty, with status 0, and only an error line
# says why: that must not read as "nothing plays".


@dataclass(frozen=True)
class Source:
    """An application that uses audio, with every audio client process it owns."""

    pids: Tuple[int, ...]
    name: str
    bundle_id: str
    is_playing: bool


@dataclass
class _Answer:
    returncode: int
    stdout: str
    stderr: StderrReader


def _sources_of(line: str) -> Optional[List[Source]]:
    try:
        document = json.loads(line)
    except ValueError:
        return None
    if not isinstance(document, dict) or not isinstance(document.get("sources"), list):
        return None
    sources = []
    for entry in document["sources"]:
        if not isinstance(entry, dict):
            return None
        pids, name, bundle_id, playing = (entry.get(key) for key in ("pids", "name", "bundleId", "isPlaying"))
        if (
            not isinstance(pids, list)
            or not all(isinstance(pid, int) and not isinstance(pid, bool) for pid in pids)
            or not isinstance(name, str)
            or not isinstance(bundle_id, str)
            or not isinstance(playing, bool)
        ):
            return None
        sources.append(Source(tuple(pids), name, bundle_id, playing))
    return sources


def _no_server(
    binary: str, stderr: StderrReader, returncode: Optional[int], command: str, waits: bool = False
) -> Optional[TavrinError]:
    """The error when tavrin said that it could not reach the audio server. With `waits` (a
    watch), none once a server that answered went: tavrin connects again when one answers."""
    logs = stderr.error_logs
    cause = next((entry for entry in logs if is_message(entry, "no_audio_server")), None)
    if cause is None:
        return None
    if waits and any(is_message(entry, "server_lost") for entry in logs[: logs.index(cause)]):
        return None
    return TavrinError(
        AUDIO_SERVER_UNAVAILABLE,
        f"{cause}; tavrin {command} cannot reach the audio server",
        binary=binary,
        exit_status=returncode,
        error_text=stderr.error_text,
        error_logs=logs,
        stderr_lines=list(stderr.plain_lines),
    )


def _unexpected(binary: str, arguments: Sequence[str], answer: _Answer) -> TavrinError:
    if answer.stderr.error_text is not None or answer.stderr.error_logs or answer.returncode < 0:
        return exit_failure(
            binary,
            answer.returncode,
            answer.stderr.error_text,
            answer.stderr.error_logs,
            list(answer.stderr.plain_lines),
            f"during {arguments[0]}",
        )
    return TavrinError(
        PROTOCOL,
        f"tavrin {' '.join(arguments)} gave an answer that cannot be read "
        f"(exit status {answer.returncode}): {answer.stdout!r}",
        binary=binary,
        exit_status=answer.returncode,
    )


def _timeout_error(binary: str, arguments: Sequence[str], timeout: float) -> TavrinError:
    return TavrinError(
        KILLED,
        f"tavrin {arguments[0]} did not answer within {timeout:g} s, and was killed",
        binary=binary,
        signal=signal.SIGKILL,
    )


def _answer_of(returncode: int, stdout: bytes, stderr: bytes) -> _Answer:
    reader = StderrReader(lambda event: None)
    reader.write(stderr)
    reader.end()
    return _Answer(returncode, stdout.decode("utf-8", errors="replace"), reader)


def _run(binary: str, arguments: List[str], timeout: float = COMMAND_TIMEOUT) -> _Answer:
    try:
        result = subprocess.run(
            [binary, *arguments],
            stdin=subprocess.DEVNULL,
            capture_output=True,
            timeout=timeout,
        )
    except subprocess.TimeoutExpired:
        raise _timeout_error(binary, arguments, timeout) from None
    except OSError as error:
        raise spawn_failure(binary, error) from error
    return _answer_of(result.returncode, result.stdout, result.stderr)


async def _run_async(binary: str, arguments: List[str], timeout: float = COMMAND_TIMEOUT) -> _Answer:
    try:
        process = await asyncio.create_subprocess_exec(
            binary,
            *arguments,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
        )
    except OSError as error:
        raise spawn_failure(binary, error) from error
    try:
        stdout, stderr = await asyncio.wait_for(process.communicate(), timeout)
    except asyncio.TimeoutError:
        process.kill()
        await process.wait()
        raise _timeout_error(binary, arguments, timeout) from None
    except BaseException:
        # Cancelled: nothing of ours is left running.
        if process.returncode is None:
            process.kill()
            await process.wait()
        raise
    return _answer_of(process.returncode, stdout, stderr)


# --- The microphones --------------------------------------------------------------------------------


@dataclass(frozen=True)
class Microphone:
    """An input that a capture can take as its microphone (microphone_device=id)."""

    id: str
    name: str
    is_default: bool


def _microphones_of(line: str) -> Optional[List[Microphone]]:
    try:
        document = json.loads(line)
    except ValueError:
        return None
    if not isinstance(document, dict) or not isinstance(document.get("microphones"), list):
        return None
    inputs = []
    for entry in document["microphones"]:
        if not isinstance(entry, dict):
            return None
        id_, name, default = (entry.get(key) for key in ("id", "name", "isDefault"))
        if not isinstance(id_, str) or not isinstance(name, str) or not isinstance(default, bool):
            return None
        inputs.append(Microphone(id_, name, default))
    return inputs


def list_microphones(binary: Optional[str] = None) -> List[Microphone]:
    """The inputs a capture can take as its microphone; listing opens none. Raises TavrinError when
    tavrin cannot run, cannot reach the audio server or cannot list them."""
    path = resolve_binary(check_binary(binary))
    answer = _run(path, ["--list-microphones"])
    failure = _no_server(path, answer.stderr, answer.returncode, "--list-microphones")
    if failure is not None:
        raise failure
    inputs = _microphones_of(answer.stdout.strip()) if answer.returncode == 0 else None
    if inputs is None:
        raise _unexpected(path, ["--list-microphones"], answer)
    return inputs


# --- The process list -------------------------------------------------------------------------------


def _list_result(binary: str, answer: _Answer) -> List[Source]:
    failure = _no_server(binary, answer.stderr, answer.returncode, "--list-processes")
    if failure is not None:
        raise failure
    sources = _sources_of(answer.stdout.strip()) if answer.returncode == 0 else None
    if sources is None:
        raise _unexpected(binary, ["--list-processes"], answer)
    return sources


def list_processes(binary: Optional[str] = None) -> List[Source]:
    """The applications that use audio, playing ones first. Raises TavrinError when tavrin cannot
    run or cannot reach the audio server."""
    path = resolve_binary(check_binary(binary))
    return _list_result(path, _run(path, ["--list-processes"]))


async def list_processes_async(binary: Optional[str] = None) -> List[Source]:
    """list_processes() on asyncio."""
    path = resolve_binary(check_binary(binary))
    return _list_result(path, await _run_async(path, ["--list-processes"]))


def _watch_arguments(interval_ms: Any) -> List[str]:
    return ["--watch-processes", "--watch-interval", str(check_interval(interval_ms))]


def _watch_line(binary: str, line: str) -> List[Source]:
    sources = _sources_of(line)
    if sources is None:
        raise TavrinError(
            PROTOCOL, f"tavrin --watch-processes wrote a line that is not a process list: {line!r}", binary=binary
        )
    return sources


class ProcessWatch(Iterator[List[Source]]):
    """The iterator of watch_processes(): the process list now and again whenever it changes.
    stop() ends it from any thread, also while another thread waits in the loop for the next
    list: that loop then ends (normally) and tavrin is ended. Closing it, or leaving the loop and
    dropping it, ends tavrin too."""

    def __init__(self, binary: str, process: subprocess.Popen) -> None:
        # Written by stop(): it wakes the wait for tavrin's next line at once.
        self._wake, self._waker = socket.socketpair()
        self._stopped = threading.Event()
        self._lists = _watch(binary, process, self._wake, self._stopped)

    def __next__(self) -> List[Source]:
        return next(self._lists)

    def stop(self) -> None:
        """Ends the watch from any thread: the loop over it ends with the list it has, or at once
        while it waits; tavrin is ended and waited for by the thread in the loop (or by close())."""
        self._stopped.set()
        try:
            self._waker.send(b"\0")
        except OSError:
            pass  # already over

    def close(self) -> None:
        """Ends tavrin and waits for it (from the thread that iterates, or when nothing does)."""
        self.stop()
        if not self._lists.gi_running:
            self._lists.close()
        self._waker.close()


def watch_processes(interval_ms: int = 1000, binary: Optional[str] = None) -> ProcessWatch:
    """The process list now and again whenever it changes, as an iterator; tavrin looks every
    `interval_ms` milliseconds (at least 100 in effect). Its stop() ends it from any thread;
    closing it (or leaving the loop and dropping it) ends tavrin. Raises TavrinError when tavrin
    cannot run, cannot reach the audio server or ends."""
    arguments = _watch_arguments(interval_ms)
    path = resolve_binary(check_binary(binary))
    try:
        process = subprocess.Popen(
            [path, *arguments], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, bufsize=0
        )
    except OSError as error:
        raise spawn_failure(path, error) from error
    return ProcessWatch(path, process)


def _watch(
    binary: str, process: subprocess.Popen, wake: socket.socket, stopped: threading.Event
) -> Iterator[List[Source]]:
    stderr = StderrReader(lambda event: None)
    lines = b""
    poller = select.poll()
    out, err = process.stdout.fileno(), process.stderr.fileno()
    poller.register(out, select.POLLIN)
    poller.register(err, select.POLLIN)
    poller.register(wake.fileno(), select.POLLIN)
    open_pipes = {out, err}
    try:
        while out in open_pipes:
            ready = {fd for fd, _ in poller.poll()}
            if stopped.is_set():
                return
            # tavrin logs before it prints: what stderr holds is read before the line it explains.
            if err in ready:
                data = os.read(err, 65536)
                if data:
                    stderr.write(data)
                else:
                    stderr.end()
                    poller.unregister(err)
                    open_pipes.discard(err)
            failure = _no_server(binary, stderr, None, "--watch-processes", waits=True)
            if failure is not None:
                raise failure
            if out not in ready:
                continue
            data = os.read(out, 65536)
            if not data:
                open_pipes.discard(out)
                continue
            lines += data
            *complete, lines = lines.split(b"\n")
            for line in complete:
                if line.strip() and not stopped.is_set():
                    yield _watch_line(binary, line.decode("utf-8", errors="replace"))
        process.wait()
        stderr.write(process.stderr.read() or b"")
        stderr.end()
        raise exit_failure(
            binary,
            process.returncode,
            stderr.error_text,
            stderr.error_logs,
            list(stderr.plain_lines),
            "while watching the process list",
        )
    finally:
        if process.poll() is None:
            process.terminate()
        process.wait()
        process.stdout.close()
        process.stderr.close()
        wake.close()


def watch_processes_async(interval_ms: int = 1000, binary: Optional[str] = None) -> AsyncIterator[List[Source]]:
    """watch_processes() as an async generator; leaving the `async for` loop (or closing the
    generator) ends tavrin."""
    arguments = _watch_arguments(interval_ms)
    path = resolve_binary(check_binary(binary))
    return _watch_async(path, arguments)


async def _watch_async(path: str, arguments: List[str]) -> AsyncIterator[List[Source]]:
    try:
        process = await asyncio.create_subprocess_exec(
            path, *arguments, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE
        )
    except OSError as error:
        raise spawn_failure(path, error) from error
    stderr = StderrReader(lambda event: None)

    async def read_stderr() -> None:
        while True:
            data = await process.stderr.read(65536)
            if not data:
                break
            stderr.write(data)
        stderr.end()

    stderr_task = asyncio.ensure_future(read_stderr())
    try:
        while True:
            line = await process.stdout.readline()
            # tavrin logs before it prints; give the stderr task its turn at what is already there.
            await asyncio.sleep(0)
            failure = _no_server(path, stderr, None, "--watch-processes", waits=True)
            if failure is not None:
                raise failure
            if not line:
                break
            if line.strip():
                yield _watch_line(path, line.decode("utf-8", errors="replace"))
        await process.wait()
        await stderr_task
        raise exit_failure(
            path,
            process.returncode,
            stderr.error_text,
            stderr.error_logs,
            list(stderr.plain_lines),
            "while watching the process list",
        )
    finally:
        if process.returncode is None:
            try:
                process.terminate()
            except ProcessLookupError:
                pass
        await process.wait()
        stderr_task.cancel()
        try:
            await stderr_task
        except asyncio.CancelledError:
            pass


# --- Screen access and window owners --------------------------------------------------------------


def _granted(binary: str, flag: str, answer: _Answer) -> bool:
    try:
        granted = json.loads(answer.stdout.strip()).get("granted")
    except (ValueError, AttributeError):
        granted = None
    # The exit status carries the same answer: 0 granted, 1 not.
    if not isinstance(granted, bool) or answer.returncode != (0 if granted else 1):
        raise _unexpected(binary, [flag], answer)
    return granted


def check_screen_access(binary: Optional[str] = None) -> bool:
    """Whether tavrin may capture the screen, asked without showing anything to the user.

    On X11: True when the X server that DISPLAY names answers (X11 has no per-application
    permission). On Wayland (WAYLAND_DISPLAY set, or XDG_SESSION_TYPE=wayland): always False, since
    the desktop portal asks the user at each capture and grants nothing ahead of one; tavrin's info
    line on stderr says whether the portal will ask or why no capture is possible (no session bus,
    no portal, no ScreenCast interface).
    """
    path = resolve_binary(check_binary(binary))
    return _granted(path, "--check-screen-access", _run(path, ["--check-screen-access"]))


def request_screen_access(binary: Optional[str] = None) -> bool:
    """Whether tavrin may capture the screen, asking the user where the system can.

    On X11: the same answer as check_screen_access(), with no prompt. On Wayland: runs the desktop
    portal's screen-cast request, which may show its dialog; True when the user chose a screen or
    window, False when the user cancelled, left the dialog for two minutes, or there is no portal.
    tavrin closes the portal session before it answers. May take as long as the user does (the
    library waits up to three minutes).
    """
    path = resolve_binary(check_binary(binary))
    return _granted(
        path, "--request-screen-access", _run(path, ["--request-screen-access"], REQUEST_TIMEOUT)
    )


async def check_screen_access_async(binary: Optional[str] = None) -> bool:
    """check_screen_access() for asyncio."""
    path = resolve_binary(check_binary(binary))
    return _granted(path, "--check-screen-access", await _run_async(path, ["--check-screen-access"]))


async def request_screen_access_async(binary: Optional[str] = None) -> bool:
    """request_screen_access() for asyncio."""
    path = resolve_binary(check_binary(binary))
    return _granted(
        path,
        "--request-screen-access",
        await _run_async(path, ["--request-screen-access"], REQUEST_TIMEOUT),
    )


def _owner(binary: str, arguments: List[str], answer: _Answer) -> Optional[int]:
    try:
        owner = json.loads(answer.stdout.strip()).get("ownerPid", ...)
    except (ValueError, AttributeError):
        owner = ...
    if answer.returncode == 0 and isinstance(owner, int) and not isinstance(owner, bool) and owner > 0:
        return owner
    if answer.returncode == 1 and owner is None:
        return None
    raise _unexpected(binary, arguments, answer)


def window_owner(window_id: int, binary: Optional[str] = None) -> Optional[int]:
    """The process ID that owns the X11 window `window_id`, or None when none is known."""
    arguments = ["--window-owner", str(check_window_id(window_id))]
    path = resolve_binary(check_binary(binary))
    return _owner(path, arguments, _run(path, arguments))


async def window_owner_async(window_id: int, binary: Optional[str] = None) -> Optional[int]:
    arguments = ["--window-owner", str(check_window_id(window_id))]
    path = resolve_binary(check_binary(binary))
    return _owner(path, arguments, await _run_async(path, arguments))
