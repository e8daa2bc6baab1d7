"""The host contract (contract.json, shared with the Node library): the lines of tavrin's stderr that
the library reacts to and how each is matched, the gap rules, the error codes and the exit
statuses. What the library reacts to is written there and nowhere else."""

from __future__ import annotations

import json
import sys
from importlib import resources
from pathlib import Path
from typing import TYPE_CHECKING, Any, Dict, Mapping

if TYPE_CHECKING:
    from ._errors import LogEntry


def _load() -> Dict[str, Any]:
    # Frozen by PyInstaller, the package's hook put it in the app's own folder.
    folder = getattr(sys, "_MEIPASS", None)
    frozen = Path(folder, "tavrin", "contract.json") if getattr(sys, "frozen", False) and folder else None
    if frozen is not None and frozen.is_file():
        text = frozen.read_text(encoding="utf-8")
    else:
        text = resources.files(__package__).joinpath("contract.json").read_text(encoding="utf-8")
    loaded: Dict[str, Any] = json.loads(text)
    return loaded


CONTRACT: Mapping[str, Any] = _load()

ERROR_LINE_PREFIX: str = CONTRACT["stderr"]["error_line_prefix"]
LOADER_STATUSES = tuple(CONTRACT["exit_statuses"]["loader"])


def is_message(entry: "LogEntry", name: str) -> bool:
    """Whether `entry` is the contract's line `name`: its level, and its text matched as the contract
    says ("prefix" or "exact")."""
    message = CONTRACT["messages"][name]
    if entry.level != message["level"]:
        return False
    if message["match"] == "exact":
        return entry.message == message["text"]
    return entry.message.startswith(message["text"])
