"""The platform wheel as an application gets it: built offline by build-wheel from the binary,
installed into a fresh venv with no tavrin on PATH, where it captures a tone played in the private
session; and the source distribution, which carries no binary and runs the one on PATH."""

import json
import os
import struct
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

import tavrin
from support import AUDIBLE, BINARY, needs_session, samples_of, tone_file, tone_level, until_playing

SOURCE = Path(__file__).resolve().parents[1]
PYTHON = "/usr/bin/python3"

pytestmark = pytest.mark.skipif(BINARY is None, reason="needs TAVRIN_BINARY, the binary the wheel carries")

# The application: one second in 0.2 s chunks, raw to the file its argument names; on stdout the
# binary it ran and the format.
APPLICATION = """
import dataclasses, json, sys
import tavrin
from tavrin._binary import resolve_binary
with tavrin.capture(chunk_duration=0.2) as cap:
    chunks = [chunk for _, chunk in zip(range(5), cap)]
open(sys.argv[1], "wb").write(b"".join(chunks))
print(json.dumps({"binary": resolve_binary(None), "metadata": dataclasses.asdict(cap.metadata)}))
"""


def without_tavrin():
    """This environment without TAVRIN_BINARY and without a PATH directory that holds a tavrin."""
    environment = {key: value for key, value in os.environ.items() if key != "TAVRIN_BINARY"}
    directories = environment.get("PATH", "").split(os.pathsep)
    environment["PATH"] = os.pathsep.join(
        directory for directory in directories if directory and not os.access(os.path.join(directory, "tavrin"), os.X_OK)
    )
    return environment


def fresh_venv(directory: Path, package: Path) -> Path:
    """A venv of Debian's Python with `package` (a wheel or an sdist) installed offline by Debian's
    pip; its python. An sdist is built on the way, by Debian's setuptools, which the venv then sees."""
    sdist = package.name.endswith(".tar.gz")
    options = ["--system-site-packages"] if sdist else []
    subprocess.run([PYTHON, "-m", "venv", "--without-pip", *options, str(directory)], check=True)
    python = directory / "bin" / "python"
    subprocess.run(
        [PYTHON, "-m", "pip", "--python", str(python), "install", "--quiet", "--no-index", "--no-deps",
         "--no-build-isolation", "--disable-pip-version-check", str(package)],
        check=True,
        env={**os.environ, "PYTHONDONTWRITEBYTECODE": "1"},
    )
    return python


def build_wheel(binary, out: Path, *options):
    return subprocess.run(
        [str(SOURCE / "build-wheel"), str(binary), "--out", str(out), *options], capture_output=True, text=True
    )


@pytest.fixture(scope="module")
def wheel(tmp_path_factory):
    built = build_wheel(BINARY, tmp_path_factory.mktemp("wheel"))
    assert built.returncode == 0, built.stderr
    return Path(built.stdout.strip())


def test_the_wheel_is_tagged_for_the_binary_and_carries_it_executable(wheel):
    machine = os.uname().machine
    # The Debian build links libpipewire, so it is no manylinux binary; a portable one is.
    tag = wheel.name.split("-", 4)[4].removesuffix(".whl")
    assert tag in (f"linux_{machine}",) or tag.startswith("manylinux_") and tag.endswith(f"_{machine}"), tag
    # A portable build's tree has the resampler beside the binary, and says what it is.
    beside = sorted(path.name for path in Path(BINARY).parent.glob("lib*.so.*"))
    tree = Path(BINARY).parent.parent
    notices = ["NOTICES.md", *(path.name for path in (tree / "licenses").glob("*"))] if (tree / "NOTICES.md").exists() else []
    with zipfile.ZipFile(wheel) as archive:
        for name in ["tavrin", *beside]:
            assert archive.read(f"tavrin/_bin/{name}") == (Path(BINARY).parent / name).read_bytes()
            assert archive.getinfo(f"tavrin/_bin/{name}").external_attr >> 16 & 0o777 == 0o755
        assert sorted(name for name in archive.namelist() if name.startswith("tavrin/_bin/")) == sorted(
            f"tavrin/_bin/{name}" for name in ["tavrin", *beside]
        )
        assert f"Tag: py3-none-{tag}" in archive.read("tavrin-0.1.0.dist-info/WHEEL").decode()
        # At the top of dist-info, or under licenses/ there as newer setuptools put them.
        metadata = {Path(name).name: name for name in archive.namelist() if name.startswith("tavrin-0.1.0.dist-info/")}
        assert archive.read(metadata["LICENSE"]) == (SOURCE / "LICENSE").read_bytes()
        for notice in notices:
            assert notice in metadata, f"{notice} is not in the wheel's metadata"
        assert "License: MIT" in archive.read("tavrin-0.1.0.dist-info/METADATA").decode()


@needs_session
def test_a_fresh_venv_with_the_wheel_captures_with_no_tavrin_on_path(wheel, tmp_path, media, players):
    python = fresh_venv(tmp_path / "venv", wheel)
    packaged = next((tmp_path / "venv" / "lib").glob("python3*/site-packages/tavrin/_bin/tavrin"))
    assert os.access(packaged, os.X_OK)
    player = players.play(tone_file(media, 440))
    until_playing(player.pid)
    output = tmp_path / "capture.raw"
    ran = subprocess.run(
        [str(python), "-c", APPLICATION, str(output)], capture_output=True, text=True, env=without_tavrin(), timeout=60
    )
    assert ran.returncode == 0, ran.stderr
    result = json.loads(ran.stdout)
    assert result["binary"] == str(packaged)
    metadata = tavrin.Metadata(**result["metadata"])
    samples = samples_of(output.read_bytes(), metadata)[:, 0]
    assert len(samples) == metadata.sample_rate
    assert tone_level(samples, metadata.sample_rate, 440) > AUDIBLE


def test_the_sdist_carries_no_binary_and_runs_the_one_on_path(tmp_path):
    # The source distribution, built by setuptools' own hook in a copy of the source.
    copy = tmp_path / "source"
    subprocess.run(["cp", "-rL", str(SOURCE), str(copy)], check=True)
    subprocess.run(["rm", "-rf", str(copy / "build"), str(copy / "src" / "tavrin.egg-info")], check=True)
    built = subprocess.run(
        [PYTHON, "-c", "import sys; from setuptools.build_meta import build_sdist; print(build_sdist(sys.argv[1]))",
         str(tmp_path)],
        cwd=copy, capture_output=True, text=True, check=True, env={**os.environ, "PYTHONDONTWRITEBYTECODE": "1"},
    )
    sdist = tmp_path / built.stdout.strip().splitlines()[-1]
    python = fresh_venv(tmp_path / "venv", sdist)
    on_path = tmp_path / "bin"
    on_path.mkdir()
    (on_path / "tavrin").symlink_to(BINARY)
    ask = "import tavrin; from tavrin._binary import resolve_binary\ntry: print(resolve_binary(None))\nexcept tavrin.TavrinError as e: print(e.code, e)"
    bare = without_tavrin()
    found = subprocess.run([str(python), "-c", ask], capture_output=True, text=True, check=True,
                           env={**bare, "PATH": f"{on_path}{os.pathsep}{bare['PATH']}"})
    assert found.stdout.strip() == str(on_path / "tavrin")
    missing = subprocess.run([str(python), "-c", ask], capture_output=True, text=True, check=True, env=bare)
    assert missing.stdout.startswith(f"PLATFORM_PACKAGE_MISSING tavrin binary not found: this installation")
    assert f"platform wheel for {os.uname().machine}" in missing.stdout


@pytest.mark.parametrize(
    "make, options, error",
    [
        # An executable of another machine (arm on x86_64, or the reverse) is rejected by its ELF header.
        (lambda d: (d / "tavrin").write_bytes(b"\x7fELF\x02\x01\x01" + bytes(11) + (40).to_bytes(2, "little") + bytes(44)),
         [], "built for ELF machine 40, for which there is no wheel"),
        (lambda d: (d / "tavrin").write_text("#!/bin/sh\n"), [], "is not a 64-bit little-endian ELF file"),
        (lambda d: subprocess.run(["tar", "-czf", str(d / "t.tar.gz"), "-C", str(d), "--files-from=/dev/null"], check=True),
         [], "holds no tavrin at its top level or under bin/"),
        # The Debian build links libpipewire: no manylinux wheel can carry it.
        (None, ["--require-manylinux"], "cannot go into a manylinux wheel: it links"),
    ],
)
def test_what_build_wheel_refuses(tmp_path, make, options, error):
    source = BINARY
    if make is not None:
        make(tmp_path)
        source = next(path for path in tmp_path.iterdir())
    elif "libpipewire" not in subprocess.run(["readelf", "-d", BINARY], capture_output=True, text=True).stdout:
        pytest.skip("the binary under test is a portable one, which a manylinux wheel can carry")
    built = build_wheel(source, tmp_path / "out", *options)
    assert built.returncode != 0
    assert error in built.stderr
    assert not (tmp_path / "out").exists() or not any((tmp_path / "out").iterdir())


def static_elf(machine: int) -> bytes:
    """The smallest executable of ELF machine `machine`: a header and one loadable segment, no
    dynamic section (readelf reads it as it reads a static binary)."""
    header = b"\x7fELF" + bytes([2, 1, 1]) + bytes(9)
    header += struct.pack("<HHIQQQIHHHHHH", 2, machine, 1, 0x400078, 64, 0, 0, 64, 56, 1, 64, 0, 0)
    return header + struct.pack("<IIQQQQQQ", 1, 5, 0, 0x400000, 0x400000, 120, 120, 0x1000)


@pytest.mark.parametrize("machine, arch", [(62, "x86_64"), (183, "aarch64")])
def test_each_machine_gets_its_own_wheel(tmp_path, machine, arch):
    (tmp_path / "tavrin").write_bytes(static_elf(machine))
    built = build_wheel(tmp_path / "tavrin", tmp_path / "out", "--require-manylinux")
    assert built.returncode == 0, built.stderr
    assert Path(built.stdout.strip()).name == f"tavrin-0.1.0-py3-none-manylinux_2_31_{arch}.whl"
    assert f"manylinux_2_31_{arch}: it asks glibc for no symbol version, and 2.31 is the oldest" in built.stderr


@pytest.mark.parametrize(
    "flags, options, tag",
    [
        # A static executable asks glibc for no symbol version: the oldest glibc promised.
        (["-static"], [], "manylinux_2_31"),
        (["-static"], ["--oldest-glibc", "2.17"], "manylinux_2_17"),
        # Built against glibc 2.34 or later, main() is started by __libc_start_main@GLIBC_2.34.
        ([], [], "manylinux_2_34"),
        (["-Wl,--no-as-needed", "-lgcc_s"], [], "manylinux_2_34"),
        # libstdc++ must be linked in: a system's own may be older than the one built against.
        (["-Wl,--no-as-needed", "-lstdc++"], [], "linux"),
    ],
)
def test_the_tag_comes_from_what_the_binary_links(tmp_path, flags, options, tag):
    glibc = tuple(int(part) for part in os.confstr("CS_GNU_LIBC_VERSION").split()[1].split(".")[:2])
    if tag == "manylinux_2_34" and glibc < (2, 34):
        pytest.skip(f"this glibc ({glibc}) starts main() with an older __libc_start_main")
    (tmp_path / "main.c").write_text("int main(void) { return 0; }\n")
    subprocess.run(["cc", "-o", str(tmp_path / "tavrin"), str(tmp_path / "main.c"), *flags], check=True)
    built = build_wheel(tmp_path / "tavrin", tmp_path / "out", "--print-tag", *options)
    assert built.returncode == 0, built.stderr
    assert built.stdout.split(":")[0] == f"{tag}_{os.uname().machine}"
    assert not (tmp_path / "out").exists()
