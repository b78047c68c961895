"""Exact CPU SAM+LCT and RLBWT backends (no libtorch calls)"""

from typing import Any

import numpy as np
import numpy.typing as npt

candidate_abi_version: int
rlbwt_abi_version: int
rlbwt_mc_abi_version: int
rlbwt_compact_abi_version: int

# --- NativeState ---

# --- NativeCandidateState ---

# --- NativeRLBWTState, NativeRLBWTStateMC, NativeRLBWTCompactState ---
