"""Arguments are checked before anything runs: the binary that would run here records its start."""

import asyncio
import re

import pytest

import tavrin
from support import fake_binary

BAD_CAPTURE_OPTIONS = [
    ({"sample_rate": 12345}, ValueError, "sample_rate must be one of 8000, 16000"),
    ({"sample_rate": 16000.0}, TypeError, "sample_rate must be an integer"),
    ({"sample_rate": "16000"}, TypeError, "sample_rate must be an integer"),
    ({"chunk_duration": 0}, ValueError, "chunk_duration must be more than 0"),
    ({"chunk_duration": 5.01}, ValueError, "at most 5 seconds; got 5.01"),
    ({"chunk_duration": -1.0}, ValueError, "chunk_duration"),
    ({"chunk_duration": float("nan")}, ValueError, "chunk_duration"),
    ({"chunk_duration": "0.5"}, TypeError, "chunk_duration must be a number"),
    ({"chunk_duration": True}, TypeError, "chunk_duration must be a number"),
    ({"server_wait": -1}, ValueError, "server_wait must be from 0 to 86400 seconds; got -1.0"),
    ({"server_wait": 86401}, ValueError, "got 86401"),
    ({"server_wait": float("nan")}, ValueError, "server_wait"),
    ({"server_wait": "10"}, TypeError, "server_wait must be a number"),
    ({"include_processes": [1], "exclude_processes": [2]}, ValueError, "cannot both be given"),
    ({"exclude_apps": ["org.a"], "include_processes": [1]}, ValueError, "include_processes and exclude_apps cannot"),
    ({"include_apps": ["org.a"], "exclude_apps": ["org.b"]}, ValueError, "include_apps and exclude_apps cannot"),
    ({"include_processes": [1], "exclude_host": True}, ValueError, "include_processes and exclude_host cannot"),
    ({"exclude_host": 1}, TypeError, "exclude_host must be True or False"),
    ({"include_apps": "org.a"}, TypeError, "must be a list of application IDs"),
    ({"include_apps": [42]}, TypeError, "each of include_apps must be a str"),
    (
        {"include_apps": [""]},
        ValueError,
        'include_apps: an empty application ID names no application (a listed Source whose bundle_id is "" has none: '
        "capture it by its pids, with include_processes)",
    ),
    ({"include_apps": ["--mute"]}, ValueError, "is not an application ID"),
    ({"include_processes": [0]}, ValueError, "0 is not a process ID"),
    ({"exclude_processes": [-5]}, ValueError, "-5 is not a process ID"),
    ({"include_processes": [2**31]}, ValueError, "is not a process ID"),
    ({"include_processes": [1.5]}, TypeError, "must be an integer, not float"),
    ({"include_processes": ["4711"]}, TypeError, "must be an integer, not str"),
    ({"include_processes": [True]}, TypeError, "not bool"),
    ({"include_processes": 4711}, TypeError, "must be a list of process IDs"),
    ({"include_processes": "4711"}, TypeError, "must be a list of process IDs"),
    ({"mute": 1}, TypeError, "mute must be True or False"),
    ({"stereo": "yes"}, TypeError, "stereo must be True or False"),
    ({"microphone": "yes"}, TypeError, "microphone must be True or False"),
    ({"microphone_device": 7}, TypeError, "microphone_device must be a str"),
    ({"microphone_device": ""}, ValueError, "is not an input ID"),
    ({"microphone_device": "--mute"}, ValueError, "is not an input ID"),
    ({"echo_cancel": "yes", "microphone": True}, TypeError, "echo_cancel must be True or False"),
    ({"echo_cancel": True}, ValueError, "echo_cancel needs microphone or microphone_device"),
    ({"stop_timeout": 0}, ValueError, "stop_timeout must be a positive number"),
    ({"on_log": "print"}, TypeError, "on_log must be callable"),
    ({"on_gap": 1}, TypeError, "on_gap must be callable"),
    ({"binary": 42}, TypeError, "binary must be a path"),
    ({"binary": ""}, ValueError, "non-empty path"),
    ({"binary": "tav\0rin"}, ValueError, "without NUL"),
    ({"sample_rte": 16000}, TypeError, "unexpected keyword argument 'sample_rte'"),
]


@pytest.fixture
def recording_binary(tmp_path, monkeypatch):
    """A binary in $TAVRIN_BINARY that would leave a marker if anything started it."""
    marker = tmp_path / "started"
    monkeypatch.setenv("TAVRIN_BINARY", str(fake_binary(tmp_path, "fail", marker)))
    yield
    assert not marker.exists(), "a process was started"


@pytest.mark.parametrize("options, error, message", BAD_CAPTURE_OPTIONS, ids=[str(case[0]) for case in BAD_CAPTURE_OPTIONS])
@pytest.mark.parametrize("start", [tavrin.capture, tavrin.capture_async], ids=["capture", "capture_async"])
def test_bad_capture_options_raise_before_anything_runs(recording_binary, start, options, error, message):
    with pytest.raises(error, match=re.escape(message)):
        start(**options)


BAD_COMMAND_CALLS = [
    (lambda: tavrin.window_owner(-1), ValueError, "window_id must be a whole number from 0 to 4294967295"),
    (lambda: tavrin.window_owner(2**32), ValueError, "window_id"),
    (lambda: tavrin.window_owner("0x3a00007"), TypeError, "window_id must be an integer"),
    (lambda: tavrin.watch_processes(interval_ms=0), ValueError, "interval_ms must be a positive"),
    (lambda: tavrin.watch_processes(interval_ms=0.5), TypeError, "interval_ms must be an integer"),
    (lambda: tavrin.list_processes(binary=b"/bin/tavrin"), TypeError, "binary must be a path"),
    (lambda: asyncio.run(tavrin.window_owner_async(-1)), ValueError, "window_id"),
    (lambda: tavrin.watch_processes_async(interval_ms=-5), ValueError, "interval_ms"),
]


@pytest.mark.parametrize("call, error, message", BAD_COMMAND_CALLS)
def test_bad_command_arguments_raise_before_anything_runs(recording_binary, call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_good_options_become_the_command_line(tmp_path):
    from tavrin._options import capture_settings

    settings = capture_settings(include_processes=(4711, 4720), mute=True, stereo=True, sample_rate=16000,
                                chunk_duration=0.05)
    assert settings.arguments == (
        "--include-processes", "4711", "4720", "--mute", "--stereo", "--sample-rate", "16000",
        "--chunk-duration", "0.05",
    )
    assert capture_settings(exclude_processes=[9], include_processes=[]).arguments == ("--exclude-processes", "9")
    assert capture_settings(chunk_duration=5).arguments == ("--chunk-duration", "5.0")
    assert capture_settings(include_apps=("org.example.Meeting", "My App"), include_processes=[]).arguments == (
        "--include-apps", "org.example.Meeting", "My App",
    )
    assert capture_settings(exclude_apps=["org.example.Meeting"]).arguments == ("--exclude-apps", "org.example.Meeting")
    assert capture_settings().arguments == ()
    assert capture_settings(exclude_apps=["org.a"], exclude_host=True).arguments == (
        "--exclude-apps", "org.a", "--exclude-host",
    )
    assert capture_settings(microphone=True, echo_cancel=True).arguments == ("--microphone", "--echo-cancel")
