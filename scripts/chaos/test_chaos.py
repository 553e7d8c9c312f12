"""The chaos run's own parts that decide a violation: the replayed action sequences and the
minimum a run must reach, the model's kill window and overflow, the windows that explain a
missing answer, reading the list texts and the event log, and the memory slope.
Run: python3 -m unittest (in this folder)."""
import argparse
import io
import itertools
import pathlib
import unittest
import unittest.mock
from collections import Counter, namedtuple

from chaos import (CorpusFile, Run, list_file_entries, list_file_marks, list_file_with, filler_entry,
                   parse_list_reply)
from events import EntryReader, engine_fault_events, entries
from saves import GIVE_UP_S, STALLED_WRITER_S, SaveWatch, parse_list_file
from model import ABSENT, ListModel, OVERFLOW_BOUND, blocked, released
from plan import (KILL_VARIANTS, ROUND, accessor_plan, admin_plan, burst_plan, driver_plan,
                  generator, minimums, restart_plan)

File = namedtuple("File", "kind")
FILES = [File(k) for k in ["infected", "clean", "fault", "grow"] * 5]


def first(plan, n=40):
    return list(itertools.islice(plan, n))


class ReplayTest(unittest.TestCase):
    PLANS = [
        ("accessor", lambda rng: accessor_plan(rng, FILES)),
        ("admin", lambda rng: admin_plan(rng, FILES)),
        ("driver", driver_plan),
        ("restarts", restart_plan),
        ("bursts", burst_plan),
    ]

    def test_a_seed_gives_one_sequence_per_actor(self):
        for actor, plan in self.PLANS:
            with self.subTest(actor):
                self.assertEqual(first(plan(generator(7, actor))), first(plan(generator(7, actor))))
                self.assertNotEqual(first(plan(generator(7, actor))),
                                    first(plan(generator(8, actor))))

    def test_actors_of_one_seed_draw_apart(self):
        self.assertNotEqual(first(accessor_plan(generator(7, "access0"), FILES)),
                            first(accessor_plan(generator(7, "access1"), FILES)))


class PlanTest(unittest.TestCase):
    def test_each_round_kills_at_every_moment_once_and_stops_second(self):
        for seed in range(20):
            plan = first(restart_plan(generator(seed, "restarts")), 3 * ROUND)
            for r in range(3):
                round_ = plan[r * ROUND:(r + 1) * ROUND]
                self.assertEqual(round_[0].kind, "kill")
                self.assertEqual(round_[1].kind, "stop")
                self.assertEqual(sorted(a.variant for a in round_ if a.kind == "kill"),
                                 sorted(KILL_VARIANTS))

    def test_driver_turns_flags_and_bursts_turn_kinds(self):
        stops = [a.target for a in first(driver_plan(generator(3, "driver")))
                 if a.kind == "scanner-stop"]
        self.assertEqual(set(stops[0::2]) | set(stops[1::2]), {0, 1})
        self.assertNotIn(2, stops)
        self.assertTrue(all(a != b for a, b in zip(stops, stops[1:])))
        kinds = [a.kind for a in first(burst_plan(generator(3, "bursts")))]
        self.assertTrue(all(a != b for a, b in zip(kinds, kinds[1:])))

    def test_half_the_blocks_follow_the_last_release(self):
        plan = first(admin_plan(generator(5, "admin"), list(range(300))), 2000)
        released, followed, blocks = None, 0, 0
        for action in plan:
            if action.kind == "block" and released is not None:
                blocks += 1
                followed += action.target == released
            if action.kind == "release":
                released = action.target
        self.assertGreater(followed, blocks * 0.4)
        self.assertLess(followed, blocks * 0.6)

    def test_minimum_grows_with_the_length(self):
        cases = [
            # minutes, kills, stops, kills at each moment
            (3, 1, 0, 0),
            (10, 5, 2, 1),
            (60, 39, 10, 9),
        ]
        for minutes, kills, stops, each in cases:
            with self.subTest(minutes=minutes):
                wanted = minimums(minutes * 60)
                self.assertEqual((wanted["kills"], wanted["service stops"]), (kills, stops))
                for variant in KILL_VARIANTS:
                    self.assertEqual(wanted["kills " + variant], each)
                self.assertEqual(wanted["overflows"], 1)
                self.assertEqual(wanted["scanner-stops flag 2"], 1)
        self.assertEqual(minimums(600, restarts=False)["kills"], 0)
        self.assertEqual(minimums(3600, slot=100)["kills"], 23)


class MinimumCountsEffectsTest(unittest.TestCase):
    """The minimum is reached by what took effect, not by what was attempted."""

    def test_the_minimum_names_effects(self):
        for minutes in (3, 10):
            with self.subTest(minutes=minutes):
                wanted = minimums(minutes * 60)
                for what in ("detections", "accesses allowed: released for their threat",
                             "acknowledged changes audited", "cancels that met a running scan",
                             "acknowledged changes add", "acknowledged changes release",
                             "acknowledged changes remove"):
                    self.assertGreaterEqual(wanted.get(what, 0), 1, what)
        self.assertEqual(minimums(600)["kills after-change that found an unsaved change"], 1)
        self.assertEqual(minimums(600)["acknowledged changes scan-delete"], 1)
        self.assertEqual(minimums(600)["acknowledged changes block"], 1)

    def test_a_scanner_stop_counts_only_when_answered(self):
        cases = [
            # what, its output, counted
            ("answered", "result: 1\n", 1),
            ("no answer, inside a restart", "", 0),
        ]
        for what, out, counted in cases:
            with self.subTest(what):
                run = make_run()
                run.windows.append([0.0, None, "service"])
                run.wine_run = lambda program, args, timeout: (0 if out else 2, out, "", 1.0)
                run.scanner_stop(0)
                self.assertEqual(run.counts["scanner-stops flag 0"], counted)

    def test_the_restart_slot_has_bounds(self):
        import chaos
        with unittest.mock.patch.object(chaos, "Run") as run, \
                unittest.mock.patch("sys.stderr", io.StringIO()):
            run.return_value.run.return_value = 0
            for slot, accepted in (("60", True), ("100", True), ("1000", False), ("5", False)):
                with self.subTest(slot=slot):
                    if accepted:
                        self.assertEqual(chaos.main(["--restart-slot", slot, "--seed", "1"]), 0)
                    else:
                        with self.assertRaises(SystemExit):
                            chaos.main(["--restart-slot", slot, "--seed", "1"])


class CancelTest(unittest.TestCase):
    """A cancel counts towards the minimum only when it cut a running scan of a slow file."""

    def test_a_cancel_meets_a_slow_scan_or_is_only_counted_as_sent(self):
        import threading
        import chaos
        cases = [
            # what, the slow access's answer once a cancel came, met
            ("cut: denied 10 by the scan", answered(10, "scanned"), 1),
            ("the scan had finished: allowed", answered(6, "scanned"), 0),
            ("denied 10 from the cache", answered(10, "cached"), 0),
        ]
        for what, text, met in cases:
            with self.subTest(what):
                run = make_run()
                run.service_up = True
                run.slow_files = [CorpusFile(pathlib.Path("/c/slow-0.bin"), "slow")]
                cancelled = threading.Event()

                def wine_run(program, args, timeout, text=text, cancelled=cancelled):
                    if args[0] == "cancel":
                        run.clock += 0.1
                        cancelled.set()
                        return 0, "value: 1\n", "", run.clock
                    cancelled.wait(5)
                    return (0 if "allowed" in text else 1), text, "", run.clock + 0.1
                run.wine_run = wine_run
                with unittest.mock.patch.object(chaos, "SLOW_LEAD_S", 0):
                    run.cancel_slow_scan(2)
                self.assertEqual(run.counts["cancels that met a running scan"], met)
                self.assertEqual(run.violations["clean-allowed"], 1 if "cached" in text else 0)


def make_run(**overrides):
    args = argparse.Namespace(seed=1, minutes=3, bin=".", work="/nonexistent", no_restarts=False,
                              restart_slot=60)
    vars(args).update(overrides)
    run = Run(args)
    run.log = io.StringIO()
    run.now = lambda: run.clock
    run.clock = 0.0
    return run


class WindowTest(unittest.TestCase):
    """A missing answer is the service's absence only inside a window in which it was down."""

    def test_silence_outside_a_window_fails_and_inside_is_counted(self):
        run = make_run()
        run.clock = 10.0
        run.service_down()
        run.clock = 40.0
        with run.state_lock:
            run.service_window[1] = 40.0
            run.service_window = None
        scanner = run.open_window("scanner")
        run.clock = 50.0
        run.close_window(scanner)
        cases = [
            # start, end, kinds, explained
            (5.0, 9.0, ("service", "scanner"), False),
            (5.0, 9.99, ("service", "scanner"), False),  # no margin
            (5.0, 10.0, ("service", "scanner"), True),
            (20.0, 30.0, ("service",), True),
            (41.0, 42.0, ("service", "scanner"), True),
            (41.0, 42.0, ("service",), False),
            (51.0, 55.0, ("service", "scanner"), False),
        ]
        for start, end, kinds, explained in cases:
            with self.subTest(start=start, end=end, kinds=kinds):
                self.assertEqual(run.explained(start, end, kinds), explained)
        self.assertFalse(run.explained(41.0, 42.0, besides=scanner))

    def test_an_unanswered_access_and_a_driver_timeout(self):
        cases = [
            # clock, error text, result, violations
            (5.0, "fltsim: the simulated driver is not running (no control pipe)", False,
             {"answered": 1}),
            (12.0, "fltsim: the control pipe connection broke", True, {}),
            (12.0, "fltsim: the scan did not finish in time", None, {"no-hang": 1}),
            (12.0, "fltsim: timed out", None, {"no-hang": 1}),
            (5.0, "", False, {"answered": 1}),
        ]
        for clock, err, result, violations in cases:
            with self.subTest(err=err, clock=clock):
                run = make_run()
                run.clock = 10.0
                run.service_down()
                run.clock = clock
                self.assertEqual(run.unanswered("access", clock - 1, 2, err), result)
                self.assertEqual(dict(run.violations), violations)


class UnscannedAnswerTest(unittest.TestCase):
    """A scan that did not complete denies (10): a clean or unlisted infected file denied so is
    forgiven only while something that can stop its scan was under way, with no margin. An
    infected file allowed with 6 is never forgiven outside the stop that keeps scanning ended."""

    def answer(self, run, end, text):
        def wine_run(program, args, timeout):
            run.clock = end
            return (0 if "allowed" in text else 1), text, "", end
        run.wine_run = wine_run

    def test_a_failed_scan_denies_only_inside_a_window(self):
        denied = "access: denied\nverdict: 10\nhow: scanned\n"
        allowed6 = "access: allowed\nverdict: 6\nhow: scanned\n"
        cases = [
            # kind of window, access start, access end, answer, file, violations, counted
            ("scanner", 19.0, 20.5, denied, "clean", {}, "clean"),
            ("engine", 21.5, 22.0, denied, "clean", {}, "clean"),
            ("cancel", 29.0, 31.0, denied, "infected", {}, "infected"),
            ("scanner", 30.1, 31.0, denied, "clean", {"clean-allowed": 1}, None),
            ("scanner", 10.0, 19.9, denied, "infected", {"infected-denied": 1}, None),
            ("scanner", 21.0, 22.0, allowed6, "infected", {"infected-denied": 1}, None),
        ]
        for kind, start, end, text, which, violations, counted in cases:
            with self.subTest(kind=kind, start=start, end=end, which=which, text=text):
                run = make_run()
                run.clock = 20.0
                window = run.open_window(kind)
                run.clock = 30.0
                run.close_window(window)
                run.clock = start
                self.answer(run, end, text)
                f = (CorpusFile(pathlib.Path("/c/infected-1.com"), "infected",
                                threat="Qor.Test.Pattern") if which == "infected" else
                     CorpusFile(pathlib.Path("/c/clean-1.txt"), "clean"))
                run.access("access0", f)
                self.assertEqual(dict(run.violations), violations)
                for name in ("clean", "infected"):
                    self.assertEqual(
                        run.counts["%s accesses denied: no scan could complete" % name],
                        1 if counted == name else 0)


INFECTED = CorpusFile(pathlib.Path("/c/infected-1.com"), "infected", threat="Qor.Test.Pattern")
CLEAN = CorpusFile(pathlib.Path("/c/clean-1.txt"), "clean")


def answered(verdict, how):
    return "verdict: %d\naccess: %s\nhow: %s\n" % (
        verdict, "denied" if verdict in (2, 10) else "allowed", how)


class AllowanceTest(unittest.TestCase):
    """An answer is forgiven only when made by a scan (`how: scanned`, never from the cache) and
    when it overlapped, from its launch to its reply, the stop that explains it: the replies of
    both sides count, not the Wine programs' exits."""

    def program(self, run, replies):
        """Each Wine program in turn: (reply at, exit at, output, called at its exit)."""
        replies = list(replies)

        def wine_run(program, args, timeout):
            reply, exit_at, out, then = replies.pop(0)
            run.clock = exit_at
            if then:
                then()
            return (0 if "allowed" in out or "result" in out else 1), out, "", reply
        run.wine_run = wine_run

    def test_answers_are_forgiven_by_how_and_by_reply_times(self):
        stop = "result: 1\n"
        cases = [
            # what, the stop's flags, (its launch, reply, exit), the access (start, reply, exit),
            # the file, its answer, violations
            ("after flag 2, answered 6 by a scan", 2, (50, 50.2, 50.4), (52, 53, 53.5),
             INFECTED, answered(6, "scanned"), {}),
            ("after flag 2, a file released for another threat answered 6 by a scan", 2,
             (50, 50.2, 50.4), (52, 53, 53.5), INFECTED, answered(6, "scanned"), {}, "Other"),
            ("after flag 2, a blocked file answered 6 by a scan", 2, (50, 50.2, 50.4),
             (52, 53, 53.5), INFECTED, answered(6, "scanned"), {"infected-denied": 1},
             "blocked"),
            ("after flag 2, an infected file answered 6 from the cache", 2, (50, 50.2, 50.4),
             (52, 53, 53.5), INFECTED, answered(6, "cached"), {"infected-denied": 1}),
            ("answered 6 before the flag-2 stop's launch, checked after it", 2, None,
             (40, 41, 52), INFECTED, answered(6, "scanned"), {"infected-denied": 1}),
            ("denied 10 by a scan during a scanner-stop", 0, (20, 21, 30), (20.5, 20.9, 31),
             CLEAN, answered(10, "scanned"), {}),
            ("denied 10 from the cache during a scanner-stop", 0, (20, 21, 30), (20.5, 20.9, 31),
             CLEAN, answered(10, "cached"), {"clean-allowed": 1}),
            ("denied 10 after the scanner-stop's reply, before its program's exit", 0,
             (20, 21, 30), (25, 26, 27), CLEAN, answered(10, "scanned"), {"clean-allowed": 1}),
            ("denied 10 by a reply before the stop's launch, the access's exit after it", 0,
             (20, 21, 30), (18, 19.5, 20.5), INFECTED, answered(10, "scanned"),
             {"infected-denied": 1}),
        ]
        for what, flags, stop_times, access_times, f, text, violations, *listed in cases:
            with self.subTest(what):
                run = make_run()
                run.service_up = True
                if listed == ["blocked"]:
                    run.model.acknowledged(f.win, {blocked(f.threat)}, when=1.0)
                elif listed:
                    run.model.acknowledged(f.win, {released(listed[0])}, when=1.0)
                start, reply, exit_at = access_times
                if stop_times is None:
                    # The flag-2 stop, launched by another actor while the access's program was
                    # ending, before the access was judged.
                    def launch():
                        run.clock = 51.0
                        run.scanner_stop(2)
                        run.clock = exit_at
                    self.program(run, [(reply, exit_at, text, launch),
                                       (51.2, 51.4, stop, None)])
                else:
                    launch, stop_reply, stop_exit = stop_times
                    run.clock = launch
                    self.program(run, [(stop_reply, stop_exit, stop, None)])
                    run.scanner_stop(flags)
                    self.program(run, [(reply, exit_at, text, None)])
                run.clock = start
                run.access("access0", f)
                self.assertEqual(dict(run.violations), violations)


def traced(event_id, *strings):
    """An entry as Wine traces ReportEventW (see LOG below)."""
    lines = ["0040:fixme:advapi:ReportEventW (0xcafe,0x0002,0x0000,0x%08x,(nil),0x%04x,"
             "0x00000000,0x12,(nil)): stub" % (event_id, len(strings))]
    lines += ['0040:trace:eventlog:ReportEventW L"%s"' % x.replace("\\", "\\\\")
              for x in strings]
    return "\n".join(lines) + "\n"


class OverflowArchiveTest(unittest.TestCase):
    """An overflow is kept only by an archive of its own, named by its own event, holding what
    the model was certain went there; one the model was unsure of is settled at the next
    whole-list check and then held to the same."""

    def setUp(self):
        import tempfile
        import chaos
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        self.app = pathlib.Path(self.folder.name)
        self.log = self.app / "services.log"
        self.log.write_text("")
        patch = unittest.mock.patch.object(chaos, "ARCHIVE_WAIT_S", 0)
        patch.start()
        self.addCleanup(patch.stop)

    def run_with(self, archives, events):
        run = make_run()
        run.app = self.app
        run.log_entries = EntryReader(self.log)
        for name, keys in archives:
            (self.app / name).write_text(list_file_with([filler_entry(k) for k in keys]))
        with open(self.log, "a") as log:
            for count, name in events:
                log.write(traced(0x80000120, str(count), "C:\\app\\" + name))
        return run

    def test_each_overflow_has_a_new_archive_and_its_event(self):
        keys = ["Z:\\f%d" % i for i in range(3)]
        cases = [
            # what, archives on disk, overflow events, the overflows checked, violations
            ("its archive and event", [("avdf.qql.1-1", keys)], [(3, "avdf.qql.1-1")], 1, 0),
            ("an old archive holds the same paths, no event", [("avdf.qql.1-1", keys)], [], 1,
             1),
            ("a second overflow whose event names the first one's archive",
             [("avdf.qql.1-1", keys)], [(3, "avdf.qql.1-1"), (3, "avdf.qql.1-1")], 2, 1),
            ("an event naming no file", [], [(3, "avdf.qql.1-1")], 1, 1),
            ("an archive without one of them", [("avdf.qql.1-1", keys[:2])],
             [(2, "avdf.qql.1-1")], 1, 1),
            ("an event whose count is not the archive's", [("avdf.qql.1-1", keys)],
             [(2999, "avdf.qql.1-1")], 1, 1),
        ]
        for what, archives, events, overflows, violations in cases:
            with self.subTest(what):
                for f in self.app.glob("avdf.qql.*"):
                    f.unlink()
                self.log.write_text("")
                run = self.run_with(archives, events)
                for _ in range(overflows):
                    run.on_overflow(keys, 1.0)
                self.assertEqual(run.violations["overflow-archived"], violations)

    def test_an_uncertain_overflow_is_settled_and_checked_at_the_next_whole_list_check(self):
        fillers = ["Z:\\f%d" % i for i in range(OVERFLOW_BOUND - 5)]
        cases = [
            # what, the list at the check, archives, events, overflows counted, violations
            ("it did not happen", {k: blocked("Chaos.Filler") for k in fillers}, [], [], 0, 0),
            ("it happened, archived", {}, [("avdf.qql.1-1", fillers)],
             [(len(fillers), "avdf.qql.1-1")], 1, 0),
            ("it happened, nothing archived", {}, [], [], 1, 1),
        ]
        for what, actual, archives, events, overflows, violations in cases:
            with self.subTest(what):
                for f in self.app.glob("avdf.qql.*"):
                    f.unlink()
                self.log.write_text("")
                run = self.run_with(archives, events)
                run.model.on_overflow = run.on_overflow
                run.by_key = {}
                run.model.load_fillers(fillers)
                for i in range(10):
                    run.model.maybe("Z:\\maybe%d" % i, blocked("T"))
                run.model.grown("Z:\\new", blocked("T"), when=2.0)
                run.compare_list(dict(actual, **{"Z:\\new": blocked("T")}), "a list")
                self.assertEqual(run.model.overflows, overflows)
                self.assertEqual(run.violations["overflow-archived"], violations)
                self.assertEqual(run.violations["list-model"], 0)


class AuditTest(unittest.TestCase):
    """Decision entries are paired with acknowledged changes in time order; only a kill, not a
    stop, excuses a missing one."""

    def test_each_change_has_its_own_entry(self):
        key = "Z:\\c\\a.txt"
        entry = traced(0x40000110, key, "0", "42", "WORKGROUP\\user")
        cases = [
            # what, changes as (launched, acknowledged), entries read at, kills, stops, missing
            ("each its own entry", [(10, 11), (20, 21)], [11.2, 21.2], [], [], 0),
            ("killed before its entry: excused", [(10, 11)], [], [13], [], 0),
            ("stopped before its entry: a stop writes what is queued", [(10, 11)], [], [],
             [13], 1),
            ("a killed change's entry does not stand for a later one never logged",
             [(10, 11), (20, 21)], [11.2], [13], [], 1),
            ("an entry read before the change was launched is not its own", [(10, 11)], [9.5],
             [], [], 1),
        ]
        for what, changes, entries_at, kills, stops, missing in cases:
            with self.subTest(what):
                run = make_run()
                run.log_entries = EntryReader()
                run.log_entries.read = lambda: run.log_entries
                for at in entries_at:
                    for line in entry.splitlines():
                        run.log_entries.feed(line, at)
                run.audits = [("release", key, "0", launched, done) for launched, done in changes]
                for at in kills:
                    run.kill_times = getattr(run, "kill_times", []) + [at]
                for at in stops:
                    run.windows.append([at, at + 30, "service"])
                run.check_audit()
                self.assertEqual(run.violations["audit"], 1 if missing else 0)


class DetectionEntryTest(unittest.TestCase):
    """A detection has its own entry, read after its access's launch, or its process counted it
    as held back or lost; a kill excuses what its logging thread still held."""

    def test_each_detection_has_its_entry_or_a_count(self):
        key = "Z:\\c\\infected-1.com"
        entry = traced(0x80000100, key, "EICAR-Test-File", "2", "unknown")
        held_back = traced(0x80000102, "1")
        cases = [
            # what, entries as (lines, read at), kills, violations
            ("its entry", [(entry, 11.2)], [], 0),
            ("no entry, no count", [], [], 1),
            ("no entry, counted as held back before the stop ended", [(held_back, 31.0)], [], 0),
            ("no entry, killed within the minute after", [], [40.0], 0),
            ("an entry read before the access's launch", [(entry, 9.0)], [], 1),
            ("only an entry of the next process, after a stop", [(entry, 40.0)], [], 1),
        ]
        for what, logged, kills, violations in cases:
            with self.subTest(what):
                run = make_run()
                run.clock = 100.0
                run.log_entries = EntryReader()
                run.log_entries.read = lambda: run.log_entries
                for lines, at in logged:
                    for line in lines.splitlines():
                        run.log_entries.feed(line, at)
                run.detections = [(key, 10.0, 11.0)]
                run.kill_times = kills
                run.stop_times = [] if kills else [30.0]
                run.start_times = [0.0, 35.0]
                run.check_detections()
                self.assertEqual(run.violations["audit"], violations)


class NotListedTest(unittest.TestCase):
    """qorctl answers 6 for a release, block or remove of a path not listed, and sends nothing:
    an answer, which the model must allow."""

    def test_not_listed_is_an_answer_held_to_the_model(self):
        cases = [
            # what, the model's states, violations
            ("unlisted in the model too", None, {}),
            ("listed in the model", blocked("T"), {"list-model": 1}),
        ]
        for kind in ("release", "block", "remove"):
            for what, state, violations in cases:
                with self.subTest(kind=kind, what=what):
                    run = make_run()
                    run.service_up = True
                    run.log_entries = EntryReader()
                    run.log_entries.read = lambda: run.log_entries
                    f = CLEAN
                    if state is not None:
                        run.model.acknowledged(f.win, {state}, when=1.0)
                    run.wine_run = lambda program, args, timeout: (
                        6, "", "qorctl: %s is not listed; nothing changed\n" % f.win, 0.1)
                    run.command(kind, f, "T")
                    self.assertEqual(dict(run.violations), violations)


class BurstTest(unittest.TestCase):
    def test_a_burst_ends_when_the_service_goes_down(self):
        run = make_run()
        run.service_up = True
        run.model.load_fillers(["f%d" % i for i in range(OVERFLOW_BOUND - 10)])
        run.burst_files = [CorpusFile(pathlib.Path("/c/burst-%d.com" % i), "burst",
                                      threat="EICAR-Test-File") for i in range(5)]
        accessed = []

        def access(actor, f):
            accessed.append(f)
            run.service_up = False

        run.access = access
        run.check_whole_list_held = lambda actor, why: None
        run.overflow_burst(None)
        self.assertEqual(len(accessed), 1)


class ModelTest(unittest.TestCase):
    def test_kill_forgives_only_the_last_changes(self):
        model = ListModel()
        model.grown("old", blocked("T"), when=10.0)
        model.grown("new", blocked("T"), when=10.8)
        model.acknowledged("rel", {released("T")}, when=10.9)
        model.killed(since=10.5)
        self.assertEqual(model.values("old"), {blocked("T")})
        self.assertEqual(model.values("new"), {ABSENT, blocked("T")})
        self.assertEqual(model.values("rel"), {ABSENT, released("T")})

    def test_overflow_archives_blocked_and_carries_released(self):
        model = ListModel()
        archived = []
        model.on_overflow = lambda keys, when: archived.extend(keys)
        model.load_fillers(["f%d" % i for i in range(OVERFLOW_BOUND)])
        model.acknowledged("kept", {released("T")}, when=1.0)
        model.grown("f0", blocked("X"), when=2.0)  # listed already: no overflow
        self.assertEqual(archived, [])
        model.grown("last", blocked("T"), when=3.0)
        self.assertEqual(len(archived), OVERFLOW_BOUND)
        self.assertEqual(model.size(), 2)
        self.assertEqual(model.values("kept"), {released("T")})
        self.assertEqual(model.values("f1"), {ABSENT})

    def test_an_overflow_that_only_entries_that_may_be_missing_reach_is_uncertain(self):
        model = ListModel()
        archived = []
        model.on_overflow = lambda keys, when: archived.extend(keys)
        model.load_fillers(["f%d" % i for i in range(OVERFLOW_BOUND - 5)])
        for i in range(10):
            model.maybe("maybe%d" % i, blocked("T"))
        model.acknowledged("kept", {released("T")}, when=1.0)
        model.grown("new", blocked("T"), when=2.0)
        self.assertEqual(archived, [])
        self.assertEqual(model.overflows, 0)
        self.assertEqual(model.values("f1"), {blocked("Chaos.Filler"), ABSENT})
        self.assertEqual(model.values("kept"), {released("T")})
        self.assertEqual(model.values("new"), {blocked("T")})

    def test_overflow_carries_the_administrators_entries_only(self):
        model = ListModel()
        archived = []
        model.on_overflow = lambda keys, when: archived.extend(keys)
        model.load_fillers(["f%d" % i for i in range(OVERFLOW_BOUND - 3)])
        model.grown("added", blocked("A"), when=1.0)
        model.administered("added", "add", True, when=1.0)
        model.acknowledged("maybe", {blocked("M")}, when=1.0)
        model.administered("maybe", "block", False, when=1.0)
        model.grown("gone", blocked("G"), when=1.0)
        model.administered("gone", "add", True, when=1.0)
        model.acknowledged("gone", {ABSENT}, when=2.0)
        model.administered("gone", "remove", True, when=2.0)
        model.grown("gone", blocked("D"), when=3.0)  # detected anew: a detection's entry
        model.grown("unlisted", blocked("U"), when=4.0)  # release of nothing marks nothing
        model.administered("other", "release", True, when=4.0)
        model.grown("last", blocked("T"), when=5.0)
        self.assertEqual(model.values("added"), {blocked("A")})
        self.assertEqual(model.values("maybe"), {ABSENT, blocked("M")})
        self.assertEqual(model.values("gone"), {ABSENT})
        self.assertIn("gone", archived)
        self.assertNotIn("added", archived)
        self.assertNotIn("maybe", archived, "a mark that may be there: either may hold")

    def test_a_block_marks_only_an_entry_it_found_released(self):
        cases = [
            # states before the block, the entry archived by the next overflow
            ({blocked("T")}, True),
            ({released("T")}, False),
            ({blocked("T"), released("T")}, None),  # either may hold
        ]
        for before, archived_for_sure in cases:
            with self.subTest(before=before):
                model = ListModel()
                archived = []
                model.on_overflow = lambda keys, when: archived.extend(keys)
                model.load_fillers(["f%d" % i for i in range(OVERFLOW_BOUND)])
                model.acknowledged("e", {blocked(v[1]) for v in before}, when=1.0)
                model.administered("e", "block", True, when=1.0, before=before)
                model.grown("last", blocked("L"), when=2.0)
                self.assertEqual("e" in archived, archived_for_sure is True)
                expected = {True: {ABSENT}, False: {blocked("T")},
                            None: {ABSENT, blocked("T")}}[archived_for_sure]
                self.assertEqual(model.values("e"), expected)

    def test_differences_hold_threat_names_exactly(self):
        model = ListModel()
        model.acknowledged("a", {blocked("T")}, when=1.0)
        model.acknowledged("b", {released("T")}, when=1.0)
        actual = {"a": blocked("Other"), "b": blocked("T"), "c": released("T")}
        wrong = model.differences(actual, lambda key: True)
        self.assertEqual([w[0] for w in wrong], ["a", "b", "c"])
        self.assertEqual(model.differences(actual, lambda key: key == "d"), [])

    def test_a_release_detected_for_another_threat_is_blocked_with_its_name(self):
        model = ListModel()
        model.acknowledged("a", {released("T")}, when=1.0)
        model.grown("a", blocked("Other"), when=2.0)
        self.assertEqual(model.values("a"), {blocked("Other")})


class TextTest(unittest.TestCase):
    def test_list_reply(self):
        cases = [
            ("%@NULL", {}),
            ("%@C:\\x.exe%@0%@T.A%@C:\\y y.exe%@1%@T.B",
             {"C:\\x.exe": blocked("T.A"), "C:\\y y.exe": released("T.B")}),
        ]
        for text, expected in cases:
            with self.subTest(text):
                self.assertEqual(parse_list_reply(text), expected)
        with self.assertRaises(ValueError):
            parse_list_reply("%@C:\\x.exe%@0")

    def test_list_file_keeps_entries_and_renumbers(self):
        text = list_file_with([filler_entry("Z:\\a"), filler_entry("Z:\\b")])
        self.assertEqual(len(list_file_entries(text)), 2)
        self.assertIn('<BLE id="2" enc="0">', text)
        self.assertEqual(list_file_with([]),
                         '<?xml version="1.0" ?>\r\n<BL id="1" enc="0">NULL</BL>\r\n')

    def test_list_file_rewrite_keeps_the_administrators_marks_after_the_entries(self):
        mark = '<BLA id="7" enc="0">\r\n        <T1 id="1" enc="0">Z:\\a</T1>\r\n    </BLA>'
        text = list_file_with([filler_entry("Z:\\a")], [mark])
        rewritten = list_file_with(list_file_entries(text) + [filler_entry("Z:\\b")],
                                   list_file_marks(text))
        self.assertEqual(len(list_file_marks(rewritten)), 1)
        self.assertIn('<BLA id="3" enc="0">', rewritten)
        self.assertLess(rewritten.index('<BLE id="2"'), rewritten.index("<BLA"))


class SaveWatchTest(unittest.TestCase):
    def released_entry(self, path, threat):
        return filler_entry(path).replace("FALSE", "TRUE").replace("Chaos.Filler", threat)

    def test_list_file_entries_with_their_flags_and_threats_and_no_marks(self):
        mark = '<BLA id="7" enc="0">\r\n        <T1 id="1" enc="0">Z:\\a</T1>\r\n    </BLA>'
        text = list_file_with([filler_entry("Z:\\a"), self.released_entry("Z:\\b", "T.B")],
                              [mark])
        self.assertEqual(parse_list_file(text), {"Z:\\a": blocked("Chaos.Filler"),
                                                 "Z:\\b": released("T.B")})
        self.assertEqual(parse_list_file(list_file_with([])), {})

    def test_a_change_is_due_until_the_file_shows_its_state(self):
        cases = [
            # (what, states before, states after, file's entries, lag seen)
            ("added, then on disk", {ABSENT}, {blocked("T")}, {"k": blocked("T")}, 2.0),
            ("added, the file still without it", {ABSENT}, {blocked("T")}, {}, None),
            ("blocked again, the file with the old threat", {released("U")}, {blocked("T")},
             {"k": released("U")}, None),
            ("removed, then gone from the file", {blocked("T")}, {ABSENT}, {}, 2.0),
            ("outcome unknown: nothing due", {ABSENT}, {ABSENT, blocked("T")},
             {"k": blocked("T")}, None),
            ("maybe no change: nothing due", {ABSENT, blocked("T")}, {blocked("T")},
             {"k": blocked("T")}, None),
        ]
        for what, before, after, entries, lag in cases:
            with self.subTest(what):
                watch = SaveWatch()
                watch.changed("k", before, after, 10.0)
                watch.seen(entries, 12.0)
                self.assertEqual(watch.lags, [] if lag is None else [lag])

    def test_a_newer_change_replaces_the_older_one_still_due(self):
        watch = SaveWatch()
        watch.changed("k", {ABSENT}, {blocked("T")}, 10.0)
        watch.changed("k", {blocked("T")}, {released("T")}, 11.0)
        watch.seen({"k": blocked("T")}, 12.0)
        self.assertEqual(watch.lags, [])
        watch.seen({"k": released("T")}, 13.5)
        self.assertEqual(watch.lags, [2.5])

    def test_a_kill_reports_the_changes_not_on_disk_oldest_first_and_forgets_them(self):
        watch = SaveWatch()
        watch.changed("a", {ABSENT}, {blocked("T")}, 10.0)
        watch.changed("b", {ABSENT}, {blocked("T")}, 8.0)
        watch.changed("c", {ABSENT}, {blocked("T")}, 9.0)
        watch.changed("archived", {ABSENT}, {blocked("T")}, 7.0)
        watch.seen({"c": blocked("T")}, 9.5)
        watch.overflowed(["archived"])
        self.assertEqual(watch.killed(11.0), [("b", 3.0), ("a", 1.0)])
        self.assertEqual(watch.killed(12.0), [])
        self.assertIn(("write-behind: oldest change not on disk at a kill (s)", "3.00"),
                      watch.summary())

    def test_a_kill_may_lose_what_came_after_the_file_it_left_began_to_be_saved(self):
        cases = [
            # (what, looks as (time, version), the service started at, kill, unsaved since)
            ("the file before the last one was written after the look that missed it",
             [(1, "a"), (2, "a"), (3, "b"), (4, "b"), (5, "c")], None, 5.5, 2),
            ("a save between two looks was missed: the bound only comes earlier",
             [(1, "a"), (2, "a"), (3, "c")], None, 3.5, 3.5 - STALLED_WRITER_S),
            ("the first look found the file: nothing known of when it was written",
             [(1, "a"), (2, "b")], None, 3, 3 - STALLED_WRITER_S),
            ("a writer silent for long forgives no more than its bound",
             [(1, "a"), (2, "b"), (3, "c")], None, 100, 100 - STALLED_WRITER_S),
            ("what came before the killed process started is in the file it loaded",
             [(1, "a"), (2, "b"), (3, "c")], 2.5, 10, 2.5),
        ]
        for what, looks, started, kill, since in cases:
            with self.subTest(what):
                watch = SaveWatch()
                if started is not None:
                    watch.started(started)
                written = [watch.look(lambda v=v: v, lambda t=t: t) for t, v in looks]
                self.assertEqual(written, [True] + [a[1] != b[1] for a, b in
                                                    zip(looks, looks[1:])])
                self.assertEqual(watch.unsaved_since(kill), since)

    def test_a_change_never_seen_is_given_up(self):
        watch = SaveWatch()
        watch.changed("k", {ABSENT}, {blocked("T")}, 0.0)
        watch.seen({}, GIVE_UP_S + 1)
        self.assertEqual((watch.given_up, watch.killed(GIVE_UP_S + 2)), (1, []))


class WriteBehindTest(unittest.TestCase):
    """A change acknowledged while the service is up must reach the list file within the bound
    the measured lags set; one late or never seen fails unless a stop or kill came between."""

    def test_a_late_or_lost_change_fails_while_the_service_was_up(self):
        cases = [
            # what, the file's entries as read at, a stop's window, violations
            ("on disk within the bound", [({"k": blocked("T")}, 12.0)], None, 0),
            ("on disk, later than the bound", [({}, 12.0), ({"k": blocked("T")}, 25.0)], None,
             1),
            ("never on disk", [({}, 12.0), ({}, 10 + GIVE_UP_S + 1)], None, 1),
            ("never on disk, a stop and start came between", [({}, 12.0),
                                                               ({}, 10 + GIVE_UP_S + 1)],
             [20.0, 60.0, "service"], 0),
        ]
        for what, reads, stop, violations in cases:
            with self.subTest(what):
                run = make_run()
                if stop:
                    run.windows.append(stop)
                run.saves.changed("k", {ABSENT}, {blocked("T")}, 10.0)
                reads = list(reads)
                waits = iter([False] * len(reads) + [True])
                run.stop_flag = argparse.Namespace(wait=lambda _: next(waits))
                run.log_entries = argparse.Namespace(read=lambda: None)
                versions = iter(range(100))
                run.list_file_version = lambda: next(versions)

                def read_list_file():
                    entries, run.clock = reads.pop(0)
                    return entries
                run.read_list_file = read_list_file
                run.watch_saves()
                self.assertEqual(run.violations["write-behind"], violations)


# As Wine traces ReportEventW: the id and the count of strings, then one line per string.
LOG = r"""0030:fixme:advapi:ReportEventW (0xcafe,0x0004,0x0000,0x40000110,(nil),0x0004,0x00000000,0x12,(nil)): stub
0031:fixme:advapi:ReportEventW (0xcafe,0x0001,0x0000,0xc0000003,(nil),0x0001,0x00000000,0x12,(nil)): stub
0030:trace:eventlog:ReportEventW L"Z:\\c\\a.txt"
0031:err:eventlog:ReportEventW L"Antivirus engine fault 7 in slot 1, engine made anew [0]"
0030:trace:eventlog:ReportEventW L"1"
0030:trace:eventlog:ReportEventW L"42"
0030:trace:eventlog:ReportEventW L"WORKGROUP\\user"
0032:fixme:advapi:ReportEventW (0xcafe,0x0002,0x0000,0x80000105,(nil),0x0001,0x00000000,0x12,(nil)): stub
0032:warn:eventlog:ReportEventW L"4"
0033:fixme:advapi:ReportEventW (0xcafe,0x0004,0x0000,0x40000113,(nil),0x0004,0x00000000,0x12,(nil)): stub
0033:trace:eventlog:ReportEventW L"Z:\\long\\fol"...
0033:trace:eventlog:ReportEventW L"0"
0033:trace:eventlog:ReportEventW L"42"
0033:trace:eventlog:ReportEventW L"WORKGROUP\\user"
"""


class EventLogTest(unittest.TestCase):
    def test_entries_of_interleaved_threads(self):
        found = entries(LOG)
        self.assertEqual([e[0] for e in found], [0xc0000003, 0x40000110, 0x80000105, 0x40000113])
        self.assertEqual(found[1][1], ["Z:\\\\c\\\\a.txt", "1", "42", "WORKGROUP\\\\user"])
        self.assertEqual(engine_fault_events(found), 1)

    def test_decisions_counted_by_path_and_result(self):
        reader = EntryReader()
        for line in LOG.splitlines():
            reader.feed(line)
        self.assertEqual(reader.decision_count("release", "Z:\\c\\a.txt", "1"), 1)
        self.assertEqual(reader.decision_count("release", "Z:\\c\\a.txt", "0"), 0)
        self.assertEqual(reader.decision_count("block", "Z:\\c\\a.txt", "1"), 0)
        # A path Wine cut short matches every path it begins.
        self.assertEqual(reader.decision_count("remove", "Z:\\long\\folder\\x.txt", "0"), 1)
        self.assertEqual(reader.decision_count("remove", "Z:\\short.txt", "0"), 0)


class ReplyTimeTest(unittest.TestCase):
    """A change counts as acknowledged when the program's answer came, not when Wine's program
    exit ended it: a kill's grace runs from the reply."""

    def run_program(self, script, timeout=10):
        import os
        import tempfile
        import time
        with tempfile.TemporaryDirectory() as folder:
            wine = os.path.join(folder, "wine")
            with open(wine, "w") as f:
                f.write("#!/bin/sh\n" + script + "\n")
            os.chmod(wine, 0o755)
            t0 = time.monotonic()
            run = argparse.Namespace(wine=wine, app=folder, env=None, counts=Counter(),
                                     now=lambda: time.monotonic() - t0)
            result = Run.wine_run(run, "qorctl.exe", [], timeout)
            self.started_again = run.counts["Wine programs that did not start, started again"]
            return result, run.now()

    def test_the_reply_is_when_the_first_output_came(self):
        (code, out, _, replied), ended = self.run_program("echo done; sleep 2")
        self.assertEqual((code, out), (0, "done\n"))
        self.assertLess(replied, ended - 1)

    def test_without_output_the_end_is_the_reply(self):
        (code, _, err, replied), ended = self.run_program("echo refused >&2; sleep 0.3; exit 1")
        self.assertEqual((code, err), (1, "refused\n"))
        self.assertGreater(replied, 0.25)
        self.assertLessEqual(replied, ended)

    def test_a_program_that_wine_could_not_start_is_started_again(self):
        fail = ("echo 'err:virtual:virtual_alloc_first_teb wine: failed to map the shared user "
                "data: c0000018' >&2; exit 1")
        cases = [
            # (what, Wine's start fails this many times, then the program's own script, result)
            ("once, then the answer", 1, "echo done", (0, "done\n"), 1),
            ("every time: its error is the result", 5, "echo done", (1, ""), 2),
            ("a silence without Wine's error is not started again", 0, "exit 1", (1, ""), 0),
        ]
        for what, failures, script, result, again in cases:
            with self.subTest(what):
                (code, out, err, _), _ = self.run_program(
                    'n=$(cat "$0.n" 2>/dev/null || echo 0); echo $((n + 1)) > "$0.n"\n'
                    'if [ "$n" -lt %d ]; then %s; fi\n%s' % (failures, fail, script))
                self.assertEqual((code, out), result)
                self.assertEqual(self.started_again, again)

    def test_a_program_past_its_bound_is_ended(self):
        (code, _, err, _), ended = self.run_program("echo done; sleep 30", timeout=0.5)
        self.assertEqual((code, err), (None, "timeout"))
        self.assertLess(ended, 10)


if __name__ == "__main__":
    unittest.main()
