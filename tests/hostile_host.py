"""Hostile-host campaign: damage the host arrays of NativeState / NativeCandidateState the way
a careless or hostile caller could, then keep using the state.

Each attempt runs in its own interpreter with a timeout. It builds a uniform or ragged host
of one class, steps it 0 or 10 times, applies one family of damage (one element set to an
edge value, a whole array filled, a counter out of range, a cycle in a link array, random
values in every int32 array, an array resized in place, a host whose position setter calls
back into the state, misaligned buffers, a K x R that wraps), then runs 20 steps, a reset or
a prefill. The attempt must end in a normal return or one of the documented exceptions;
after an exception, a reset (or a new state where the state cannot be reset) must give rows
whose next steps match the brute-force oracles.

    python tests/hostile_host.py [--attempts N] [--seed S] [--jobs J] [--timeout SECONDS]

prints the counts (attempts, clean exceptions, normal returns, crashes, hangs, sanitizer
reports, failed recoveries, undocumented exceptions) and exits non-zero if any attempt went
wrong. Under a sanitized build of the module, set LD_PRELOAD to the sanitizer runtimes.
"""

from __future__ import annotations

import argparse
import collections
import concurrent.futures
import json
import os
import random
import re
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent

FAMILIES = ("element", "fill", "counter", "cycle", "scramble", "resize", "reentrant", "misaligned", "huge_kr")
FOLLOW_UPS = ("steps", "reset", "prefill")

# Every exception an attempt may end in: (type, message pattern).
DOCUMENTED = [
    ("RuntimeError", r"corrupted (inference|candidate) state"),
    ("RuntimeError", r"(suffix automaton )?state capacity exceeded"),
    ("RuntimeError", r"transition capacity exceeded"),
    ("RuntimeError", r"duplicate suffix automaton transition"),
    ("RuntimeError", r"transition not found"),
    ("RuntimeError", r"(inference|candidate) state capacity exceeded"),
    ("RuntimeError", r"prefill requires an empty (inference|candidate) state"),
    ("RuntimeError", r"(inference|candidate) position must be non-negative"),
    ("RuntimeError", r"state is already in use by this thread"),
    ("ValueError", r"\w+ was reallocated after binding"),
    ("ValueError", r"\w+ must be aligned"),
    ("ValueError", r"candidate positions are outside capacity"),
    ("ValueError", r"uniform candidate positions are inconsistent"),
    ("ValueError", r"incompatible (CandidateState|_StatefulInferenceState) (layout|counters)"),
]

B_UNIFORM, B_RAGGED, L, K, R = 2, 3, 48, 2, 2
WARMUPS = (0, 10)
ORACLE_STEPS = 14


def documented(kind: str, message: str) -> bool:
    return any(kind == k and re.fullmatch(p, message) for k, p in DOCUMENTED)


# ---------------------------------------------------------------- inside one attempt

def _attempt(spec: dict) -> dict:
    import numpy as np

    sys.path.insert(0, str(HERE))
    import lumo_native_step as native
    from lumo_step import CandidateState, _StatefulInferenceState

    rng = random.Random(spec["seed"])
    candidate, ragged = spec["cls"] == "candidate", spec["ragged"]
    batch = B_RAGGED if ragged else B_UNIFORM

    def build(host_class=None):
        if candidate:
            host = (host_class or CandidateState)(batch, L, K, R, ragged=ragged)
            return host, native.NativeCandidateState(host)
        host = (host_class or _StatefulInferenceState)(batch, L, ragged)
        return host, native.NativeState(host)

    def tokens(n=None):
        shape = (batch,) if n is None else (batch, n)
        return np.array([rng.randrange(3) for _ in range(int(np.prod(shape)))], np.int64).reshape(shape)

    def step(state, column, misaligned=False):
        if misaligned:
            column = _misaligned(np, column)
        if not ragged:
            return state.step(column)
        active = np.array([rng.random() < 0.8 for _ in range(batch)])
        return state.step_masked(column, active, np.zeros(batch, bool))

    def reset(state):
        if candidate:
            state.reset_masked(np.ones(batch, bool)) if ragged else state.reset()
        elif ragged:  # a plain ragged row restarts through a masked step with reset set: token 0 first
            state.step_masked(np.zeros(batch, np.int64), np.ones(batch, bool), np.ones(batch, bool))
        else:
            raise NotImplementedError  # a uniform NativeState is rebuilt instead

    family = spec["family"]
    host_class = _reentrant_class(np, CandidateState if candidate else _StatefulInferenceState) \
        if family == "reentrant" else None
    if family == "huge_kr" and candidate:
        host = CandidateState(1, L, 1, 4)
        host.suffix_k = rng.choice([2**62 + 1, 2**61, 2**63 - 1])
        try:
            native.NativeCandidateState(host)
        except ValueError as error:
            return {"outcome": "exception", "kind": "ValueError", "message": str(error), "recovered": True}
        return {"outcome": "normal", "recovered": True}

    host, state = build(host_class)
    for _ in range(spec["warmup"]):
        step(state, tokens())
    if family == "reentrant":
        host.state = state
    _damage(np, rng, host, family)

    outcome = {"outcome": "normal"}
    try:
        _follow_up(np, rng, spec, state, batch, step, reset, tokens, candidate, ragged)
    except Exception as error:  # noqa: BLE001 - every exception is classified by the parent
        outcome = {"outcome": "exception", "kind": type(error).__name__, "message": str(error)}
    if outcome["outcome"] == "normal":
        outcome["recovered"] = True
        return outcome

    try:
        outcome["recovered"] = _recover_and_check(np, rng, spec, build, reset, tokens, candidate, ragged, batch,
                                                  state)
    except Exception as error:  # noqa: BLE001
        outcome["recovered"] = False
        outcome["recovery_error"] = f"{type(error).__name__}: {error}"
    return outcome


def _recover_and_check(np, rng, spec, build, reset, tokens, candidate, ragged, batch, state):
    from candidate_oracle import candidate_steps
    from oracle import lrs_answers

    # A reset where there is one, else (uniform plain state, reallocated arrays) a new state.
    if spec["family"] in ("resize", "reentrant") or (not candidate and not ragged):
        _, state = build()
    else:
        reset(state)
    restarted_with_token = not candidate and ragged and spec["family"] not in ("resize", "reentrant")
    rows = [[0] if restarted_with_token else [] for _ in range(batch)]
    got = [[-1] if restarted_with_token else [] for _ in range(batch)]
    for _ in range(ORACLE_STEPS):
        column = tokens()
        if ragged:
            flags = np.ones(batch, bool)
            result = state.step_masked(column, flags, np.zeros(batch, bool))
        else:
            result = state.step(column)
        for row in range(batch):
            rows[row].append(int(column[row]))
            if candidate:
                source, length, _, frequency, count = (np.asarray(a) for a in result)
                got[row].append([(int(source[row, i]), int(length[row, i]), int(frequency[row, i]))
                                 for i in range(int(count[row]))])
            else:
                got[row].append(int(result[row]))
    if candidate:
        expected = [[[tuple(c) for c in step] for step in candidate_steps(r, K, R)] for r in rows]
    else:
        expected = [lrs_answers(r) for r in rows]
    return got == expected


def _misaligned(np, values):
    values = np.ascontiguousarray(values)
    raw = np.zeros(values.nbytes + values.itemsize, np.uint8)
    view = np.frombuffer(raw.data, values.dtype, values.size, offset=1).reshape(values.shape)
    view[...] = values
    return view


def _reentrant_class(np, base):
    class Reentrant(base):
        state = None

        @property
        def position(self):
            return getattr(self, "_position", 0)

        @position.setter
        def position(self, value):
            self._position = value
            if self.state is not None:  # calls back into the state while it is still locked
                self.state.step(np.zeros(self.batch_size, np.int64))

    return Reentrant


def _int_arrays(np, host):
    return {name: a for name, a in vars(host).items()
            if isinstance(a, np.ndarray) and a.dtype.kind in "iu" and name != "positions"}


def _edge_values(np, array):
    capacity = array.shape[-1] if array.ndim > 1 else array.shape[0]
    info = np.iinfo(array.dtype)
    values = [-2, capacity, 10**6, info.min, info.max, -1, 0, 1]
    if array.dtype == np.int64:
        values += [10**12]
    return [v for v in values if info.min <= v <= info.max]


def _damage(np, rng, host, family):
    arrays = _int_arrays(np, host)
    if family == "element":
        name = rng.choice(sorted(arrays))
        a = arrays[name]
        flat = a.reshape(-1)
        flat[rng.randrange(flat.size)] = rng.choice(_edge_values(np, a))
    elif family == "fill":
        name = rng.choice(sorted(arrays))
        arrays[name][...] = rng.choice(_edge_values(np, arrays[name]))
    elif family == "counter":
        name = rng.choice(["last", "size", "edge_count"] + (["positions"] if hasattr(host, "positions") else []))
        a = getattr(host, name)
        a[rng.randrange(a.size)] = rng.choice([-2, -1, 0, 10**6, host.head.shape[1], 2**31 - 1, -(2**31)])
    elif family == "cycle":
        name = rng.choice(["suffix_link", "lct_parent", "edge_next", "lct_left"])
        a = getattr(host, name)
        row = rng.randrange(a.shape[0])
        used = int(host.edge_count[row] if name == "edge_next" else host.size[row])
        i = rng.randrange(max(used, 1))
        if rng.random() < 0.5 or used < 2:
            a[row, i] = i
        else:
            j = rng.choice([x for x in range(used) if x != i])
            a[row, i], a[row, j] = j, i
    elif family == "scramble":
        values = np.random.default_rng(rng.randrange(2**32))
        for a in arrays.values():
            if a.dtype == np.int32:
                a[...] = values.integers(-(2**31), 2**31, a.shape, dtype=np.int64).astype(np.int32)
    elif family == "resize":
        everything = {name: a for name, a in vars(host).items() if isinstance(a, np.ndarray)}
        name = rng.choice(sorted(everything))
        a = everything[name]
        new_size = rng.choice([0, 1, a.size // 2, a.size * 4 + 3])
        a.resize((new_size,), refcheck=False)


def _follow_up(np, rng, spec, state, batch, step, reset, tokens, candidate, ragged):
    follow = spec["follow"]
    family = spec["family"]
    if family == "misaligned":
        for _ in range(3):
            step(state, tokens(), misaligned=True)
        if candidate and not ragged:
            width = K * R
            outputs = [np.zeros((batch, width), np.int64) for _ in range(4)] + [np.zeros(batch, np.int32)]
            which = rng.randrange(5)
            outputs[which] = _misaligned(np, outputs[which])
            state.step_into(_misaligned(np, tokens()), *outputs)
        return
    if follow == "reset" and (candidate or ragged):
        reset(state)
        for _ in range(3):
            step(state, tokens())
    elif follow == "prefill" and not ragged:
        if candidate and rng.random() < 0.5:
            state.prefill_selected(tokens(20), np.array([[3, 7, 19]] * batch, np.int64))
        else:
            state.prefill(tokens(20))
    else:
        for _ in range(20):
            step(state, tokens())


# ---------------------------------------------------------------- the parent

def attempt_specs(count: int, seed: int) -> list[dict]:
    rng = random.Random(seed)
    specs = []
    for index in range(count):
        specs.append({
            "index": index,
            "seed": rng.randrange(2**32),
            "cls": ("plain", "candidate")[index % 2],
            "ragged": (index // 2) % 2 == 1,
            "family": FAMILIES[(index // 4) % len(FAMILIES)],
            "warmup": rng.choice(WARMUPS),
            "follow": rng.choice(FOLLOW_UPS),
        })
    return specs


SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:", "UndefinedBehaviorSanitizer")


def run_attempt(spec: dict, timeout: float) -> dict:
    env = dict(os.environ)
    env.setdefault("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1")
    env.setdefault("UBSAN_OPTIONS", "halt_on_error=1:print_stacktrace=1")
    env["LUMO_NATIVE_THREADS"] = "1"
    env["OPENBLAS_NUM_THREADS"] = "1"  # an idle BLAS pool spinning in every attempt would only cost time
    env["OMP_NUM_THREADS"] = "1"
    try:
        done = subprocess.run([sys.executable, str(Path(__file__).resolve()), "--attempt", json.dumps(spec)],
                              capture_output=True, text=True, timeout=timeout, env=env)
    except subprocess.TimeoutExpired:
        return {"spec": spec, "verdict": "hang"}
    if any(mark in done.stderr for mark in SANITIZER_MARKS):
        return {"spec": spec, "verdict": "sanitizer", "stderr": done.stderr[-2000:]}
    if done.returncode != 0:
        return {"spec": spec, "verdict": "crash", "returncode": done.returncode, "stderr": done.stderr[-2000:]}
    result = json.loads(done.stdout.strip().splitlines()[-1])
    result["spec"] = spec
    if result["outcome"] == "exception" and not documented(result["kind"], result["message"]):
        result["verdict"] = "undocumented"
    elif not result["recovered"]:
        result["verdict"] = "not recovered"
    else:
        result["verdict"] = result["outcome"]
    return result


def run_campaign(attempts: int, seed: int, jobs: int, timeout: float) -> tuple[collections.Counter, list[dict]]:
    specs = attempt_specs(attempts, seed)
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        results = list(pool.map(lambda s: run_attempt(s, timeout), specs))
    counts = collections.Counter(r["verdict"] for r in results)
    return counts, [r for r in results if r["verdict"] not in ("normal", "exception")]


def format_counts(attempts: int, counts: collections.Counter) -> str:
    return (f"attempts {attempts}, clean exceptions {counts['exception']}, normal returns {counts['normal']}, "
            f"crashes {counts['crash']}, hangs {counts['hang']}, sanitizer reports {counts['sanitizer']}, "
            f"failed recoveries {counts['not recovered']}, undocumented exceptions {counts['undocumented']}")


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--attempts", type=int, default=300)
    parser.add_argument("--seed", type=int, default=2026)
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    parser.add_argument("--timeout", type=float, default=60.0)
    parser.add_argument("--attempt", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.attempt:
        print(json.dumps(_attempt(json.loads(args.attempt))))
        return 0
    counts, bad = run_campaign(args.attempts, args.seed, args.jobs, args.timeout)
    print(format_counts(args.attempts, counts))
    for result in bad[:20]:
        print(json.dumps(result)[:3000])
    return 1 if bad else 0


if __name__ == "__main__":
    raise SystemExit(main())
