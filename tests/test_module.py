"""The module's own surface: documentation, ABI attributes, import guard."""

import os
import subprocess
import sys

import lumo_native_step

ABI_ATTRIBUTES = ["candidate_abi_version", "rlbwt_abi_version", "rlbwt_mc_abi_version",
                  "rlbwt_compact_abi_version"]


def test_doc_string():
    assert lumo_native_step.__doc__ == "Exact CPU SAM+LCT and RLBWT backends (no libtorch calls)"


def test_abi_attributes_are_exactly_int_one_in_order():
    for name in ABI_ATTRIBUTES:
        value = getattr(lumo_native_step, name)
        assert type(value) is int and value == 1, name
    names = [n for n in vars(lumo_native_step) if n.endswith("_abi_version")]
    assert names == ABI_ATTRIBUTES


def test_registered_classes_keep_their_order():
    order = ["NativeState", "NativeCandidateState", "NativeRLBWTState", "NativeRLBWTStateMC",
             "NativeRLBWTCompactState"]
    present = [n for n in vars(lumo_native_step) if n in order]
    assert present == [n for n in order if n in present]


def test_module_refuses_sub_interpreters():
    code = (
        "import _interpreters\n"
        "interp = _interpreters.create()\n"
        "try:\n"
        "    _interpreters.run_string(interp, 'import lumo_native_step')\n"
        "except Exception as error:\n"
        "    print('refused', error)\n"
        "else:\n"
        "    print('imported')\n"
    )
    try:
        import _interpreters  # noqa: F401
    except ImportError:
        code = code.replace("_interpreters", "_xxsubinterpreters")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            timeout=60)
    assert "does not support loading in subinterpreters" in result.stdout, (
        result.stdout + result.stderr)


def _other_cpython():
    """A CPython 3.11 on this machine, to load the module under the wrong interpreter."""
    import glob
    import shutil

    candidates = [shutil.which("python3.11")] + sorted(
        glob.glob(os.path.expanduser("~/.pyenv/versions/3.11.*/bin/python3.11")))
    for candidate in candidates:
        if candidate and subprocess.run([candidate, "-c", "pass"],
                                        capture_output=True).returncode == 0:
            return candidate
    return None


def test_import_under_another_python_version_fails_with_clear_message(tmp_path):
    import shutil

    import pytest

    other = _other_cpython()
    if other is None:
        pytest.skip("no CPython 3.11 on this machine")
    shutil.copy(lumo_native_step.__file__, tmp_path / "lumo_native_step.so")
    result = subprocess.run([other, "-c", "import lumo_native_step"], cwd=tmp_path,
                            capture_output=True, text=True, timeout=60)
    assert result.returncode != 0
    last = result.stderr.strip().splitlines()[-1]
    version = subprocess.run([other, "-c", "import sys; print(sys.version)"],
                             capture_output=True, text=True).stdout.strip()
    assert last == ("ImportError: Python version mismatch: module was compiled for Python 3.12, "
                    f"but the interpreter version is incompatible: {version}.")


def test_noop_step_hands_back_its_argument_and_converts_nothing():
    import numpy as np
    import pytest

    tokens = np.arange(3, dtype=np.int64)
    assert lumo_native_step.noop_step(tokens) is tokens
    with pytest.raises(TypeError):
        lumo_native_step.noop_step([1, 2, 3])
