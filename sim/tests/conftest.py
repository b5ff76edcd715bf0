"""The simulation's own pytest tests keep their worlds and folders in the build directory."""

import tarn_harness


def pytest_configure(config):
    tarn_harness.keep_temporaries_in_build(config, "sim")
