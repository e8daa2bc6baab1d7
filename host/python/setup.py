# The package's metadata is in pyproject.toml. This file only tags a wheel that carries the binary
# (tavrin/_bin/tavrin, put there by build-wheel) for the platform the binary runs on, as
# TAVRIN_WHEEL_PLATFORM names it: py3-none-<platform>, for any Python 3, since the package itself
# is pure Python. Without a binary the wheel is py3-none-any, as before.
import os
from pathlib import Path

from setuptools import setup

try:
    from setuptools.command.bdist_wheel import bdist_wheel
except ImportError:  # setuptools before 70.1 (Debian 12) takes it from the wheel package
    from wheel.bdist_wheel import bdist_wheel

BINARY = Path(__file__).resolve().parent / "src" / "tavrin" / "_bin" / "tavrin"


class PlatformWheel(bdist_wheel):
    def finalize_options(self):
        self.tavrin_platform = os.environ.get("TAVRIN_WHEEL_PLATFORM", "")
        if BINARY.exists() != bool(self.tavrin_platform):
            raise SystemExit(
                "a wheel that carries the binary needs its platform tag, and only such a wheel has one: "
                "build it with host/python/build-wheel"
            )
        if self.tavrin_platform:
            # Not pure: installed as platform files (platlib), at the wheel's root.
            self.distribution.has_ext_modules = lambda: True
        super().finalize_options()

    def get_tag(self):
        if self.tavrin_platform:
            return ("py3", "none", self.tavrin_platform)
        return super().get_tag()


setup(cmdclass={"bdist_wheel": PlatformWheel})
