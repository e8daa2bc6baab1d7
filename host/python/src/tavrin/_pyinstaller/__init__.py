"""For PyInstaller, which finds this through the package's pyinstaller40 entry point: the folder of
the hook that collects what the package needs at run time (hook-tavrin.py)."""

from pathlib import Path
from typing import List


def get_hook_dirs() -> List[str]:
    return [str(Path(__file__).resolve().parent)]
