"""The module's own surface: documentation, ABI attributes, import guard."""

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
