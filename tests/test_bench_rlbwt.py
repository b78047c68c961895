"""The RLBWT benchmark's target summary reads the right records and forms its ratios."""

from lumo_step.bench import report
from lumo_step.bench.rlbwt import target_lines


def test_target_lines_from_hand_made_records():
    def record(stream, length, ns, bytes_per_token, batch=64, backend="rlbwt"):
        spread = report.Spread.of([ns * 1e-9 * batch])
        return report.Record.timed(backend, "step", batch, length, spread, batch, bytes_per_token,
                                   corpus=stream)

    records = [record("words", 1024, 1000, 20.0), record("words", 262144, 2500, 15.0),
               record("reversed", 1024, 1100, 21.0), record("reversed", 262144, 3000, 15.5),
               record("words", 262144, 99999, 1.0, batch=1),  # another batch: not read
               record("default", 262144, 4000, 9.0)]  # no short figure: left out
    lines = target_lines(records, 1024, 262144, 64)
    rlbwt = [line for line in lines if line.strip().startswith("rlbwt ")]
    assert rlbwt == ["  rlbwt          words 2,500 ns (2.50x), 15.00 B/tok; "
                     "reversed 3,000 ns (2.73x), 15.50 B/tok"]
    assert "reversed / words: 1.20x" in lines[-1]
