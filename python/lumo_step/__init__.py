"""Companion package of the ``lumo_native_step`` extension module.

It holds the host classes that own the arrays the host-bound native states
work on (``InferenceState`` for ``NativeState``, ``CandidateState`` for
``NativeCandidateState``), the command-line main job (``python -m lumo_step``),
the benchmarks (``python -m lumo_step.bench``), and the drafting tools of
speculative decoding: ``continuations`` and ``Drafter``.
"""
from importlib import metadata as _metadata

from lumo_step.candidate_state import CandidateState
from lumo_step.continuations import continuations
from lumo_step.drafter import Drafter
from lumo_step.inference_state import _StatefulInferenceState

#: The public name of the host class ``NativeState`` binds; the same class object.
InferenceState = _StatefulInferenceState

try:
    __version__ = _metadata.version("lumo-native-step")
except _metadata.PackageNotFoundError:  # run from a source tree that was never installed
    __version__ = "0+unknown"

__all__ = ["CandidateState", "Drafter", "InferenceState", "_StatefulInferenceState", "__version__",
           "continuations"]
