import pytest

from support import Players


@pytest.fixture(scope="session")
def media(tmp_path_factory):
    """A directory for the sound files the tests play, shared by all of them."""
    return tmp_path_factory.mktemp("media")


@pytest.fixture
def players():
    """Starts pw-play processes; every one is stopped when the test ends."""
    started = Players()
    yield started
    started.stop()
