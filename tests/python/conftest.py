import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import lab as lab_module  # noqa: E402


@pytest.fixture(scope="module")
def lab():
    """One demo lab for the tests of a module."""
    the_lab = lab_module.Lab()
    yield the_lab
    the_lab.stop()


@pytest.fixture
def own_lab():
    """A lab of the test's own, for tests that stop or break parts of it."""
    the_lab = lab_module.Lab()
    yield the_lab
    the_lab.stop()
