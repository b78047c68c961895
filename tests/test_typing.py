"""Type checkers see the module and the package: the stub matches the module, lumo_step is
clean under mypy, and a user's script gets ndarray types from the installed stubs package."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent

USER_SCRIPT = """\
import numpy as np
import lumo_native_step
from lumo_step import CandidateState, InferenceState

state = lumo_native_step.NativeState(InferenceState(2, 16))
reveal_type(state.step(np.array([1, 2], dtype=np.int64)))
candidates = lumo_native_step.NativeCandidateState(CandidateState(2, 16, 1, 1))
reveal_type(candidates.step(np.array([1, 2], dtype=np.int64))[4])
"""


@pytest.fixture(scope="module")
def mypy_cache(tmp_path_factory):
    return tmp_path_factory.mktemp("mypy-cache")


def run(args, cwd, cache=None, mypypath=None):
    env = {key: value for key, value in os.environ.items() if key not in ("MYPYPATH", "PYTHONPATH")}
    if mypypath:
        env["MYPYPATH"] = str(mypypath)
    cache_option = ["--cache-dir", str(cache)] if cache else []
    return subprocess.run([sys.executable, "-m", *args, *cache_option], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=600)


def test_stub_matches_the_module_under_stubtest(tmp_path):
    result = run(["mypy.stubtest", "lumo_native_step",
                  "--allowlist", str(ROOT / "tests" / "stubtest-allowlist.txt")],
                 tmp_path, mypypath=ROOT / "python")
    assert result.returncode == 0, result.stdout + result.stderr


def test_lumo_step_is_clean_under_mypy(mypy_cache):
    result = run(["mypy", "python/lumo_step"], ROOT, mypy_cache)
    assert result.returncode == 0, result.stdout + result.stderr


def test_user_script_gets_ndarray_types_from_the_installed_stubs(tmp_path, mypy_cache):
    (tmp_path / "user.py").write_text(USER_SCRIPT)
    result = run(["mypy", "user.py"], tmp_path, mypy_cache)
    assert result.returncode == 0, result.stdout + result.stderr
    revealed = [line.split("Revealed type is ", 1)[1] for line in result.stdout.splitlines()
                if "Revealed type is" in line]
    assert len(revealed) == 2, result.stdout
    assert is_int_array(revealed[0], 64), revealed[0]
    assert is_int_array(revealed[1], 32), revealed[1]


def is_int_array(revealed, bits):
    """An ndarray of signed `bits`-bit ints, as older numpy stubs spell it
    (signedinteger[_64Bit]) or as newer ones do (numpy.int64)."""
    return revealed.startswith('"numpy.ndarray[') and (
        f"_{bits}Bit" in revealed or f"numpy.int{bits}]" in revealed)
