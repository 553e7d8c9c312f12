"""The actors' action sequences. Every action draws the same count of numbers from its actor's
generator whatever the run's state, so one seed gives one sequence of actions; whether and when
an action takes effect is the run's timing."""
import random
from collections import namedtuple

ACCESSORS = 5
# A faulting file's content begins with this text (the engine stand-in's test hook).
FAULT_MARKER = b"QOR-CHAOS-ENGINE-FAULT"

Access = namedtuple("Access", "target pause")
Command = namedtuple("Command", "kind target pause")
DriverAction = namedtuple("DriverAction", "kind target fallback pause")
Fault = namedtuple("Fault", "kind variant delay refill targets pause")

# Shares of the accessors' picks by kind of file.
ACCESS_MIX = [("infected", 0.3), ("clean", 0.45), ("fault", 0.05), ("grow", 0.2)]
COMMAND_MIX = [("query", 3), ("release", 3), ("block", 2), ("add", 3), ("remove", 2),
               ("scan-delete", 1), ("infect", 1), ("list", 1)]
FAULT_MIX = [("kill", 4), ("stop", 2), ("engine-faults", 2), ("overflow", 3)]
KILL_VARIANTS = ["plain", "during-stop", "during-restart", "after-change"]


def generator(seed, actor):
    """The actor's own generator: seeded by the run's seed and the actor's name."""
    return random.Random("%d:%s" % (seed, actor))


def _pick(rng, mix):
    total = sum(weight for _, weight in mix)
    r = rng.random() * total
    for name, weight in mix:
        r -= weight
        if r < 0:
            return name
    return mix[-1][0]


def accessor_plan(rng, files):
    """Accesses of one accessor: indexes into files, by the mix of kinds above."""
    by_kind = {kind: [i for i, f in enumerate(files) if f.kind == kind] for kind, _ in ACCESS_MIX}
    while True:
        kind = _pick(rng, ACCESS_MIX)
        index = rng.randrange(1 << 30)
        pause = rng.uniform(0, 0.3)
        yield Access(by_kind[kind][index % len(by_kind[kind])], pause)


def admin_plan(rng, files):
    """The administrator's commands on the files that can be list keys."""
    while True:
        kind = _pick(rng, COMMAND_MIX)
        target = rng.randrange(len(files))
        pause = rng.uniform(0.2, 1.5)
        yield Command(kind, target, pause)


def driver_plan(rng):
    """Scanner-stops (flags 0 and 1; rarely 2, which the run applies only late and once) and
    cancels of a scanner thread."""
    while True:
        pause = rng.uniform(3, 12)
        kind = "cancel" if rng.random() < 0.3 else "scanner-stop"
        r = rng.random()
        flags = 2 if r < 0.15 else (0 if r < 0.6 else 1)
        fallback = rng.randrange(2)
        index = rng.randrange(5)
        yield DriverAction(kind, index if kind == "cancel" else flags, fallback, pause)


def fault_plan(rng, duration):
    """Kills, stops, engine faults and detection bursts, one every half minute to a minute
    (sooner in short runs)."""
    scale = min(1.0, max(0.4, duration / 600))
    while True:
        pause = rng.uniform(25, 70) * scale
        kind = _pick(rng, FAULT_MIX)
        variant = KILL_VARIANTS[rng.randrange(len(KILL_VARIANTS))]
        delay = rng.uniform(0, 1.5)
        refill = rng.random() < 0.7
        targets = [rng.randrange(1000) for _ in range(3)]
        yield Fault(kind, variant, delay, refill, targets, pause)
