"""The simulation's own pytest tests keep their worlds and folders in the build directory."""

import tarn_harness


def pytest_configure(config):
    tarn_harness.keep_temporaries_in_build(config, "sim")


def pytest_addoption(parser):
    tarn_harness.add_part_option(parser)


def pytest_collection_modifyitems(config, items):
    tarn_harness.keep_part(config, items)
