"""The PyInstaller hook (tavrin/_pyinstaller), read as PyInstaller reads it, and the package in an
app frozen by hand the way PyInstaller lays one out: its modules in an archive (a zip here, PyInstaller's
own PYZ in a real app), what the hook declares extracted into the app's folder (sys._MEIPASS), the
binaries executable and the data files not (a one-file app extracts data as 0600). PyInstaller itself
is not installed: Debian packages none, and the tests take Python packages from Debian only."""

import json
import os
import runpy
import shutil
import subprocess
import sys
import zipfile
from importlib import metadata
from pathlib import Path

import pytest

import tavrin

INSTALLED = Path(tavrin.__file__).resolve().parent


def test_pyinstaller_finds_the_hook_through_the_entry_point():
    (entry,) = [entry for entry in metadata.distribution("tavrin").entry_points if entry.group == "pyinstaller40"]
    assert entry.name == "hook-dirs"
    (folder,) = entry.load()()
    assert (Path(folder) / "hook-tavrin.py").is_file()


@pytest.fixture
def platform_package(tmp_path):
    """The installed package as the platform wheel installs it: a binary and a library in _bin/."""
    package = tmp_path / "site" / "tavrin"
    shutil.copytree(INSTALLED, package, ignore=shutil.ignore_patterns("__pycache__", "_bin"))
    (package / "_bin").mkdir()
    binary = package / "_bin" / "tavrin"
    binary.write_text('#!/bin/sh\necho "tavrin stand-in $*"\n')
    binary.chmod(0o755)
    (package / "_bin" / "libsoxr.so.0").write_bytes(b"\x7fELF library")
    (package / "_bin" / "libsoxr.so.0").chmod(0o755)
    return package


def hook_of(package):
    return runpy.run_path(str(package / "_pyinstaller" / "hook-tavrin.py"))


def test_the_hook_declares_the_contract_as_data_and_the_binary_and_its_libraries_as_binaries(platform_package):
    hook = hook_of(platform_package)
    assert hook["datas"] == [(str(platform_package / "contract.json"), "tavrin")]
    assert hook["binaries"] == [
        (str(platform_package / "_bin" / "libsoxr.so.0"), "tavrin/_bin"),
        (str(platform_package / "_bin" / "tavrin"), "tavrin/_bin"),
    ]


def frozen_app(tmp_path, package, binary_mode=0o700):
    """The app's folder as a one-file app extracts it, from the hook's declarations; returns the
    folder and the archive of the package's modules."""
    folder = tmp_path / "frozen"
    hook = hook_of(package)
    for entries, mode in ((hook["datas"], 0o600), (hook["binaries"], binary_mode)):
        for source, destination in entries:
            target = folder / destination / Path(source).name
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(source, target)
            target.chmod(mode)
    archive = tmp_path / "modules.zip"
    with zipfile.ZipFile(archive, "w") as modules:
        for module in sorted(package.glob("**/*.py")):
            modules.write(module, str(module.relative_to(package.parent)))
    return folder, archive


def run_frozen(folder, archive, code):
    """`code` in a Python that imports tavrin from the archive, with sys.frozen and sys._MEIPASS set
    as PyInstaller's bootloader sets them, no TAVRIN_BINARY and no tavrin on PATH."""
    program = (
        f"import sys; sys.frozen = True; sys._MEIPASS = {str(folder)!r}; sys.path.insert(0, {str(archive)!r})\n"
        "import json, tavrin\n" + code
    )
    environment = {key: value for key, value in os.environ.items() if key != "TAVRIN_BINARY"}
    environment["PATH"] = "/usr/bin:/bin"
    return subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, env=environment, timeout=30)


def test_a_frozen_app_reads_the_contract_and_runs_the_binary_from_its_own_folder(tmp_path, platform_package):
    folder, archive = frozen_app(tmp_path, platform_package)
    result = run_frozen(
        folder,
        archive,
        "from tavrin._binary import resolve_binary\n"
        "path = resolve_binary(None)\n"
        "import subprocess\n"
        "print(json.dumps({'module': tavrin.__file__, 'binary': path, 'codes': 'FORMAT_MISMATCH' in tavrin.__all__,"
        " 'ran': subprocess.run([path, '--help'], capture_output=True, text=True).stdout}))",
    )
    assert result.returncode == 0, result.stderr
    found = json.loads(result.stdout)
    assert found["module"].startswith(str(archive))
    assert found["binary"] == str(folder / "tavrin" / "_bin" / "tavrin")
    assert found["ran"] == "tavrin stand-in --help\n"
    assert found["codes"]


def test_a_binary_collected_as_data_is_named_as_such(tmp_path, platform_package):
    folder, archive = frozen_app(tmp_path, platform_package, binary_mode=0o600)
    result = run_frozen(
        folder,
        archive,
        "from tavrin._binary import resolve_binary\n"
        "try:\n    resolve_binary(None)\nexcept tavrin.TavrinError as error:\n"
        "    print(json.dumps({'code': error.code, 'message': str(error)}))",
    )
    assert result.returncode == 0, result.stderr
    failure = json.loads(result.stdout)
    assert failure["code"] == "PLATFORM_PACKAGE_MISSING"
    assert failure["message"].startswith(
        f"tavrin binary not found: this app's {folder / 'tavrin' / '_bin' / 'tavrin'} may not be executed (PyInstaller "
        "keeps the executable bit of binaries only"
    )
