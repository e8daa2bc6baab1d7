"""Where the tavrin binary is: the caller's path, else $TAVRIN_BINARY, else the binary that the
platform wheel put inside this package (tavrin/_bin/tavrin; in an app frozen by PyInstaller, that
of the app's own folder, sys._MEIPASS), else the first "tavrin" on PATH."""

from __future__ import annotations

import os
import platform
import shutil
import sys
from pathlib import Path
from typing import Optional

from ._errors import BINARY_NOT_FOUND, PLATFORM_PACKAGE_MISSING, TavrinError

# The machines a platform wheel is built for, as platform.machine() names them.
WHEEL_MACHINES = ("x86_64", "aarch64")
PACKAGED_BINARY = Path(__file__).resolve().parent / "_bin" / "tavrin"


def frozen_folder() -> Optional[Path]:
    """The folder of an app frozen by PyInstaller, where its hook put the package's files
    (tavrin/_bin/tavrin, tavrin/contract.json); None when not frozen."""
    folder = getattr(sys, "_MEIPASS", None)
    return Path(folder) if getattr(sys, "frozen", False) and folder else None


def packaged_binary() -> Path:
    frozen = frozen_folder()
    return PACKAGED_BINARY if frozen is None else frozen / "tavrin" / "_bin" / "tavrin"


def _glibc() -> bool:
    """Whether this process runs on glibc (manylinux wheels are for glibc systems alone)."""
    try:
        return os.confstr("CS_GNU_LIBC_VERSION") is not None
    except (ValueError, OSError, AttributeError):
        return False


def resolve_binary(explicit: Optional[str], packaged: Optional[Path] = None) -> str:
    """The binary to run: the caller's path, else $TAVRIN_BINARY, else the packaged one, else
    "tavrin" on PATH."""
    if packaged is None:
        packaged = packaged_binary()
    if explicit is not None:
        return explicit
    from_environment = os.environ.get("TAVRIN_BINARY", "")
    if from_environment:
        return from_environment
    if packaged.is_file() and os.access(packaged, os.X_OK):
        return str(packaged)
    found = shutil.which("tavrin")
    if found is not None:
        return found
    if packaged.is_file() and frozen_folder() is not None:
        raise TavrinError(
            PLATFORM_PACKAGE_MISSING,
            f"tavrin binary not found: this app's {packaged} may not be executed (PyInstaller keeps the executable bit "
            f"of binaries only: the tavrin package's own hook, which PyInstaller 4 and later find through its "
            f"pyinstaller40 entry point, collects it as one; a build that lists it among the datas loses it), and "
            f"there is none on PATH; pass binary= or set TAVRIN_BINARY",
        )
    if packaged.is_file():
        raise TavrinError(
            PLATFORM_PACKAGE_MISSING,
            f"tavrin binary not found: the tavrin package's own {packaged} may not be executed (install the "
            f"wheel again), and there is none on PATH; pass binary= or set TAVRIN_BINARY",
        )
    machine = platform.machine()
    if platform.system() == "Linux" and machine in WHEEL_MACHINES and _glibc():
        raise TavrinError(
            PLATFORM_PACKAGE_MISSING,
            f"tavrin binary not found: this installation of the tavrin package carries none (it came from the "
            f"source distribution, not from the platform wheel for {machine}, which holds the binary: pip takes "
            f"the source distribution where the machine's glibc is older than the wheel's manylinux tag allows "
            f"or pip is older than 20.3), and there is none on PATH; install the manylinux {machine} wheel, put "
            f"tavrin on PATH, pass binary= or set TAVRIN_BINARY",
        )
    system = f"{platform.system()} {machine}" + ("" if _glibc() else " without glibc")
    raise TavrinError(
        BINARY_NOT_FOUND,
        f"tavrin binary not found: no wheel of tavrin carries one for {system} (there are wheels for glibc "
        f"Linux on {' and '.join(WHEEL_MACHINES)}), and there is none on PATH; put tavrin on PATH, pass binary= "
        f"or set TAVRIN_BINARY",
    )
