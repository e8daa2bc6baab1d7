"""PyInstaller's hook for the tavrin package. The host contract, which the package reads at import,
goes in as data (tavrin/contract.json); the binary that the platform wheel carries and the libraries
beside it (tavrin/_bin/) go in as binaries, which PyInstaller keeps executable (a data file comes out
of a one-file app without its executable bit). Frozen, the package looks for both in the app's own
folder (sys._MEIPASS). Plain Python, so that it needs nothing of PyInstaller to be read."""

from pathlib import Path

_PACKAGE = Path(__file__).resolve().parent.parent

datas = [(str(_PACKAGE / "contract.json"), "tavrin")]
binaries = [(str(path), "tavrin/_bin") for path in sorted((_PACKAGE / "_bin").glob("*")) if path.is_file()]
