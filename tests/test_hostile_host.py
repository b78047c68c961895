"""The hostile-host campaign of hostile_host.py, at the size the suite affords: every damaged
host ends in a normal return or a documented exception (no signal, hang or sanitizer report),
and after an exception a reset, or a new state, gives rows that agree with the oracles.
`LUMO_HOSTILE_ATTEMPTS` sets the number of attempts (the sanitized run uses more)."""

from __future__ import annotations

import os

import hostile_host

ATTEMPTS = int(os.environ.get("LUMO_HOSTILE_ATTEMPTS", "144"))


def test_damaged_hosts_end_in_returns_or_documented_errors_and_reset_rows_agree_with_the_oracles():
    counts, bad = hostile_host.run_campaign(ATTEMPTS, seed=2026, jobs=os.cpu_count() or 2, timeout=120)
    print(hostile_host.format_counts(ATTEMPTS, counts))
    assert not bad, bad[:5]
    # The families do reach the checks: a campaign that never raised would prove nothing.
    assert counts["exception"] > ATTEMPTS // 4 and counts["normal"] > 0
