"""The runners' memory estimates, which the main job trusts before it allocates anything."""

import numpy as np
import pytest

from lumo_step.corpus import default_corpus
from lumo_step.runners import all_runners
from lumo_step.runners.candidate_state import CandidateStateRunner, CandidateStateRunner4x4
from lumo_step.runners.native_state import NativeStateRunner
from lumo_step.runners.rlbwt import RUNNERS as RLBWT_RUNNERS

HOST_BOUND = [NativeStateRunner, CandidateStateRunner, CandidateStateRunner4x4]


# 64 and 65 sit on either side of a power-of-two step of the hash table.
@pytest.mark.parametrize("batch, length", [(1, 1), (2, 2), (3, 64), (1, 65), (2, 1000)])
def test_host_bound_estimates_are_exactly_what_the_hosts_allocate(batch, length):
    for runner_class in HOST_BOUND:
        runner = runner_class(batch, length)
        assert runner_class.estimated_bytes(batch, length, prefill=False) == runner.state_bytes(), \
            runner_class.name
        outputs = runner.prefill_kernel(np.zeros((batch, length), np.int64))
        held = sum(a.nbytes for a in (outputs if isinstance(outputs, tuple) else (outputs,)))
        assert runner_class.estimated_bytes(batch, length) >= runner.state_bytes() + held


@pytest.mark.parametrize("length", [16, 1000, 20000])
def test_rlbwt_estimates_bound_the_storage_on_byte_tokens(length):
    rng = np.random.default_rng(length)
    texts = {"corpus": default_corpus(length), "random bytes": rng.integers(0, 256, length)}
    for name, text in texts.items():
        block = np.stack([text, text[::-1]]).astype(np.int64)
        for runner_class in RLBWT_RUNNERS:
            runner = runner_class(2, length)
            runner.prefill(block)
            assert runner.state_bytes() <= runner_class.estimated_bytes(2, length, prefill=False), \
                (runner_class.name, name)


def test_every_runner_answers_through_its_kernel_and_answers():
    block = np.array([[1, 2, 1, 2, 3, 1, 2, 3], [5, 5, 5, 6, 5, 5, 6, 5]], dtype=np.int64)
    expected = None
    for runner_class in all_runners():
        stepped = runner_class(*block.shape)
        steps = np.stack([stepped.answers(stepped.step_kernel(block[:, i].copy()))
                          for i in range(block.shape[1])], axis=1)
        prefilled = runner_class(*block.shape).prefill(block)
        np.testing.assert_array_equal(steps, prefilled, err_msg=runner_class.name)
        expected = steps if expected is None else expected
        np.testing.assert_array_equal(steps, expected, err_msg=runner_class.name)
    np.testing.assert_array_equal(expected[0], [-1, -1, 2, 1, -1, 2, 3, 1])
