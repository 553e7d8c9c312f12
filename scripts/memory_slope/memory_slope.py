"""Whether a serving process's resident size grows faster than the 32-bit service can afford.

The service lives in a 32-bit address space and must run for UPTIME_S without a restart, so the
growth it may show is an absolute slope: the headroom that its bounded data leaves, spread over
that uptime. A run judges its samples against it; a run whose samples cannot tell that slope
from their own noise says so instead of passing."""
import math
import statistics

KIB = 1024
# A 32-bit Windows process's user address space (the service is not large-address aware).
ADDRESS_SPACE_KB = 2 * 1024 * 1024
# The bound of the service's own data at its limits: 747,143,178 bytes (docs/operations.md,
# "Memory", measured by tests/memory/memory_bound_test.cpp).
DATA_BOUND_KB = 747143178 // KIB
# A serving process's code, libraries, five engines and stacks: the product's serving process is
# 80 to 90 MB resident under the chaos run (docs/reliability.md), Wine's own part included.
BASELINE_KB = 128 * 1024
# What is left for growth, rounded down to a whole GiB: the rest (about 180 MiB) is left to the
# heap's fragmentation, since the pipe workers' requests need their blocks in one piece.
HEADROOM_KB = (ADDRESS_SPACE_KB - DATA_BOUND_KB - BASELINE_KB) // (1024 * 1024) * (1024 * 1024)
# The uptime the service must survive: a month, the longest that machines of a managed estate run
# between the monthly security updates' restarts; a machine that runs longer restarts the service
# by its recovery actions when memory runs out, but that is an outage of protection.
UPTIME_S = 30 * 24 * 3600
# 1 GiB over 30 days: 0.41 kB/s, 1.5 MB an hour.
ALLOWED_SLOPE_KB_S = HEADROOM_KB / UPTIME_S

# Samples are reduced to the lowest of each window this long before the interval is taken: every
# engine instance holds a 1 MiB read buffer, a slot is made anew before its old instance is
# released at each scanner-stop (3 to 12 s apart in the chaos run), and a faulted instance stays
# until the library reloads (at most nine), so the resident size steps by megabytes within a
# minute (seen on the product: 59 to 68 MB), while the lowest sample of a window is the process
# with the fewest instances, which a leak raises. Windows this long hold several scanner-stops
# and an overflow archive's write (seconds: the write-behind's largest lag seen was 6.15 s), so
# they are taken as independent.
WINDOW_S = 30.0
# The slope's interval: 95% two-sided (Sen's interval from Kendall's statistic).
Z_95 = 1.959964


def pairwise_slopes(samples):
    """Every slope between two samples (seconds, value) at different times, sorted."""
    return sorted((b[1] - a[1]) / (b[0] - a[0]) for i, a in enumerate(samples)
                  for b in samples[i + 1:] if b[0] != a[0])


def theil_sen_slope(samples):
    """The median of the slopes between every two samples: a few samples taken during a scan or
    an archive's write move it little, where a least-squares line would follow them."""
    slopes = pairwise_slopes(samples)
    return statistics.median(slopes) if slopes else 0.0


def window_floors(samples, window_s=WINDOW_S):
    """(centre, lowest) of the samples of each window of window_s seconds from the first; a
    window with fewer than half the samples of a usual one (the last, cut short by the run's end)
    is left out, as its lowest could be one sample's."""
    if not samples:
        return []
    start = samples[0][0]
    windows = {}
    for t, value in samples:
        windows.setdefault(int((t - start) // window_s), []).append(value)
    usual = statistics.median(len(values) for values in windows.values())
    return [(start + (k + 0.5) * window_s, min(values))
            for k, values in sorted(windows.items()) if 2 * len(values) >= usual]


def sen_interval(samples, z=Z_95):
    """(lower, upper) bounds of the slope, or None when too few samples bound it."""
    n = len(samples)
    slopes = pairwise_slopes(samples)
    # The M1-th and (M2 + 1)-th slopes, counted from one, M1 and M2 = (N -/+ C) / 2.
    half = z * math.sqrt(n * (n - 1) * (2 * n + 5) / 18) / 2
    lower = int(math.floor(len(slopes) / 2 - half)) - 1
    upper = int(math.ceil(len(slopes) / 2 + half))
    if lower < 0 or upper >= len(slopes):
        return None
    return slopes[lower], slopes[upper]


class Judgement:
    """held: the slope's interval lies below the allowed slope; grows: above it; unresolved: the
    interval holds the allowed slope, or the samples are too few to bound it. Only the later half
    of the samples is judged: a process warms up (its caches fill with the files it meets, its
    list refills after an overflow) and that growth levels off, so a slope that the later half
    still shows is the process's own, and a run too short to leave a later half of five windows
    is unresolved."""

    def __init__(self, samples, allowed=ALLOWED_SLOPE_KB_S, window_s=WINDOW_S):
        self.allowed = allowed
        middle = (samples[0][0] + samples[-1][0]) / 2 if samples else 0.0
        judged = [sample for sample in samples if sample[0] >= middle]
        self.start = judged[0][0] if judged else 0.0
        self.span = judged[-1][0] - judged[0][0] if judged else 0.0
        self.slope = theil_sen_slope(judged)
        self.windows = window_floors(judged, window_s)
        self.interval = sen_interval(self.windows)
        if self.interval is None or self.interval[0] <= allowed < self.interval[1]:
            self.verdict = "unresolved"
        elif self.interval[1] <= allowed:
            self.verdict = "held"
        else:
            self.verdict = "grows"

    def describe(self):
        bounds = ("no interval from %d windows" % len(self.windows) if self.interval is None
                  else "95%% interval %.3f to %.3f kB/s" % self.interval)
        return ("resident size slope %.3f kB/s over the later half, %.0f s from %.0f s (%s), "
                "allowed %.3f kB/s (%d MiB over %d days): %s" % (
                    self.slope, self.span, self.start, bounds, self.allowed,
                    HEADROOM_KB // 1024, UPTIME_S // 86400, self.verdict))
