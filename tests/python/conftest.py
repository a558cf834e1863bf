import atexit
import os
import shutil
import sys
import tempfile

import pytest

# Writes the tests make are audited into the recorder's database: keep them out of the
# user's own, whatever QVL.INI and state directory the shell has.
os.environ.pop("QVL_INI", None)
os.environ["XDG_STATE_HOME"] = tempfile.mkdtemp(prefix="qvl-pytest-state.")
atexit.register(shutil.rmtree, os.environ["XDG_STATE_HOME"], True)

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
