"""The one-shot commands of the real binary: the process list in a private PipeWire session, screen
access and window owners on a private X server."""

import asyncio
import re
import subprocess
import threading
import time

import pytest

import tavrin
from support import BINARY, children_running, needs_session, tone_file, until_playing

pytestmark = needs_session


def test_a_playing_player_is_listed_under_its_pid(media, players):
    player = players.play(tone_file(media, 440))
    sources = until_playing(player.pid)
    source = next(source for source in sources if player.pid in source.pids)
    assert source.name == "pw-play"
    assert source.is_playing is True
    assert isinstance(source.bundle_id, str) and isinstance(source.pids, tuple)


def test_the_watch_gives_the_list_at_once_and_again_when_a_player_starts(media, players):
    watch = tavrin.watch_processes(interval_ms=100, binary=BINARY)
    lists = [next(watch)]
    player = players.play(tone_file(media, 440))
    for sources in watch:
        lists.append(sources)
        if any(player.pid in source.pids for source in sources):
            break
    assert not any(player.pid in source.pids for source in lists[0])
    # Leaving the loop left the generator suspended; closing it ends tavrin and waits for it.
    assert len(children_running("tavrin")) == 1
    watch.close()
    assert children_running("tavrin") == []


def test_another_thread_stops_a_watch_that_waits_for_a_change():
    watch = tavrin.watch_processes(interval_ms=100, binary=BINARY)
    first = next(watch)
    # Nothing changes: the loop waits in tavrin's output until the stop wakes it.
    stopper = threading.Timer(0.3, watch.stop)
    stopper.start()
    started = time.monotonic()
    rest = list(watch)
    assert time.monotonic() - started < 2
    assert isinstance(first, list) and rest == []
    assert children_running("tavrin") == []
    watch.stop()  # again, once it is over: nothing


def test_the_asyncio_watch_sees_a_player_start_and_ends_with_the_loop(media, players):
    async def run():
        lists = []
        player = None
        async for sources in tavrin.watch_processes_async(interval_ms=100, binary=BINARY):
            lists.append(sources)
            if player is None:
                player = players.play(tone_file(media, 440))
            elif any(player.pid in source.pids for source in sources):
                break
        return lists, player

    lists, player = asyncio.run(run())
    assert children_running("tavrin") == []
    assert len(lists) >= 2
    assert not any(player.pid in source.pids for source in lists[0])


@pytest.fixture(scope="module")
def x_server():
    """A private X server; its display name."""
    server = subprocess.Popen(
        ["Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "320x240x24"],
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
    )
    # Xvfb prints its display number once it accepts connections.
    display = f":{server.stdout.readline().decode().strip()}"
    yield display
    server.terminate()
    server.wait()


def test_without_an_x_server_access_is_not_granted_and_no_window_has_an_owner(monkeypatch):
    monkeypatch.delenv("DISPLAY", raising=False)
    assert tavrin.check_screen_access(binary=BINARY) is False
    assert tavrin.request_screen_access(binary=BINARY) is False
    assert tavrin.window_owner(1, binary=BINARY) is None


def test_with_an_x_server_access_is_granted_and_a_window_names_its_process(x_server, monkeypatch):
    monkeypatch.setenv("DISPLAY", x_server)
    assert tavrin.check_screen_access(binary=BINARY) is True
    assert asyncio.run(tavrin.request_screen_access_async(binary=BINARY)) is True
    client = subprocess.Popen(["xmessage", "tavrin"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        window = None
        tree = ""
        for _ in range(100):
            tree = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True).stdout
            found = re.search(r'^\s*(0x[0-9a-f]+) "xmessage"', tree, re.MULTILINE)
            if found:
                window = int(found.group(1), 16)
                break
            time.sleep(0.1)
        assert window is not None, f"no xmessage window (xmessage: {client.poll()}); windows: {tree}"
        assert tavrin.window_owner(window, binary=BINARY) == client.pid
        assert asyncio.run(tavrin.window_owner_async(window, binary=BINARY)) == client.pid
        assert tavrin.window_owner(0, binary=BINARY) is None
    finally:
        client.terminate()
        client.wait()
