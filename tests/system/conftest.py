"""Fixtures of the system tests: the build under test and the simulated server.

    def test_inventory(world, run):
        result = run(["-i"])
        ...

`world` is a copy of the demo world in a fresh folder (change it with world.update or
world.write before running); `run(args, cwd=None)` runs the build's sastarnie in the
sandbox against it, carrying the -s folder and -o file in and failing on a sanitizer
report; `images(files)` builds an image folder with the image builder;
`sim` is the harness module itself (tarn_harness).
"""

import os
import sys
from pathlib import Path

import pytest

SOURCE_DIR = Path(os.environ.get("TARN_SOURCE_DIR", Path(__file__).resolve().parents[2]))
sys.path.insert(0, str(SOURCE_DIR / "sim" / "harness"))

import tarn_harness  # noqa: E402


def pytest_configure(config):
    tarn_harness.keep_temporaries_in_build(config, "system")


def pytest_addoption(parser):
    tarn_harness.add_part_option(parser)


def pytest_collection_modifyitems(config, items):
    tarn_harness.keep_part(config, items)


@pytest.fixture(scope="session")
def build_dir():
    path = tarn_harness.build_dir()
    if not (path / "sastarnie").exists():
        pytest.skip("no sastarnie in %s" % path)
    return path


@pytest.fixture
def sim():
    return tarn_harness


@pytest.fixture
def world(tmp_path):
    return tarn_harness.demo_world(tmp_path / "world")


@pytest.fixture
def images(tmp_path):
    def make(files, name="images"):
        return tarn_harness.build_images(tmp_path / name, files)
    return make


@pytest.fixture
def run(world, tmp_path, build_dir):
    """Runs the build's sastarnie in the sandbox against the world. The sandbox has a fresh
    /tmp: the image folder (-s) and the output file (-o) of the command line are carried into
    it, with any other keep= paths. A run whose standard error holds a sanitizer report fails."""
    workdir = tmp_path / "cwd"
    workdir.mkdir(exist_ok=True)

    def go(args, cwd=None, keep=(), **kw):
        named = [args[i + 1] for i, a in enumerate(args[:-1]) if a in ("-s", "-o")]
        result = tarn_harness.run(args, world, cwd=cwd or workdir, build=build_dir, keep=[*named, *keep], **kw)
        assert not result.sanitizer_report, result
        return result
    return go
