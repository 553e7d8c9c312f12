"""The memory judgement: the allowed slope's derivation, and runs that hold, grow or cannot tell."""
import math
import random
import unittest

import memory_slope as m


def run(minutes, slope_kb_s, warm_up_kb=0, level=80000, every_s=2.0, seed=1):
    """Samples of a process every every_s seconds, as the product's look: a trend, a warm-up that
    levels off (warm_up_kb, most of it in the first five minutes), 100 kB of churn, and 1 MiB for
    each of five engine instances made anew or kept after a fault at the sample."""
    rng = random.Random(seed)
    samples = []
    t = 0.0
    while t <= minutes * 60:
        instances = sum(rng.random() < 0.4 for _ in range(5))
        kb = (level + slope_kb_s * t + warm_up_kb * (1 - math.exp(-t / 100)) +
              rng.uniform(0, 100) + 1024 * instances)
        samples.append((t, kb))
        t += every_s
    return samples


class AllowedSlopeTest(unittest.TestCase):
    def test_the_headroom_over_the_uptime(self):
        self.assertEqual(m.HEADROOM_KB, 1024 * 1024)
        self.assertAlmostEqual(m.ALLOWED_SLOPE_KB_S, 0.4045, places=4)


class JudgementTest(unittest.TestCase):
    def test_runs(self):
        cases = [
            # (what, minutes, slope kB/s, warm-up kB, verdict)
            ("flat hour", 60, 0.0, 0, "held"),
            ("an hour that warms up by 2 MB", 60, 0.0, 2000, "held"),
            ("the issue's 1.07 kB/s over an hour", 60, 1.07, 0, "grows"),
            ("a 150 kB/s leak in ten minutes", 10, 150.0, 0, "grows"),
            ("a 150 kB/s leak in three minutes cannot be told from warming up", 3, 150.0, 0,
             "unresolved"),
            ("three minutes that warm up", 3, 0.0, 2000, "unresolved"),
            ("twenty flat minutes cannot tell 1 MiB steps from a slow leak", 20, 0.0, 0,
             "unresolved"),
            ("one window", 0.4, 0.0, 0, "unresolved"),
        ]
        for what, minutes, slope, warm_up, verdict in cases:
            with self.subTest(what):
                judged = m.Judgement(run(minutes, slope, warm_up))
                self.assertEqual(judged.verdict, verdict, judged.describe())

    def test_an_interval_that_holds_the_allowed_slope_is_unresolved(self):
        judged = m.Judgement(run(20, m.ALLOWED_SLOPE_KB_S))
        self.assertEqual(judged.verdict, "unresolved", judged.describe())
        self.assertLess(judged.interval[0], m.ALLOWED_SLOPE_KB_S)
        self.assertGreater(judged.interval[1], m.ALLOWED_SLOPE_KB_S)

    def test_single_samples_during_scans_move_the_slope_little(self):
        flat = [(t, 100) for t in range(0, 100, 10)] + [(15, 10000), (95, 20000)]
        self.assertEqual(m.theil_sen_slope(sorted(flat)), 0)
        leak = [(t, 100 * t) for t in range(0, 100, 10)] + [(55, 0)]
        self.assertAlmostEqual(m.theil_sen_slope(sorted(leak)), 100)


if __name__ == "__main__":
    unittest.main()
