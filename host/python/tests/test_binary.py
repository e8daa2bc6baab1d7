"""Which binary the library runs: the caller's, $TAVRIN_BINARY, the platform wheel's, PATH's."""

from pathlib import Path

import pytest

import tavrin
from tavrin._binary import resolve_binary


def executable(path: Path) -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("#!/bin/sh\n")
    path.chmod(0o755)
    return path


# (explicit, TAVRIN_BINARY, packaged binary present, tavrin on PATH) -> which one runs
CASES = [
    ("explicit", "environment", True, True, "explicit"),
    (None, "environment", True, True, "environment"),
    (None, None, True, True, "packaged"),
    (None, None, False, True, "path"),
]


@pytest.mark.parametrize("explicit, environment, packaged, on_path, expected", CASES)
def test_the_order(tmp_path, monkeypatch, explicit, environment, packaged, on_path, expected):
    places = {
        "explicit": str(tmp_path / "explicit"),
        "environment": str(tmp_path / "environment"),
        "packaged": str(tmp_path / "package" / "_bin" / "tavrin"),
        "path": str(tmp_path / "bin" / "tavrin"),
    }
    if packaged:
        executable(Path(places["packaged"]))
    if on_path:
        executable(Path(places["path"]))
    monkeypatch.setenv("PATH", str(tmp_path / "bin"))
    if environment is None:
        monkeypatch.delenv("TAVRIN_BINARY", raising=False)
    else:
        monkeypatch.setenv("TAVRIN_BINARY", places[environment])
    chosen = resolve_binary(None if explicit is None else places[explicit], packaged=Path(places["packaged"]))
    assert chosen == places[expected]


def test_a_packaged_binary_that_lost_its_executable_bit(tmp_path, monkeypatch):
    packaged = executable(tmp_path / "_bin" / "tavrin")
    packaged.chmod(0o644)
    monkeypatch.setenv("PATH", str(tmp_path / "bin"))
    monkeypatch.delenv("TAVRIN_BINARY", raising=False)
    with pytest.raises(tavrin.TavrinError) as raised:
        resolve_binary(None, packaged=packaged)
    assert raised.value.code == tavrin.PLATFORM_PACKAGE_MISSING
    assert f"the tavrin package's own {packaged} may not be executed (install the wheel again)" in str(raised.value)
    # Another tavrin on PATH can run instead, as in the Node library.
    executable(tmp_path / "bin" / "tavrin")
    assert resolve_binary(None, packaged=packaged) == str(tmp_path / "bin" / "tavrin")


@pytest.mark.parametrize(
    "system, machine, glibc, code, words",
    [
        ("Linux", "x86_64", True, tavrin.PLATFORM_PACKAGE_MISSING, "not from the platform wheel for x86_64"),
        ("Linux", "aarch64", True, tavrin.PLATFORM_PACKAGE_MISSING, "install the manylinux aarch64 wheel"),
        ("Linux", "x86_64", False, tavrin.BINARY_NOT_FOUND, "no wheel of tavrin carries one for Linux x86_64 without glibc"),
        ("Linux", "armv7l", True, tavrin.BINARY_NOT_FOUND, "no wheel of tavrin carries one for Linux armv7l"),
        ("Darwin", "arm64", False, tavrin.BINARY_NOT_FOUND, "no wheel of tavrin carries one for Darwin arm64"),
    ],
)
def test_none_found_names_the_wheel_where_one_exists(tmp_path, monkeypatch, system, machine, glibc, code, words):
    import tavrin._binary as module

    monkeypatch.setattr(module.platform, "system", lambda: system)
    monkeypatch.setattr(module.platform, "machine", lambda: machine)
    monkeypatch.setattr(module, "_glibc", lambda: glibc)
    monkeypatch.setenv("PATH", str(tmp_path))
    monkeypatch.delenv("TAVRIN_BINARY", raising=False)
    with pytest.raises(tavrin.TavrinError) as raised:
        resolve_binary(None, packaged=tmp_path / "none")
    assert raised.value.code == code
    assert words in str(raised.value)
    assert "pass binary= or set TAVRIN_BINARY" in str(raised.value)

