"""The package as a user gets it: built offline with Debian's setuptools, installed with pip
into a venv that sees the system's packages, and the library found by its SONAME or from
ZELSMS_LIBRARY."""

from __future__ import annotations

import os
import pathlib
import shutil
import subprocess
import sys
import venv

import pytest

import zelsms

SOURCE = pathlib.Path(os.environ.get("ZELSMS_PYTHON_SOURCE", pathlib.Path(__file__).parents[2] / "bindings/python"))


def run(*command: str, **kwargs) -> subprocess.CompletedProcess:
    return subprocess.run(command, check=True, capture_output=True, text=True, timeout=240, **kwargs)


@pytest.fixture
def built_wheel(tmp_path: pathlib.Path) -> pathlib.Path:
    pytest.importorskip("build", reason="python3-build is missing")
    # A copy, so that the build's egg-info and build/ folders stay out of the source tree.
    source = tmp_path / "source"
    shutil.copytree(SOURCE, source, ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__"))
    run(sys.executable, "-m", "build", "--no-isolation", "--outdir", str(tmp_path / "dist"), str(source))
    wheels = list((tmp_path / "dist").glob("zelsms-*.whl"))
    assert len(wheels) == 1, wheels
    assert list((tmp_path / "dist").glob("zelsms-*.tar.gz")), "no source archive was built"
    return wheels[0]


def test_wheel_is_pure_python_and_typed(built_wheel: pathlib.Path) -> None:
    import zipfile

    # One wheel for every Python 3: no compiled extension inside.
    assert built_wheel.name.endswith("-py3-none-any.whl"), built_wheel.name
    names = zipfile.ZipFile(built_wheel).namelist()
    assert "zelsms/py.typed" in names
    assert not [n for n in names if n.endswith(".so")]


def test_pip_installs_it_into_a_venv_with_system_packages(built_wheel: pathlib.Path, tmp_path: pathlib.Path,
                                                           sandbox) -> None:
    env_dir = tmp_path / "venv"
    venv.create(env_dir, system_site_packages=True, with_pip=True)
    python = str(env_dir / "bin" / "python")
    run(python, "-m", "pip", "install", "--no-index", "--no-deps", "--quiet", str(built_wheel))
    environment = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    script = (
        "import zelsms, sys\n"
        "assert '/venv/' in zelsms.__file__, zelsms.__file__\n"
        f"with zelsms.Client('demo', 'demo', {sandbox.url!r}) as c: print(c.get_credit())\n"
    )
    answer = run(python, "-c", script, env=environment, cwd=str(tmp_path))
    assert answer.stdout.strip().isdigit(), answer.stdout


def test_library_is_found_by_its_soname(tmp_path: pathlib.Path, sandbox) -> None:
    # Without ZELSMS_LIBRARY the loader looks for libzelsms.so.1 by name, as it finds the
    # installed package's; here LD_LIBRARY_PATH shows it the shared build.
    library = pathlib.Path(os.environ["ZELSMS_LIBRARY"])
    environment = {k: v for k, v in os.environ.items() if k != "ZELSMS_LIBRARY"}
    environment["LD_LIBRARY_PATH"] = str(library.parent)
    script = f"import zelsms\nwith zelsms.Client('demo', 'demo', {sandbox.url!r}) as c: print(c.get_credit())\n"
    answer = run(sys.executable, "-c", script, env=environment)
    assert answer.stdout.strip() == "1000"


def test_a_missing_library_is_named_with_what_to_install(tmp_path: pathlib.Path) -> None:
    environment = dict(os.environ, ZELSMS_LIBRARY=str(tmp_path / "libzelsms.so.1"))
    script = (
        "import zelsms\n"
        "try:\n    zelsms.Client('demo', 'demo', 'http://127.0.0.1:9')\n"
        "except zelsms.ZelsmsError as e:\n    print(type(e).__name__, e)\n"
    )
    answer = run(sys.executable, "-c", script, env=environment)
    assert answer.stdout.startswith("LibraryNotFoundError cannot load "), answer.stdout
    assert "libzelsms1" in answer.stdout and "ZELSMS_LIBRARY" in answer.stdout


def test_types_import_without_the_library() -> None:
    environment = dict(os.environ, ZELSMS_LIBRARY="/nonexistent/libzelsms.so.1")
    script = "import zelsms\nprint(zelsms.SmsReturn.tsSuccessful.name, int(zelsms.SmsStatus.InQueue))"
    answer = run(sys.executable, "-c", script, env=environment)
    assert answer.stdout.split() == ["tsSuccessful", "2"]


def test_every_error_is_a_zelsms_error() -> None:
    for error in (zelsms.ConvertError, zelsms.AnswerError, zelsms.TransportError, zelsms.LibraryNotFoundError,
                  zelsms.ClosedError):
        assert issubclass(error, zelsms.ZelsmsError), error


def test_package_version_follows_the_project_and_the_library(sandbox) -> None:
    project = os.environ.get("ZELSMS_PROJECT_VERSION")
    if not project:
        pytest.skip("ZELSMS_PROJECT_VERSION is not set (CTest sets it)")
    assert zelsms.__version__ == ".".join(project.split(".")[:3])
    import ctypes

    library = ctypes.CDLL(os.environ["ZELSMS_LIBRARY"])
    library.zelsms_version.restype = ctypes.c_char_p
    assert library.zelsms_version().decode() == project
