"""Checks of everything a caller hands to the library, before anything reaches the binary."""

from __future__ import annotations

import math
import numbers
import operator
import os
from dataclasses import dataclass
from typing import Any, Callable, Iterable, List, Optional, Tuple

from ._contract import CONTRACT

SAMPLE_RATES = tuple(CONTRACT["options"]["sample_rates"])
DEFAULT_CHUNK_DURATION = 0.2
LARGEST_CHUNK_DURATION = 5.0
DEFAULT_STOP_TIMEOUT = 10.0
LARGEST_SERVER_WAIT = float(CONTRACT["options"]["server_wait"]["largest"])
_LARGEST_PID = 2**31 - 1
_LARGEST_WINDOW_ID = 2**32 - 1


def _whole_number(value: Any, name: str) -> int:
    """An int (or numpy integer), never a bool or a float."""
    if isinstance(value, bool):
        raise TypeError(f"{name} must be an integer, not bool")
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}") from None


def _flag(value: Any, name: str) -> bool:
    if not isinstance(value, bool):
        raise TypeError(f"{name} must be True or False, not {type(value).__name__}")
    return value


def _pids(value: Any, name: str) -> List[int]:
    if value is None:
        return []
    if isinstance(value, (str, bytes)) or not isinstance(value, Iterable):
        raise TypeError(f"{name} must be a list of process IDs, not {type(value).__name__}")
    pids = []
    for item in value:
        pid = _whole_number(item, f"each of {name}")
        if not 1 <= pid <= _LARGEST_PID:
            raise ValueError(f"{name}: {pid} is not a process ID (a positive integer up to {_LARGEST_PID})")
        pids.append(pid)
    return pids


def _apps(value: Any, name: str) -> List[str]:
    if value is None:
        return []
    if isinstance(value, (str, bytes)) or not isinstance(value, Iterable):
        raise TypeError(f"{name} must be a list of application IDs, not {type(value).__name__}")
    ids = []
    for item in value:
        if not isinstance(item, str):
            raise TypeError(f"each of {name} must be a str, not {type(item).__name__}")
        if item == "":
            processes = "include_processes" if name == "include_apps" else "exclude_processes"
            raise ValueError(
                f'{name}: an empty application ID names no application (a listed Source whose bundle_id is "" '
                f"has none: capture it by its pids, with {processes})"
            )
        # tavrin reads a word that begins with "-" as the next option.
        if item.startswith("-") or "\0" in item:
            raise ValueError(
                f"{name}: {item!r} is not an application ID (non-empty, not starting with '-', no NUL)"
            )
        ids.append(item)
    return ids


def _seconds(value: Any, name: str) -> float:
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a number of seconds, not {type(value).__name__}")
    return float(value)


def _callback(value: Any, name: str) -> Optional[Callable[..., Any]]:
    if value is not None and not callable(value):
        raise TypeError(f"{name} must be callable, not {type(value).__name__}")
    return value


def check_binary(value: Any) -> Optional[str]:
    if value is None:
        return None
    if not isinstance(value, (str, os.PathLike)):
        raise TypeError(f"binary must be a path, not {type(value).__name__}")
    path = os.fspath(value)
    if not isinstance(path, str):
        raise TypeError("binary must be a text path")
    if path == "" or "\0" in path:
        raise ValueError(f"binary must be a non-empty path without NUL characters; got {path!r}")
    return path


@dataclass(frozen=True)
class CaptureSettings:
    arguments: Tuple[str, ...]
    chunk_duration: float
    stop_timeout: float
    binary: Optional[str]
    on_log: Optional[Callable[..., Any]]
    on_gap: Optional[Callable[..., Any]]
    fill_gaps: bool = False
    # What the metadata line must then announce (the host contract's asked_format).
    sample_rate: Optional[int] = None
    stereo: bool = False
    on_server_lost: Optional[Callable[..., Any]] = None
    on_server_back: Optional[Callable[..., Any]] = None
    microphone: bool = False
    echo_cancel: bool = False


def capture_settings(
    include_processes: Any = None,
    exclude_processes: Any = None,
    mute: Any = False,
    stereo: Any = False,
    sample_rate: Any = None,
    chunk_duration: Any = DEFAULT_CHUNK_DURATION,
    binary: Any = None,
    stop_timeout: Any = DEFAULT_STOP_TIMEOUT,
    on_log: Any = None,
    on_gap: Any = None,
    fill_gaps: Any = False,
    include_apps: Any = None,
    exclude_apps: Any = None,
    server_wait: Any = None,
    on_server_lost: Any = None,
    on_server_back: Any = None,
    microphone: Any = False,
    microphone_device: Any = None,
    exclude_host: Any = False,
    echo_cancel: Any = False,
) -> CaptureSettings:
    """Checks the capture options: TypeError for a wrong type, ValueError for a value out of range."""
    include = _pids(include_processes, "include_processes")
    exclude = _pids(exclude_processes, "exclude_processes")
    apps_in = _apps(include_apps, "include_apps")
    apps_out = _apps(exclude_apps, "exclude_apps")
    given = [
        name
        for name, values in (
            ("include_processes", include),
            ("exclude_processes", exclude),
            ("include_apps", apps_in),
            ("exclude_apps", apps_out),
        )
        if values
    ]
    if len(given) > 1:
        raise ValueError(f"{given[0]} and {given[1]} cannot both be given")
    if _flag(exclude_host, "exclude_host") and given and given[0].startswith("include"):
        raise ValueError(f"{given[0]} and exclude_host cannot both be given")
    _flag(mute, "mute")
    _flag(stereo, "stereo")
    _flag(fill_gaps, "fill_gaps")
    _flag(microphone, "microphone")
    if microphone_device is not None:
        if not isinstance(microphone_device, str):
            raise TypeError(f"microphone_device must be a str, not {type(microphone_device).__name__}")
        # tavrin reads a word that begins with "-" as the next option.
        if microphone_device == "" or microphone_device.startswith("-") or "\0" in microphone_device:
            raise ValueError(
                f"microphone_device: {microphone_device!r} is not an input ID "
                "(non-empty, not starting with '-', no NUL)"
            )
        microphone = True
    _flag(echo_cancel, "echo_cancel")
    if echo_cancel and not microphone:
        raise ValueError("echo_cancel needs microphone or microphone_device")
    if sample_rate is not None:
        rate = _whole_number(sample_rate, "sample_rate")
        if rate not in SAMPLE_RATES:
            raise ValueError(f"sample_rate must be one of {', '.join(map(str, SAMPLE_RATES))}; got {rate}")
        sample_rate = rate
    duration = _seconds(chunk_duration, "chunk_duration")
    if not (0 < duration <= LARGEST_CHUNK_DURATION):
        raise ValueError(
            f"chunk_duration must be more than 0 and at most {LARGEST_CHUNK_DURATION:g} seconds; got {duration!r}"
        )
    if server_wait is not None:
        wait = _seconds(server_wait, "server_wait")
        if not (0 <= wait <= LARGEST_SERVER_WAIT):
            raise ValueError(f"server_wait must be from 0 to {LARGEST_SERVER_WAIT:g} seconds; got {wait!r}")
    timeout = _seconds(stop_timeout, "stop_timeout")
    if not (timeout > 0 and math.isfinite(timeout)):
        raise ValueError(f"stop_timeout must be a positive number of seconds; got {timeout!r}")

    arguments: List[str] = []
    if include:
        arguments += ["--include-processes", *map(str, include)]
    if exclude:
        arguments += ["--exclude-processes", *map(str, exclude)]
    if apps_in:
        arguments += ["--include-apps", *apps_in]
    if apps_out:
        arguments += ["--exclude-apps", *apps_out]
    if exclude_host:
        arguments.append("--exclude-host")
    if mute:
        arguments.append("--mute")
    if stereo:
        arguments.append("--stereo")
    if microphone_device is not None:
        arguments += ["--microphone-device", microphone_device]
    elif microphone:
        arguments.append("--microphone")
    if echo_cancel:
        arguments.append("--echo-cancel")
    if sample_rate is not None:
        arguments += ["--sample-rate", str(sample_rate)]
    if duration != DEFAULT_CHUNK_DURATION:
        # repr() gives the shortest text that reads back as the same double.
        arguments += ["--chunk-duration", repr(duration)]
    if server_wait is not None:
        arguments += ["--server-wait", repr(float(server_wait))]
    return CaptureSettings(
        tuple(arguments),
        duration,
        timeout,
        check_binary(binary),
        _callback(on_log, "on_log"),
        _callback(on_gap, "on_gap"),
        fill_gaps=fill_gaps,
        sample_rate=sample_rate,
        stereo=stereo,
        on_server_lost=_callback(on_server_lost, "on_server_lost"),
        on_server_back=_callback(on_server_back, "on_server_back"),
        microphone=microphone,
        echo_cancel=echo_cancel,
    )


def check_interval(value: Any) -> int:
    interval = _whole_number(value, "interval_ms")
    if not 1 <= interval <= _LARGEST_PID:
        raise ValueError(f"interval_ms must be a positive number of milliseconds; got {interval}")
    return interval


def check_window_id(value: Any) -> int:
    window = _whole_number(value, "window_id")
    if not 0 <= window <= _LARGEST_WINDOW_ID:
        raise ValueError(f"window_id must be a whole number from 0 to {_LARGEST_WINDOW_ID}; got {window}")
    return window
