"""The package as Python users get it: built by pip offline with Debian's setuptools
into a venv, with its data files, one version with the suite, and every public name
documented."""

import ast
import importlib
import inspect
import os
import pathlib
import re
import shutil
import subprocess
import sys
import types

import pytest

import qvl

SOURCE = pathlib.Path(__file__).resolve().parents[2]
PACKAGE_DIR = SOURCE / "python"
MODULES = sorted(p.stem for p in (PACKAGE_DIR / "qvl").glob("*.py") if p.stem not in ("__init__", "__main__"))


def project_version():
    text = (SOURCE / "CMakeLists.txt").read_text()
    m = re.search(r"^project\(\s*qvl\s+VERSION\s+([0-9.]+)", text, re.MULTILINE)
    assert m, "CMakeLists.txt names no project version"
    return m.group(1)


def test_version_is_the_suites():
    assert qvl.__version__ == project_version()


@pytest.fixture(scope="module")
def venv(tmp_path_factory):
    """A venv on Debian's python3 with its packages, and qvl installed into it by pip from a
    copy of python/ (a build leaves files beside its sources)."""
    scratch = tmp_path_factory.mktemp("venv")
    source = scratch / "python"
    shutil.copytree(PACKAGE_DIR, source, ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info",
                                                                      ".mypy_cache"))
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(scratch / "env")], check=True)
    python = scratch / "env" / "bin" / "python"
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PYTHON", "PIP_"))}
    env.update(PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1", PYTHONDONTWRITEBYTECODE="1")
    done = subprocess.run([str(python), "-m", "pip", "install", "--no-build-isolation", "--no-index", "--no-deps",
                           str(source)], cwd=scratch, env=env, capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    # The copy goes, so that what imports can only be the installed package.
    shutil.rmtree(source)
    return python, env, scratch


def test_pip_installs_the_package_with_its_data_offline(venv):
    python, env, scratch = venv
    program = """
import importlib.metadata, json, pathlib, qvl, qvl.alarms
package = pathlib.Path(qvl.__file__).parent
print(json.dumps({"file": qvl.__file__, "busy": qvl.explain(114), "name": qvl.codes.name(114),
                  "states": list(qvl.alarms.STATES), "typed": (package / "py.typed").is_file(),
                  "data": sorted(p.name for p in package.glob("*.tsv")),
                  "version": importlib.metadata.version("qvl")}))
"""
    done = subprocess.run([str(python), "-c", program], cwd="/", env=env, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    got = __import__("json").loads(done.stdout)
    assert got["file"].startswith(str(scratch / "env" / "lib")), got["file"]
    assert got["busy"] == qvl.explain(114) and got["name"] == "Busy"
    assert got["states"] == list(qvl.alarms.STATES)
    assert got["typed"] and got["data"] == ["alarm_states.tsv", "codes.tsv"]
    assert got["version"] == project_version()


def test_installed_command_line_runs(venv):
    python, env, _ = venv
    done = subprocess.run([str(python), "-m", "qvl", "--explain", "114"], cwd="/", env=env, capture_output=True,
                          text=True)
    assert done.returncode == 0, done.stderr
    assert qvl.explain(114) in done.stdout


def documented_constants(module):
    """Names assigned at a module's top level with a string right after them (the
    docstring of an attribute), a comment after them on their line, or a comment line
    above the block of statements they stand in."""
    path = inspect.getsourcefile(module)
    lines = pathlib.Path(path).read_text().splitlines()
    tree = ast.parse("\n".join(lines))
    names = set()
    body = tree.body
    for i, node in enumerate(body):
        if isinstance(node, (ast.Assign, ast.AnnAssign)):
            targets = node.targets if isinstance(node, ast.Assign) else [node.target]
            following = body[i + 1] if i + 1 < len(body) else None
            has_string = (isinstance(following, ast.Expr) and isinstance(following.value, ast.Constant)
                          and isinstance(following.value.value, str))
            above = node.lineno - 2
            while above >= 0 and lines[above].strip() and not lines[above].lstrip().startswith("#"):
                above -= 1
            commented = above >= 0 and lines[above].lstrip().startswith("#")
            trailing = "  # " in lines[node.end_lineno - 1]
            if has_string or commented or trailing:
                for target in targets:
                    names.update(n.id for n in ast.walk(target) if isinstance(n, ast.Name))
    return names


@pytest.mark.parametrize("module_name", ["qvl"] + ["qvl." + m for m in MODULES])
def test_every_public_name_has_a_docstring(module_name):
    module = importlib.import_module(module_name)
    assert module.__doc__ and module.__doc__.strip(), module_name + " has no docstring"
    assert isinstance(getattr(module, "__all__", None), list), module_name + " has no __all__"
    constants = documented_constants(module)
    undocumented = []
    for name in module.__all__:
        obj = getattr(module, name)  # a name in __all__ that is missing fails here
        if isinstance(obj, (type, types.FunctionType, types.ModuleType)):
            if not (obj.__dict__.get("__doc__") if isinstance(obj, type) else obj.__doc__):
                undocumented.append(name)
        elif name not in constants:
            undocumented.append(name)
    assert not undocumented, "%s: no docstring for %s" % (module_name, ", ".join(undocumented))
