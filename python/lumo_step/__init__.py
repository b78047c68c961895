"""Companion package of the ``lumo_native_step`` extension module.

It holds the host classes that own the arrays the host-bound native states
work on, the command-line main job (``python -m lumo_step``) and the
benchmarks (``python -m lumo_step.bench``), and the drafting tools of
speculative decoding: ``continuations`` and ``Drafter``.
"""
from lumo_step.candidate_state import CandidateState  # noqa: F401
from lumo_step.inference_state import _StatefulInferenceState  # noqa: F401
from lumo_step.continuations import continuations  # noqa: F401
from lumo_step.drafter import Drafter  # noqa: F401
