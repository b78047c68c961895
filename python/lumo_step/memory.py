"""How much memory this process may still take, read before a large run allocates anything."""

from __future__ import annotations

from pathlib import Path

MEMINFO = Path("/proc/meminfo")
CGROUP = Path("/sys/fs/cgroup")


def _meminfo_available(meminfo: Path) -> int | None:
    try:
        for line in meminfo.read_text().splitlines():
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    return None


def _cgroup_headroom(cgroup: Path) -> int | None:
    """The cgroup v2 limit minus what the group already uses, when a limit is set."""
    try:
        limit = (cgroup / "memory.max").read_text().strip()
        if limit == "max":
            return None
        return max(0, int(limit) - int((cgroup / "memory.current").read_text().strip()))
    except (OSError, ValueError):
        return None


def available_bytes(meminfo: Path = MEMINFO, cgroup: Path = CGROUP) -> int | None:
    """The smaller of the kernel's MemAvailable and the cgroup's headroom; None when neither
    can be read (then nothing is refused)."""
    known = [v for v in (_meminfo_available(meminfo), _cgroup_headroom(cgroup)) if v is not None]
    return min(known) if known else None


def format_bytes(count: float) -> str:
    """1.5 GB style, decimal units as memory is usually quoted."""
    if count < 1000:
        return f"{count:.0f} bytes"
    for unit in ("kB", "MB"):
        count /= 1000
        if count < 1000:
            return f"{count:.1f} {unit}"
    return f"{count / 1000:.1f} GB"
