"""The per-row-token figures bench/rlbwt_profile.py reads from callgrind_annotate."""

import importlib.util
import os
import sys

import pytest

PATH = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "bench", "rlbwt_profile.py")
spec = importlib.util.spec_from_file_location("rlbwt_profile", PATH)
assert spec is not None and spec.loader is not None
rlbwt_profile = importlib.util.module_from_spec(spec)
sys.modules["rlbwt_profile"] = rlbwt_profile  # its dataclass looks itself up there
spec.loader.exec_module(rlbwt_profile)

# As callgrind_annotate --inclusive=yes prints it: "." for no events, the same function
# twice (the second time from an inlined copy, with smaller figures), a bare 0, a template with
# parentheses in its arguments and an anonymous namespace, and a caller outside lumo.
ANNOTATE = """\
--------------------------------------------------------------------------------
Ir                 D1mr             D1mw            DLmr            DLmw             file:function
--------------------------------------------------------------------------------
8,000 (100.0%) 400 (100.0%) 100 (100.0%) 40 (100.0%) 8 (100.0%)  pybind11/pybind11.h:pybind11::cpp_function::dispatcher(_object*) [/x/m.so]
6,400 (80.00%) 320 (80.00%)  80 (80.00%) 32 (80.00%)  .  src/rlbwt/native_rlbwt_state.cpp:lumo::NativeRLBWTState::step_rows_inline(long const*, long) [/x/m.so]
1,600 (20.00%) 160 (40.00%)   . 16 (40.00%) 8 (100.0%)  src/rlbwt/sequence/sequence_histograms.cpp:lumo::rlbwt::(anonymous namespace)::LockstepCounts<2u, 2ul>::resolve() [/x/m.so]
  800 (10.00%)  16 ( 4.00%)   .  .  .  src/rlbwt/sequence/sequence_histograms.cpp:void lumo::rlbwt::UnifiedSequence::rank_together<lumo::rlbwt::Counts<(bool)1> >(int) [/x/m.so]
  960 (12.00%)  32 ( 8.00%)   .  .  .  src/rlbwt/sequence/unified_sequence.hpp:lumo::rlbwt::UnifiedSequence::locate_insertions(int) [/x/m.so]
  480 ( 6.00%)   8 ( 2.00%)   .  .  .  src/rlbwt/sequence/sequence_insert.cpp:lumo::rlbwt::UnifiedSequence::locate_insertions(int) [/x/m.so]
  320 ( 4.00%)  16 ( 4.00%)   0  0  .  src/rlbwt/native_rlbwt_state.cpp:lumo::NativeRLBWTState::select_source(int) const [/x/m.so]
"""


def test_costs_are_per_row_token_and_inclusive_of_both_miss_kinds():
    costs = rlbwt_profile.parse_annotate(ANNOTATE, row_tokens=16)
    assert set(costs) == {"lumo::NativeRLBWTState::step_rows_inline",
                          "lumo::rlbwt::(anonymous namespace)::LockstepCounts<2u, 2ul>::resolve",
                          "lumo::rlbwt::UnifiedSequence::locate_insertions",
                          "lumo::NativeRLBWTState::select_source"}
    step = costs["lumo::NativeRLBWTState::step_rows_inline"]
    # 6,400 instructions, 320 + 80 L1 misses and 32 + 0 last-level misses over 16 row-tokens.
    assert (step.instructions, step.l1_misses, step.ll_misses) == (400.0, 25.0, 2.0)
    resolve = costs["lumo::rlbwt::(anonymous namespace)::LockstepCounts<2u, 2ul>::resolve"]
    assert (resolve.instructions, resolve.l1_misses, resolve.ll_misses) == (100.0, 10.0, 1.5)
    # Listed twice: the larger figures stand.
    assert costs["lumo::rlbwt::UnifiedSequence::locate_insertions"].instructions == 60.0
    source = costs["lumo::NativeRLBWTState::select_source"]
    assert (source.instructions, source.l1_misses, source.ll_misses) == (20.0, 1.0, 0.0)


@pytest.mark.parametrize("text, name", [
    ("a.cpp:lumo::f(int) [/x.so]", "lumo::f"),
    ("void lumo::g<lumo::H<(bool)1> >(int)", "void lumo::g<lumo::H<(bool)1> >"),
    ("b.hpp:lumo::(anonymous namespace)::k() [/x.so]", "lumo::(anonymous namespace)::k"),
    ("lumo::plain", "lumo::plain"),
])
def test_function_names_lose_file_object_and_parameters(text, name):
    assert rlbwt_profile.function_name(text) == name


def test_table_orders_by_the_longest_history_and_marks_missing_functions():
    short = {"lumo::a": rlbwt_profile.Cost(10, 1, 0)}
    long = {"lumo::a": rlbwt_profile.Cost(20, 2, 1), "lumo::b": rlbwt_profile.Cost(30, 3, 2)}
    rows = rlbwt_profile.table({1024: short, 262144: long}, top=5)
    assert "T = 1,024" in rows[0] and "T = 262,144" in rows[0]
    assert rows[2].startswith("lumo::b") and rows[3].startswith("lumo::a")
    assert rows[2].split()[1:4] == ["-", "-", "-"]
    assert rows[3].split()[1:] == ["10", "1.0", "0.0", "20", "2.0", "1.0"]


def test_row_tokens_must_be_positive():
    with pytest.raises(ValueError, match="positive"):
        rlbwt_profile.parse_annotate(ANNOTATE, row_tokens=0)
