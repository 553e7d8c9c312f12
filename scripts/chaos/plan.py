"""The actors' action sequences. Every action draws the same count of numbers from its actor's
generator whatever the run's state, so one seed gives one sequence of actions; whether and when
an action takes effect is the run's timing."""
import random
from collections import namedtuple

ACCESSORS = 5
# A faulting file's content begins with this text (the engine stand-in's test hook).
FAULT_MARKER = b"QOR-CHAOS-ENGINE-FAULT"
# A slow file's content begins with this text: the engine stand-in waits before reading it.
SLOW_MARKER = b"QOR-CHAOS-SLOW-FILE"

Access = namedtuple("Access", "target pause")
Command = namedtuple("Command", "kind target pause")
DriverAction = namedtuple("DriverAction", "kind target fallback pause")
Fault = namedtuple("Fault", "kind variant delay refill targets pause")

# Shares of the accessors' picks by kind of file.
BLOCKS_AFTER_RELEASE = 0.5
ACCESS_MIX = [("infected", 0.3), ("clean", 0.45), ("fault", 0.05), ("grow", 0.2)]
COMMAND_MIX = [("query", 3), ("release", 3), ("block", 2), ("add", 3), ("remove", 2),
               ("scan-delete", 1), ("infect", 1), ("list", 1)]
KILL_VARIANTS = ["plain", "during-stop", "during-restart", "after-change"]
# One round of the faults that end the service's process: every kill moment once, in an order
# the seed picks, and a stop second, so that the shortest run has a kill and the next one a stop.
ROUND = 5
BURSTS = ["overflow", "engine-faults"]

# The time the plan gives each part of a run, and so the minimum a run of a length must reach.
FIRST_START_S = 45  # install and the first start cycle (29 s start delay, then the probes)
MEMORY_WARM_UP_S = 20  # a serving process's engines loaded and its caches filled
MEMORY_PHASE_S = 30  # no restarts: samples of one serving process, at the least
MEMORY_SHARE = 0.15  # of a long run's length
# The minimum's budget for a kill or a stop, its restart and the pause after, on a machine that
# runs the service at native speed; a slower one sets its own (--restart-slot).
RESTART_SLOT_S = 60
RESTART_S = 45  # a kill or stop begins only this long before the quiet end: its restart fits
QUIET_END_S = 20  # no fault starts in the run's last seconds: the final checks need a service
FLAG2_SHARE = 0.85  # the flag-2 scanner-stop (engines released until the stop) comes after this
SAMPLE_S = 2  # resident size samples: a dozen in the shortest memory phase
ANSWERED_SHARE = 0.3  # of all accesses, answered whatever the restarts
ACKNOWLEDGED_EVERY_RUN = ("add", "release", "remove")
# Asked for from ten minutes on: a scan-delete is a sixteenth of the commands and acknowledged only
# for an infected file (a quarter of the targets; the three-minute runs of seed 2917 made 7, all
# of clean files); a block changes only an entry a release made released (the same run
# acknowledged 4 such releases and no block that met one).
ACKNOWLEDGED_FROM_TEN_MINUTES = ("block", "scan-delete")
TEN_MINUTES_S = 600
# The restart slot's bounds: below a kill's own share (RESTART_S) a run asks for restarts that
# cannot fit; above the pace measured on the emulated machine (one fault every 76 to 102 s), the
# minimum would ask for fewer restarts than the slowest machine it runs on makes.
RESTART_SLOT_BOUNDS_S = (RESTART_S, 110)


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
    """The administrator's commands on the files that can be list keys. Half the blocks go to
    the file last released: a block changes only a released entry, which a random target almost
    never is (the 15-minute run of seed 4409 acknowledged 20 releases and 36 blocks, none of
    which met one)."""
    released_last = None
    while True:
        kind = _pick(rng, COMMAND_MIX)
        target = rng.randrange(len(files))
        follows = rng.random() < BLOCKS_AFTER_RELEASE
        pause = rng.uniform(0.2, 1.5)
        if kind == "block" and follows and released_last is not None:
            target = released_last
        if kind == "release":
            released_last = target
        yield Command(kind, target, pause)


def driver_plan(rng):
    """Scanner-stops with flags 0 and 1 in turn (the first one's flag from the seed) and, every
    third action, a cancel of a scanner thread; the run adds the one flag-2 scanner-stop late."""
    flags = rng.randrange(2)
    serial = 0
    while True:
        pause = rng.uniform(3, 12)
        fallback = rng.randrange(2)
        index = rng.randrange(5)
        serial += 1
        if serial % 3 == 0:
            yield DriverAction("cancel", index, fallback, pause)
        else:
            yield DriverAction("scanner-stop", flags, fallback, pause)
            flags = 1 - flags


def restart_plan(rng):
    """Faults that end the service's process, round after round (ROUND)."""
    while True:
        variants = KILL_VARIANTS[:]
        rng.shuffle(variants)
        round_ = [("kill", variants[0]), ("stop", "")] + [("kill", v) for v in variants[1:]]
        for kind, variant in round_:
            delay = rng.uniform(0, 1.5)
            refill = rng.random() < 0.7
            pause = rng.uniform(3, 10)
            yield Fault(kind, variant, delay, refill, [], pause)


def burst_plan(rng):
    """Detection bursts towards the overflow and accesses of faulting files, in turn, the first
    burst while the list is still as full as the run began it."""
    serial = 0
    while True:
        targets = [rng.randrange(1000) for _ in range(3)]
        pause = rng.uniform(5, 15)
        yield Fault(BURSTS[serial % 2], "", 0, False, targets, pause)
        serial += 1


def memory_phase(duration):
    """Seconds from the first start cycle's end until restarts may begin: the warm-up and the
    samples of the first serving process."""
    return MEMORY_WARM_UP_S + max(MEMORY_PHASE_S, MEMORY_SHARE * duration)


def restart_slots(duration, slot=RESTART_SLOT_S):
    """Restart faults the plan fits into a run of this length."""
    room = duration - FIRST_START_S - memory_phase(duration) - QUIET_END_S
    return max(0, int(room // slot))


def minimums(duration, restarts=True, slot=RESTART_SLOT_S):
    """What a run of this length must exercise at the least, by name."""
    slots = restart_slots(duration, slot) if restarts else 0
    stops = sum(1 for i in range(slots) if i % ROUND == 1)
    rounds = slots // ROUND
    wanted = {"kills": slots - stops, "service stops": stops}
    for variant in KILL_VARIANTS:
        wanted["kills " + variant] = rounds
    # A kill after a change lands while one is due in the list file.
    wanted["kills after-change that found an unsaved change"] = rounds
    wanted.update({
        "scanner-stops flag 0": 1, "scanner-stops flag 1": 1, "scanner-stops flag 2": 1,
        "engine-fault events": 1, "overflows": 1, "resident size samples after warm-up": 10,
        "detections": 1, "accesses allowed: released for their threat": 1,
        "acknowledged changes audited": 1, "cancels that met a running scan": 1})
    for kind in ACKNOWLEDGED_EVERY_RUN:
        wanted["acknowledged changes " + kind] = 1
    for kind in ACKNOWLEDGED_FROM_TEN_MINUTES if duration >= TEN_MINUTES_S else ():
        wanted["acknowledged changes " + kind] = 1
    return wanted
