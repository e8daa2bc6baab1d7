"""The one error type of the library: what went wrong with the tavrin process, in words and in fields."""

from __future__ import annotations

import signal as _signal
from dataclasses import dataclass, field
from datetime import datetime
from typing import Mapping, Optional, Sequence

from ._contract import CONTRACT, LOADER_STATUSES, is_message



class ErrorCode(str):
    """A TavrinError's code: its name in the host contract, which prints as itself and also equals
    the older names that the contract keeps as its aliases ("NO_AUDIO_SERVER" for
    AUDIO_SERVER_UNAVAILABLE)."""

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, str):
            return NotImplemented
        return str.__eq__(self, other) or str(other) in CONTRACT["codes"].get(str(self), {}).get("aliases", ())

    def __ne__(self, other: object) -> bool:
        equal = self.__eq__(other)
        return equal if equal is NotImplemented else not equal

    __hash__ = str.__hash__


# Codes of TavrinError, one constant each, as the contract names them (a test holds the two to
# each other).
BINARY_NOT_FOUND = ErrorCode("BINARY_NOT_FOUND")
PLATFORM_PACKAGE_MISSING = ErrorCode("PLATFORM_PACKAGE_MISSING")
BINARY_NOT_EXECUTABLE = ErrorCode("BINARY_NOT_EXECUTABLE")
BINARY_NOT_LOADABLE = ErrorCode("BINARY_NOT_LOADABLE")
SPAWN_FAILED = ErrorCode("SPAWN_FAILED")
AUDIO_SERVER_UNAVAILABLE = ErrorCode("AUDIO_SERVER_UNAVAILABLE")
AUDIO_SERVER_LOST = ErrorCode("AUDIO_SERVER_LOST")
LIBRARY_MISSING = ErrorCode("LIBRARY_MISSING")
COMMAND_FAILED = ErrorCode("COMMAND_FAILED")
EXITED_EARLY = ErrorCode("EXITED_EARLY")
STOPPED_BEFORE_START = ErrorCode("STOPPED_BEFORE_START")
KILLED = ErrorCode("KILLED")
STOP_TIMEOUT = ErrorCode("STOP_TIMEOUT")
PROTOCOL = ErrorCode("PROTOCOL")
FORMAT_MISMATCH = ErrorCode("FORMAT_MISMATCH")
# The name this library used before the contract: the same code.
NO_AUDIO_SERVER = AUDIO_SERVER_UNAVAILABLE


@dataclass(frozen=True)
class LogEntry:
    """One log line of tavrin: level "info", "error" or "debug", its message and context."""

    level: str
    message: str
    context: Mapping[str, str] = field(default_factory=dict)
    timestamp: Optional[datetime] = None

    def __str__(self) -> str:
        if not self.context:
            return self.message
        details = ", ".join(f"{key}: {value}" for key, value in self.context.items())
        return f"{self.message} ({details})"


class TavrinError(Exception):
    """A failure of the tavrin process: it could not start, it failed, or it ended unexpectedly.

    Attributes:
        code: what kind of failure, one of the codes of the host contract (each also a constant of
            the module): BINARY_NOT_FOUND, PLATFORM_PACKAGE_MISSING (the platform wheel that
            carries the binary is not installed), BINARY_NOT_EXECUTABLE, BINARY_NOT_LOADABLE (the loader
            could not run it), SPAWN_FAILED, AUDIO_SERVER_UNAVAILABLE (tavrin could not reach the
            audio server; NO_AUDIO_SERVER is the same code), COMMAND_FAILED (tavrin reported a
            failure), EXITED_EARLY, STOPPED_BEFORE_START, KILLED, STOP_TIMEOUT, PROTOCOL (output
            it cannot read) or FORMAT_MISMATCH (tavrin announced another format than the one
            asked for).
        binary: the binary that was run, if one was found.
        exit_status: the exit status, or None when the process did not exit normally (or never ran).
        signal: the signal that ended the process, if one did.
        error_text: the text of tavrin's final "Error: " line, without the prefix.
        error_logs: the first error log line and the last ones before the end, oldest first.
        stderr_lines: the last lines of standard error that were not tavrin's JSON (a loader's message).
    """

    def __init__(
        self,
        code: str,
        message: str,
        *,
        binary: Optional[str] = None,
        exit_status: Optional[int] = None,
        signal: Optional[_signal.Signals] = None,
        error_text: Optional[str] = None,
        error_logs: Sequence[LogEntry] = (),
        stderr_lines: Sequence[str] = (),
    ) -> None:
        super().__init__(message)
        self.code = ErrorCode(code)
        self.binary = binary
        self.exit_status = exit_status
        self.signal = signal
        self.error_text = error_text
        self.error_logs = tuple(error_logs)
        self.stderr_lines = tuple(stderr_lines)

    @property
    def message(self) -> str:
        return str(self.args[0])


def spawn_failure(binary: str, error: OSError) -> TavrinError:
    """The error for a binary that could not be started."""
    if isinstance(error, FileNotFoundError):
        failure = TavrinError(BINARY_NOT_FOUND, f"tavrin binary not found: {binary}", binary=binary)
    elif isinstance(error, PermissionError):
        failure = TavrinError(BINARY_NOT_EXECUTABLE, f"tavrin binary is not executable: {binary}", binary=binary)
    else:
        failure = TavrinError(SPAWN_FAILED, f"could not start tavrin ({binary}): {error}", binary=binary)
    failure.__cause__ = error
    return failure


def _signal_of(returncode: Optional[int]) -> Optional[_signal.Signals]:
    if returncode is None or returncode >= 0:
        return None
    try:
        return _signal.Signals(-returncode)
    except ValueError:
        return None


def exit_failure(
    binary: str,
    returncode: Optional[int],
    error_text: Optional[str],
    error_logs: Sequence[LogEntry],
    stderr_lines: Sequence[str],
    what: str,
) -> TavrinError:
    """The error for a process that ended with `returncode` (negative: a signal), naming the first
    error it logged (the cause, as a rule), the last one when that is another, and its "Error: " line."""
    reason = ""
    if error_logs:
        reason = f"{error_logs[0]}; "
        if len(error_logs) > 1 and str(error_logs[-1]) != str(error_logs[0]):
            reason += f"last error: {error_logs[-1]}; "
    elif stderr_lines and returncode not in (0, 1):
        # Not tavrin's own words: a loader or a shell that could not run it.
        reason = f"{stderr_lines[-1]}; "
    details = dict(
        binary=binary,
        error_text=error_text,
        error_logs=error_logs,
        stderr_lines=stderr_lines,
    )
    signal = _signal_of(returncode)
    if signal is not None:
        return TavrinError(KILLED, f"{reason}tavrin was ended by {signal.name} {what}", signal=signal, **details)
    if returncode in LOADER_STATUSES and not error_logs:
        words = " | ".join(stderr_lines) if stderr_lines else "nothing on stderr"
        return TavrinError(
            BINARY_NOT_LOADABLE,
            f"tavrin could not be loaded (exit status {returncode}): {words}",
            exit_status=returncode,
            **details,
        )
    line = "" if error_text is None else f" (Error: {error_text})"
    if any(is_message(entry, "server_gone") for entry in error_logs):
        return TavrinError(
            AUDIO_SERVER_LOST,
            f"{reason}the audio server did not come back {what}; tavrin exited with status {returncode}{line}",
            exit_status=returncode,
            **details,
        )
    missing = next((entry for entry in error_logs if is_message(entry, "library_missing")), None)
    if missing is not None:
        return TavrinError(
            LIBRARY_MISSING,
            f"{missing}; tavrin exited with status {returncode}{line}",
            exit_status=returncode,
            **details,
        )
    if any(is_message(entry, "no_audio_server") for entry in error_logs):
        return TavrinError(
            AUDIO_SERVER_UNAVAILABLE,
            f"{reason}no audio server answered {what}; tavrin exited with status {returncode}{line}",
            exit_status=returncode,
            **details,
        )
    if returncode == 0:
        return TavrinError(EXITED_EARLY, f"{reason}tavrin exited with status 0 {what}{line}", exit_status=0, **details)
    return TavrinError(
        COMMAND_FAILED, f"{reason}tavrin exited with status {returncode}{line}", exit_status=returncode, **details
    )
