#!/usr/bin/env python3
"""Chaos run: the real service under Wine's service manager, with random faults from several
actors at once, every promise held by a checker as the run goes and at its end.

Each actor draws its actions from its own generator, seeded from the run's seed and the actor's
name, and draws the same numbers for every action whatever happens, so a seed replays the same
sequence of actions (timing aside). Standard library only.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import threading
import time
import traceback
from collections import Counter, deque
from contextlib import contextmanager
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[1]
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(REPO / "scripts" / "memory_slope"))
from plan import (ACCESSORS, ANSWERED_SHARE, FAULT_MARKER, FLAG2_SHARE, SLOW_MARKER,  # noqa: E402
                  MEMORY_WARM_UP_S, QUIET_END_S, RESTART_S, RESTART_SLOT_BOUNDS_S, RESTART_SLOT_S,
                  SAMPLE_S,
                  admin_plan, accessor_plan, burst_plan, driver_plan, generator, memory_phase,
                  minimums, restart_plan)
from model import ABSENT, ListModel, blocked, released  # noqa: E402
from events import (DECISION_IDS, HELD_BACK_COUNTS, EntryReader,  # noqa: E402
                    engine_fault_events, pair_decisions, unlogged_detections)
from memory_slope import Judgement  # noqa: E402
from saves import SaveWatch, parse_list_file  # noqa: E402

SESSION = REPO / "tests/e2e/service/service_session.sh"
OVERFLOW_BOUND = 3000  # the list empties itself when an add finds more entries than this
ZONE = OVERFLOW_BOUND - 12  # from here on, growing operations run alone and are checked at once
START_CYCLE_S = 90  # the service answers the pipe and the driver again within this of a start
# The driver's own callback timeout (120 s, which it answers "the scan did not finish in time")
# and Wine's start of the program: an access that outlives it hangs outside the driver.
ACCESS_BOUND_S = 135
COMMAND_BOUND_S = 150  # a request in the start delay waits for the pipe server (29 s cycles)
STOP_BOUND_S = 90
REPLY_POLL_S = 0.02  # how often a running program's output is looked at for its reply
# An after-change kill waits this long at most for a change not yet saved: the accessors and the
# administrator acknowledge several changes a second while the service serves.
AFTER_CHANGE_WAIT_S = 30
# The service's first entry of a stop, and how long a during-stop kill waits for it (the stop
# request's Wine program starts within it, as the commands do: COMMAND_BOUND_S is for the start
# delay).
STOP_BEGUN_TEXT = "Stopping pipe server"
STOP_BEGUN_WAIT_S = 30
SCANNER_THREADS = 5  # the library's scanner threads 0 to 4, each of which a cancel names
# A slow file's scan waits 4 s in the engine; its access is launched this long before the cancels.
SLOW_LEAD_S = 1.0
SAVE_POLL_S = 0.25  # how often the list file is looked at for the changes due in it
# Windows and accesses are judged with no margin: a window opens before its action is launched
# and closes when its reply came (or the start cycle is done), an access runs from before its
# launch to its reply, so every reading of the clock errs towards an overlap.
# What can leave a scan unfinished, so that the service denies a file (10) that it cannot clear:
# a stop or kill under way, a scanner-stop (its slots are empty until made anew), an engine fault
# (a reload after faults empties every slot for a moment), a cancel (it cuts the scan running).
FAILED_SCAN_KINDS = ("service", "scanner", "engine", "cancel")
AUDIT_WAIT_S = 5  # the logging thread writes a decision's entry within this of the reply
HELD_BACK_WINDOW_S = 60  # detection entries held back are counted when their minute ends
DRIVER_TIMEOUT_TEXTS = ("timed out", "did not finish in time")
# Wine's errors, for the programs the checker runs (Wine 10 reports every WoW64 start as an error
# of its environ channel).
WINE_ERRORS = "err+all,fixme-all,-environ"
# Wine's start of a program can fail before the program runs: the new process cannot map its
# shared user data (an address conflict), says so on Wine's error channel and ends with status 1.
# Seen with Debian 12's Wine 8 about once in 4,000 starts of a program that only prints. Nothing
# of the program ran, so it is started again; any other silence stays a silence.
WINE_START_FAILED = "wine: failed to map the shared user data"
WINE_START_ATTEMPTS = 3
DECISION_KINDS = ("release", "block", "add", "remove", "scan-delete")
NOT_LISTED = 6  # qorctl's exit code: query, release, block, remove of a path not listed
LIST_OVERFLOW = 0x80000120  # the event of an overflow: its count and its archive file
# The writer archives an overflow in its next pass (a pass 250 ms after the last one ends; the
# largest lag of a change, on the emulated machine under the run's load, was 6.15 s).
ARCHIVE_WAIT_S = 20

EICAR = b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
SAMPLES = {
    "EICAR-Test-File": lambda i: EICAR,
    "Qor.Test.Pattern": lambda i: b"head %d QOR-TEST-PATTERN-SIGNATURE tail\n" % i,
    "Qor.Test.Pattern.Second": lambda i: b"%d\nQOR-SECOND-TEST-PATTERN\n" % i,
    "Qor.Test.Hash": lambda i: b"QorScan hash signature sample\n",
}

INVARIANTS = [
    ("infected-denied", "an infected file is denied unless released for its threat"),
    ("clean-allowed", "a clean file that nobody blocked is allowed"),
    ("list-model", "the list the service serves equals the model (after restarts, lists, queries)"),
    ("overflow-archived", "an overflow keeps the overflowed entries in an archive"),
    ("start-cycle", "pipe and driver answer within 90 s of every start"),
    ("no-hang", "every request, access and stop ends within its bound"),
    ("no-crash", "no process end but the run's kills; event log and service manager agree"),
    ("memory", "resident size of a serving process grows no faster than the 32-bit address "
               "space's headroom over 30 days (memory_slope.py); a run too short to tell is "
               "unresolved, never passed"),
    ("answered", "every access and command gets an answer unless the service or scanner is down"),
    ("audit", "every change of the list is in the event log as its own decision, every detection "
     "as its entry or a count held back"),
    ("write-behind", "an acknowledged change is in the list file within 12.5 s while the "
     "service is up"),
    ("plan", "the run exercised the minimum it states for its length"),
    ("actors", "every actor of the checker ran to the end without an error of its own"),
]


def winpath(path):
    return "Z:" + str(path).replace("/", "\\")


class CorpusFile:
    def __init__(self, path, kind, threat=None, keyed=True, clean_content=b""):
        self.path = path
        self.kind = kind  # infected, clean, fault, grow, burst, probe, filler
        self.threat = threat  # the threat its content carries now, None when clean
        self.keyed = keyed  # the path can be a list key (ASCII)
        self.clean_content = clean_content
        self.win = winpath(path)
        self.content = b""

    def write(self, content):
        self.path.parent.mkdir(parents=True, exist_ok=True)
        self.path.write_bytes(content)
        self.content = content


def build_corpus(root):
    files = []

    def add(relative, kind, content, threat=None):
        f = CorpusFile(root / relative, kind, threat, keyed=relative.isascii(),
                       clean_content=content if threat is None else b"")
        f.write(content)
        files.append(f)

    long_dir = "/".join(["a-rather-long-folder-name-%02d" % i for i in range(6)])
    odd_names = ["with blanks %d.txt", long_dir + "/deep %d.bin", "файл-%d.dat", "文件 %d.doc",
                 "ελληνικά_%d.exe"]
    threats = list(SAMPLES)
    for i in range(120):
        threat = threats[i % len(threats)]
        name = odd_names[i % len(odd_names)] if i % 3 == 0 else "infected-%d.com"
        add("infected/" + name % i, "infected", SAMPLES[threat](i), threat)
    for i in range(150):
        name = odd_names[i % len(odd_names)] if i % 4 == 0 else "clean-%d.txt"
        add("clean/" + name % i, "clean", b"an ordinary file %d\n" % i + b"x" * (i * 37 % 900))
    for i in range(15):
        add("fault/fault-%d.bin" % i, "fault", FAULT_MARKER + b" and some more %d\n" % i)
    for i in range(5):
        add("slow/slow-%d.bin" % i, "slow", SLOW_MARKER + b" clean but slow %d\n" % i)
    for i in range(30):
        name = "grow with blanks %d.txt" % i if i % 5 == 0 else "grow-%d.txt" % i
        add("grow/" + name, "grow", b"clean for now %d\n" % i)
    for i in range(80):
        add("burst/burst-%d.com" % i, "burst", EICAR, "EICAR-Test-File")
    probe = CorpusFile(root / "probe.txt", "probe")
    probe.write(b"the start-cycle probe\n")
    return files, probe


def fillers(root, count):
    folder = root / "fill"
    folder.mkdir(parents=True, exist_ok=True)
    paths = []
    for i in range(count):
        p = folder / ("f%05d.txt" % i)
        if not p.exists():
            p.write_bytes(b"filler\n")
        paths.append(winpath(p))
    return paths


class RWLock:
    """Shared for ordinary actions, exclusive for restarts and whole-list checks."""

    def __init__(self):
        self._cond = threading.Condition()
        self._readers = 0
        self._writer = False
        self._waiting_writers = 0

    @contextmanager
    def shared(self):
        with self._cond:
            while self._writer or self._waiting_writers:
                self._cond.wait()
            self._readers += 1
        try:
            yield
        finally:
            with self._cond:
                self._readers -= 1
                self._cond.notify_all()

    @contextmanager
    def exclusive(self):
        with self._cond:
            self._waiting_writers += 1
            while self._writer or self._readers:
                self._cond.wait()
            self._waiting_writers -= 1
            self._writer = True
        try:
            yield
        finally:
            with self._cond:
                self._writer = False
                self._cond.notify_all()


def list_file_entries(text):
    """The entries of a list file as raw element texts, whatever their order."""
    return re.findall(r"<BLE id=\"\d+\" enc=\"0\">.*?</BLE>", text, re.S)


def list_file_marks(text):
    """The marks of a list file (which entries are an administrator's) as raw element texts."""
    return re.findall(r"<BLA id=\"\d+\" enc=\"0\">.*?</BLA>", text, re.S)


def list_file_with(entries, marks=()):
    """A list file of the entries, then the marks, numbered in that order as the service
    writes them."""
    body = []
    for i, raw in enumerate(list(entries) + list(marks), 1):
        body.append(re.sub(r"^<(BL[EA]) id=\"\d+\"", r'<\1 id="%d"' % i, raw))
    if not body:
        return '<?xml version="1.0" ?>\r\n<BL id="1" enc="0">NULL</BL>\r\n'
    return '<?xml version="1.0" ?>\r\n<BL id="1" enc="0">\r\n    ' + "\r\n    ".join(body) + \
        "\r\n</BL>\r\n"


def filler_entry(path):
    return ('<BLE id="0" enc="0">\r\n        <T1 id="1" enc="0">%s</T1>\r\n'
            '        <T2 id="2" enc="0">FALSE</T2>\r\n        <T3 id="3" enc="0">Chaos.Filler</T3>\r\n'
            '        <T4 id="4" enc="0">20260101000000</T4>\r\n    </BLE>' % path)


def parse_list_reply(reply):
    """The command pipe's list text as {path: (released, threat)}."""
    if reply == "%@NULL":
        return {}
    parts = reply.split("%@")[1:]
    if len(parts) % 3:
        raise ValueError("list text of %d fields" % len(parts))
    return {parts[i]: (parts[i + 1] == "1", parts[i + 2]) for i in range(0, len(parts), 3)}


def run_program(argv, cwd, env, timeout, now):
    """One run of a program for Run.wine_run; `now` is the run's clock."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        p = subprocess.Popen(argv, cwd=cwd, env=env, stdout=out, stderr=err)
        deadline = time.monotonic() + timeout
        replied = None
        while p.poll() is None:
            if replied is None and os.fstat(out.fileno()).st_size > 0:
                replied = now()
            if time.monotonic() > deadline:
                p.kill()
                p.wait()
                return None, "", "timeout", now()
            time.sleep(REPLY_POLL_S)
        if replied is None:
            replied = now()
        out.seek(0)
        err.seek(0)
        return (p.returncode, out.read().decode("latin-1").replace("\r", ""),
                err.read().decode("utf-8", "replace").replace("\r", ""), replied)


class Run:
    def __init__(self, args):
        self.args = args
        self.seed = args.seed
        self.known_open = set(filter(None, getattr(args, "known_open", "").split(",")))
        self.duration = args.minutes * 60
        self.bin = Path(args.bin).resolve()
        self.root = Path(args.work).resolve()
        self.work = self.root / "svc"
        self.model = ListModel()
        self.saves = SaveWatch()
        self.world = RWLock()
        self.key_locks = {}
        # Rows the table shows even when nothing of the kind happened.
        self.counts = Counter({k: 0 for k in (
            "kills", "service stops", "starts", "scanner-stops flag 0", "scanner-stops flag 1",
            "scanner-stops flag 2", "cancels", "engine faults", "overflows",
            "accesses passed: no scanner", "accesses answered 6 after flag 2",
            "clean accesses denied: no scan could complete",
            "infected accesses denied: no scan could complete",
            "accesses unanswered: service or scanner down", "commands unanswered: service down",
            "accesses answered, exit status not the answer's",
            "Wine programs that did not start, started again")})
        self.minimums = minimums(self.duration, not args.no_restarts, args.restart_slot)
        self.violations = Counter()
        self.violation_lines = []
        self.recent = deque(maxlen=15)
        self.log_lock = threading.Lock()
        self.stop_flag = threading.Event()
        self.t0 = time.monotonic()
        # What the service is doing, for the answers that are the library's policy.
        self.state_lock = threading.Lock()
        self.service_up = False  # started and not being stopped or killed
        # [start, end, kind]: "scanner" a scanner-stop, or the flag-2 one until the service
        # stops; "service" a stop or kill until the next start cycle is done
        self.windows = []
        self.service_window = None
        self.flag2_window = None
        # The first serving process is sampled without restarts until then (seconds).
        self.restarts_from = None
        self.memory_pid = None
        self.memory_from = None
        self.flag2_started = None
        self.memory_judgement = None
        self.flag2 = False  # engines released until the service stops
        self.starts = 0
        self.clean_stops = 0
        self.killed_pids = set()
        self.memory = []  # (seconds, pid, kB, serving)
        self.refills = 0
        self.pid = None
        # Acknowledged changes: (kind, key, result, launched at, acknowledged at), each of which
        # must have its own decision entry by the end.
        self.audits = []
        self.kill_times = []
        self.latencies = []  # of answered accesses that overlapped no window
        self.detections = []  # (key, access launched at, answered at)
        self.start_times = []  # when each start began
        self.stop_times = []  # when each stop began (kills are in kill_times)
        # Overflow events and archives already matched to an overflow of the model.
        self.claimed_overflow_events = 0
        self.claimed_archives = set()

    # ---- output -------------------------------------------------------------------------
    def now(self):
        return time.monotonic() - self.t0

    def note(self, actor, text):
        line = "%7.1fs %-9s %s" % (self.now(), actor, text)
        with self.log_lock:
            self.recent.append(line)
            self.log.write(line + "\n")
            self.log.flush()

    def violate(self, invariant, text):
        with self.log_lock:
            self.violations[invariant] += 1
            lines = ["VIOLATION [%s] at %.1f s (%s UTC), seed %d: %s" % (
                invariant, self.now(), time.strftime("%H:%M:%S", time.gmtime()), self.seed, text)]
            if self.violations[invariant] <= 3:
                lines += ["  last actions:"] + ["    " + r for r in self.recent]
            lines += [
                "  run it again: scripts/chaos.sh --minutes %g --seed %d" % (self.args.minutes,
                                                                            self.seed)]
            self.violation_lines.append("\n".join(lines))
            print("\n".join(lines), flush=True)
            self.log.write("\n".join(lines) + "\n")

    # ---- Wine and the session -----------------------------------------------------------
    def bash(self, script, timeout=None):
        """A command with the session's helpers. Its output goes through files: the prefix's
        server, which a command may start, keeps every pipe it inherits open."""
        prologue = 'bin=%s; work=%s; source %s; ' % (q(self.bin), q(self.work), q(SESSION))
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            try:
                r = subprocess.run(["bash", "-c", prologue + script], stdout=out, stderr=err,
                                   env=self.base_env, timeout=timeout)
                code = r.returncode
            except subprocess.TimeoutExpired:
                code = None
            out.seek(0)
            err.seek(0)
            return subprocess.CompletedProcess(
                script, code, out.read().decode("utf-8", "replace"),
                err.read().decode("utf-8", "replace"))

    def setup_session(self):
        self.base_env = dict(os.environ, QORSCAN_SIM_FAULT_MARKER=FAULT_MARKER.decode(),
                             QORSCAN_SIM_SLOW_MARKER=SLOW_MARKER.decode())
        r = self.bash("session_create >&2 && printf '%s\\n%s\\n%s\\n' \"$wine\" \"$app\" "
                      "\"$services_log\" && env -0")
        if r.returncode:
            raise SystemExit("chaos: the session could not be made: " + r.stderr)
        wine, app, services_log, env = r.stdout.split("\n", 3)
        self.wine, self.app, self.services_log = wine, Path(app), Path(services_log)
        self.env = dict(kv.split("=", 1) for kv in env.split("\0") if "=" in kv)
        self.log_entries = EntryReader(self.services_log, self.now)
        # Wine's service manager gives a service the system's environment from the registry, as
        # it read it when it started: without the value, and a new session that reads it, the
        # faulting files never fault the engine in the service (nor slow files slow it).
        environment = q(r"HKLM\System\CurrentControlSet\Control\Session Manager\Environment")
        r = self.bash("w reg add %s /v QORSCAN_SIM_FAULT_MARKER /d %s /f && "
                      "w reg add %s /v QORSCAN_SIM_SLOW_MARKER /d %s /f" % (
                          environment, q(FAULT_MARKER.decode()), environment,
                          q(SLOW_MARKER.decode())))
        if r.returncode or not self.end_prefix() or not self.begin_prefix():
            raise SystemExit("chaos: the fault marker could not be set: " + r.stderr)

    def end_prefix(self):
        """After a kill: no Wine restarts a killed service (Wine 8's manager even keeps it
        running), so the prefix's server ends, and a new session starts afterwards (end_prefix,
        begin_prefix)."""
        return self.bash("wineserver -k 2>/dev/null; wineserver -w", timeout=120).returncode == 0

    def begin_prefix(self):
        """A new session of the prefix, its event log appended to the same file. Its service
        manager starts the service at once (automatic start)."""
        r = self.bash('wineserver -p; WINEDEBUG=$eventlog_debug "$wine" cmd /c exit >/dev/null '
                      '2>>"$services_log"', timeout=120)
        return r.returncode == 0

    def wine_run(self, program, args, timeout):
        """(exit status or None after the timeout, output, errors, when the first output came:
        the programs write their answer out as soon as it arrives, so that is when the reply
        came; the end when nothing was written). Output goes through files (see bash). With
        Wine's own errors on the standard error, so a process that Wine ends before or around
        the program's work says why; one that Wine could not start is started again."""
        env = dict(self.env or os.environ, WINEDEBUG=WINE_ERRORS)
        for attempt in range(1, WINE_START_ATTEMPTS + 1):
            result = run_program([self.wine, "./" + program] + args, self.app, env, timeout,
                                 self.now)
            code, out, err, _ = result
            if code != 1 or out or WINE_START_FAILED not in err or attempt == WINE_START_ATTEMPTS:
                return result
            self.counts["Wine programs that did not start, started again"] += 1

    def fltsim(self, args):
        """(exit status, output, errors, when the reply came)."""
        return self.wine_run("fltsim.exe", args, ACCESS_BOUND_S)

    def qorctl(self, args):
        return self.wine_run("qorctl.exe", args, COMMAND_BOUND_S)[:3]

    def services_text(self):
        return self.services_log.read_bytes().decode("utf-8", "replace")

    def events(self):
        text = self.services_text()
        return re.findall(r':eventlog:ReportEventW L"(.*) \[-?\d*\]"\r?$', text, re.M)

    def service_pid(self):
        """The service's process in this run's prefix (other runs may share the machine)."""
        prefix = str(self.work / "prefix").encode()
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                words = [w for w in open("/proc/%s/cmdline" % entry, "rb").read().split(b"\0")
                         if w]
                # The service runs without a word; "ResidentScanSvc.exe start" is a client.
                if len(words) != 1 or not words[0].endswith(b"ResidentScanSvc.exe"):
                    continue
                environ = open("/proc/%s/environ" % entry, "rb").read().split(b"\0")
            except OSError:
                continue
            if b"WINEPREFIX=" + prefix in environ:
                return int(entry)
        return None

    def rss_kb(self, pid):
        try:
            for line in open("/proc/%d/status" % pid):
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        except OSError:
            return None
        return None

    # ---- the state of the service ---------------------------------------------------------
    def open_window(self, kind):
        with self.state_lock:
            window = [self.now(), None, kind]
            self.windows.append(window)
            return window

    def close_window(self, window, at=None):
        """Ends the window at `at` (its action's reply), else now."""
        with self.state_lock:
            window[1] = self.now() if at is None else at

    def service_down(self):
        with self.state_lock:
            self.service_up = False
            if self.flag2_window is not None:
                self.flag2_window[1] = self.now()
                self.flag2_window = None
            if self.service_window is None:
                self.service_window = [self.now(), None, "service"]
                self.windows.append(self.service_window)

    def explained(self, start, end, kinds=("service", "scanner", "flag2"), besides=None,
                  margin=0.0):
        """Whether [start, end] overlapped a window of these kinds (other than besides) in which
        the service, or its scanner, was down: an access passed without a scanner, or left
        without an answer, is then the library's policy or the service's absence."""
        with self.state_lock:
            return any(w is not besides and w[2] in kinds and
                       w[0] <= end + margin and (w[1] is None or w[1] >= start - margin)
                       for w in self.windows)

    def unanswered(self, what, start, code, err, kinds=("service", "scanner", "flag2"),
                   besides=None):
        """An action without an answer: a violation unless the service or scanner was down."""
        if any(text in err for text in DRIVER_TIMEOUT_TEXTS):
            self.violate("no-hang", "%s: the driver's callback timed out (%s)" % (
                what, err.strip()))
            return
        if self.explained(start, self.now(), kinds, besides):
            return True
        self.violate("answered", "%s got no answer while the service was up (exit %s after "
                     "%.2f s: %s)" % (what, code, self.now() - start,
                                      err.strip() or "nothing on the standard error"))
        return False

    def key_lock(self, key):
        with self.state_lock:
            return self.key_locks.setdefault(key, threading.Lock())

    # ---- the start cycle and the whole-list check ----------------------------------------
    def write_fillers(self, want):
        """Tops the list file up with entries of existing files while the service is down, so
        that a burst of a few detections reaches the overflow."""
        path = self.app / "avdf.qql"
        text = path.read_bytes().decode("latin-1") if path.exists() else ""
        entries = list_file_entries(text)
        present = set(re.findall(r"<T1 id=\"1\" enc=\"0\">(.*?)</T1>", text))
        added = []
        for p in self.fill_paths:
            if len(entries) >= want:
                break
            if p not in present:
                entries.append(filler_entry(p))
                added.append(p)
        # The administrator's marks stay: an overflow carries those entries.
        path.write_bytes(list_file_with(entries, list_file_marks(text)).encode("latin-1"))
        self.refills += 1
        (self.root / ("refill-%d.qql" % self.refills)).write_bytes(path.read_bytes())
        self.note("faults", "list file topped up: %d entries, %d fillers added" % (
            len(entries), len(added)))
        self.model.load_fillers(added)
        self.counts["filler entries written"] += len(added)

    def start_service(self, actor):
        started = self.now()
        self.start_times.append(started)
        self.service_down()
        self.saves.started(started)
        r = self.bash("svc start", timeout=120)
        self.note(actor, "service start (exit %s)" % r.returncode)
        with self.state_lock:
            self.flag2 = False
        deadline = started + START_CYCLE_S
        pipe_ok = driver_ok = False
        while self.now() < deadline and not (pipe_ok and driver_ok):
            if not pipe_ok:
                code, _, _ = self.qorctl(["--raw", "%@4"])
                pipe_ok = code == 0
            if pipe_ok and not driver_ok:
                code, out, _, _ = self.fltsim(["access", self.probe.win])
                driver_ok = code == 0 and ("how: scanned" in out or "how: cached" in out)
            if not (pipe_ok and driver_ok):
                time.sleep(1)
        if not (pipe_ok and driver_ok):
            self.violate("start-cycle", "%s did not answer within %d s of the start" % (
                "the driver" if pipe_ok else "the command pipe", START_CYCLE_S))
        self.starts += 1
        self.pid = self.service_pid()
        with self.state_lock:
            self.service_up = True
            self.service_window[1] = self.now()
            self.service_window = None
            if self.restarts_from is None:
                # The first serving process is the one whose memory is sampled.
                self.memory_pid = self.pid
                self.memory_from = self.now() + MEMORY_WARM_UP_S
                self.restarts_from = self.now() + memory_phase(self.duration)
        self.counts["starts"] += 1
        self.note(actor, "start cycle done in %.1f s, pid %s" % (self.now() - started, self.pid))
        self.check_whole_list(actor, "after a start")

    def check_whole_list(self, actor, when):
        with self.world.exclusive():
            return self.check_whole_list_held(actor, when)

    def check_whole_list_held(self, actor, when):
        """As check_whole_list, for a caller that holds the world exclusively."""
        start = self.now()
        code, out, err = self.qorctl(["--raw", "%@4"])
        if code is None:
            self.violate("no-hang", "list did not end within %d s" % COMMAND_BOUND_S)
            return None
        if code != 0:
            self.note(actor, "list %s failed (exit %s %s)" % (when, code, err.strip()))
            if self.unanswered("list %s" % when, start, code, err, ("service",)):
                self.counts["commands unanswered: service down"] += 1
            return None
        try:
            actual = parse_list_reply(out.rstrip("\n"))
        except ValueError as e:
            self.violate("list-model", "unreadable list text: %s" % e)
            return None
        self.compare_list(actual, when)
        return actual

    def compare_list(self, actual, when):
        actual = {k: v for k, v in actual.items() if k.isascii()}
        wrong = self.model.differences(actual, self.existing)
        if wrong:
            self.violate("list-model", "%s: %d entries differ from the model, e.g. %s" % (
                when, len(wrong), "; ".join("%s is %s, the model allows %s" % (
                    key, describe(got), " or ".join(sorted(map(describe, allowed))))
                    for key, got, allowed in wrong[:3])))
        self.counts["whole-list checks"] += 1
        settled = self.model.settle_overflow(actual, self.existing)
        self.model.resync(actual, self.existing)
        if settled is not None:
            at, archived = settled
            self.counts["overflows uncertain until a whole-list check"] += 1
            self.note("model", "%s: the overflow that may have come at %.1f s came, %d blocked "
                      "entries archived" % (when, at, len(archived)))
            self.saves.overflowed(archived)
            self.check_archived(archived, "an overflow settled %s" % when)

    def existing(self, key):
        f = self.by_key.get(key)
        return f.path.exists() if f else True

    # ---- actors ---------------------------------------------------------------------------
    def accessor(self, index):
        name = "access%d" % index
        for action in accessor_plan(generator(self.seed, name), self.files):
            if self.stop_flag.is_set():
                return
            f = self.files[action.target]
            growing = f.threat is not None and f.keyed and self.model.may_grow(f.win)
            near = growing and self.model.size() >= ZONE
            with (self.world.exclusive() if near else self.world.shared()):
                with self.key_lock(f.win):
                    self.access(name, f)
                if near:
                    self.check_whole_list_held(name, "an access near the overflow")
            time.sleep(action.pause)

    def access(self, actor, f, with_output=False):
        """An access of f, judged; gives when its reply came (and its output)."""
        before = self.model.values(f.win) if f.keyed else {ABSENT}
        start = self.now()
        code, out, err, replied = self.fltsim(["access", f.win])
        self.judge_access(actor, f, before, start, code, out, err, replied)
        return (replied, out) if with_output else replied

    def judge_access(self, actor, f, before, start, code, out, err, replied):
        fields = dict(line.split(": ", 1) for line in out.splitlines() if ": " in line)
        how = fields.get("how", "")
        number = re.match(r"\d+", fields.get("verdict", ""))
        verdict = int(number.group()) if number else 0
        self.note(actor, "access %s %s -> %s %s" % (f.kind, f.win[-40:], code, how or err.strip()))
        if code is None:
            self.violate("no-hang", "access of %s did not end within %d s" % (f.win, ACCESS_BOUND_S))
            return
        if fields.get("access") not in ("allowed", "denied") or not number or not how:
            # No answer: the driver's error (2, with its message), or the program's exit.
            if self.unanswered("access of %s" % f.win, start, code, err):
                self.counts["accesses unanswered: service or scanner down"] += 1
            if f.threat and f.keyed:
                self.model.maybe(f.win, blocked(f.threat))
                self.saves.uncertain(f.win)
            return
        allowed = fields["access"] == "allowed"
        if not self.explained(start, replied, kinds=FAILED_SCAN_KINDS + ("flag2",)):
            self.latencies.append(replied - start)
        if code != (0 if allowed else 1):
            # fltsim writes its answer out before it returns: the answer is the driver's, and
            # a status that differs comes from the exit of the Wine program after it.
            self.counts["accesses answered, exit status not the answer's"] += 1
            self.note(actor, "exit status %s after the answer %s" % (code, fields["access"]))
        if how == "no-scanner":
            self.counts["accesses passed: no scanner"] += 1
            if not self.explained(start, replied):
                self.violate("infected-denied" if f.threat else "clean-allowed",
                             "%s passed with no scanner outside any restart" % f.win)
            return
        if how in ("trusted", "too-large"):
            self.violate("infected-denied", "%s answered %s" % (f.win, how))
            return
        self.counts["accesses %s" % ("allowed" if allowed else "denied")] += 1
        self.counts["accesses %s" % how] += 1
        self.counts["accesses verdict %d" % verdict] += 1
        if not allowed and verdict not in (2, 10):
            self.violate("infected-denied", "%s denied with verdict %d" % (f.win, verdict))
        if not allowed and f.threat and not f.keyed and verdict != 10:
            # A name outside the code page can have no list entry.
            self.violate("infected-denied", "%s, named outside the code page, denied with "
                         "verdict %d, not 10" % (f.win, verdict))
        if f.kind == "fault":
            if how == "scanned":
                self.counts["engine faults"] += 1
            if allowed and not any(v == ABSENT or v[0] for v in before):
                self.violate("list-model", "blocked faulting file %s allowed" % f.win)
            return
        # Only a scan made now can have failed: a failed scan's answer is never remembered.
        failed_scan = not allowed and verdict == 10 and how == "scanned" and self.explained(
            start, replied, kinds=FAILED_SCAN_KINDS)
        if f.threat is None:
            if allowed and not any(v == ABSENT or v[0] for v in before):
                self.violate("list-model", "blocked clean file %s allowed" % f.win)
            if failed_scan:
                self.counts["clean accesses denied: no scan could complete"] += 1
            elif not allowed and not any(v != ABSENT and not v[0] for v in before):
                self.violate("clean-allowed", "clean file %s denied (%s, verdict %d)" % (
                    f.win, how, verdict))
            return
        release_for_threat = any(v != ABSENT and v[0] and v[1] == f.threat for v in before)
        if allowed and not release_for_threat:
            # Told that scanning has ended for good, the service answers 6 what is not blocked,
            # from the flag-2 stop's launch until the service stops, and never remembers it; any
            # other scan that did not complete denies.
            # A released entry is not blocked: with no scan it is answered 6 as an unlisted file.
            not_blocked = any(v == ABSENT or v[0] for v in before)
            if verdict == 6 and how == "scanned" and not_blocked and self.explained(
                    start, replied, kinds=("flag2",)):
                self.counts["accesses answered 6 after flag 2"] += 1
            else:
                self.violate("infected-denied", "infected %s (%s) allowed: verdict %d %s, list %s"
                             % (f.win, f.threat, verdict, how,
                                " or ".join(sorted(map(describe, before)))))
        if allowed and release_for_threat:
            self.counts["accesses allowed: released for their threat"] += 1
        if not allowed and release_for_threat and len(before) == 1:
            self.violate("infected-denied", "%s released for %s and denied (%s)" % (
                f.win, f.threat, how))
        if not allowed and f.keyed and verdict == 10:
            # Denied without an entry: its scan did not complete, which only a window explains.
            if failed_scan:
                self.counts["infected accesses denied: no scan could complete"] += 1
            else:
                self.violate("infected-denied", "%s denied with verdict 10 outside any window "
                             "that could stop its scan" % f.win)
            return
        if not allowed and f.keyed and how == "scanned":
            # A file released for another threat is blocked again with this one's name.
            # Acknowledged when the reply came (the detection is in the list before it).
            self.model.grown(f.win, blocked(f.threat), replied)
            self.saves.changed(f.win, before, self.model.values(f.win), replied)
            if all(v == ABSENT or (v[0] and v[1] != f.threat) for v in before):
                # Surely a new entry (or one released for another threat blocked again): the
                # service logs it as a detection.
                self.counts["detections"] += 1
                self.detections.append((f.win, start, replied))

    def admin(self):
        serial = 0
        for action in admin_plan(generator(self.seed, "admin"), self.keyed_files):
            if self.stop_flag.is_set():
                return
            serial += 1
            f = self.keyed_files[action.target]
            if action.kind == "infect":
                f = self.grow_files[action.target % len(self.grow_files)]
            if action.kind == "list":
                self.counts["commands list"] += 1
                self.check_whole_list("admin", "a list")
            elif action.kind == "infect":
                with self.key_lock(f.win):
                    if f.threat is None:
                        f.write(b"grown later %d: QOR-SECOND-TEST-PATTERN\n" % serial)
                        f.threat = "Qor.Test.Pattern.Second"
                        self.counts["files grown infected"] += 1
                        self.note("admin", "grew %s infected" % f.win)
            else:
                growing = action.kind == "add" and self.model.may_grow(f.win)
                near = growing and self.model.size() >= ZONE
                with (self.world.exclusive() if near else self.world.shared()):
                    with self.key_lock(f.win):
                        self.command(action.kind, f, "Chaos.Admin.%d" % serial)
                    if near:
                        self.check_whole_list_held("admin", "an add near the overflow")
            time.sleep(action.pause)

    def command(self, kind, f, threat):
        key = f.win
        before = self.model.values(key)
        refused_entries = self.decisions(kind, key, "1") if kind in DECISION_KINDS else 0
        args = [kind, key] + ([threat] if kind == "add" else [])
        start = self.now()
        code, out, err, replied = self.wine_run("qorctl.exe", args, COMMAND_BOUND_S)
        self.counts["commands %s" % kind] += 1
        self.note("admin", "%s %s -> %s %s" % (kind, key[-40:], code, (out or err).strip()[:60]))
        if code is None:
            self.violate("no-hang", "qorctl %s did not end within %d s" % (kind, COMMAND_BOUND_S))
            return
        after = {"add": lambda v: blocked(threat) if v == ABSENT else v,
                 "release": lambda v: released(v[1]) if v != ABSENT and not v[0] else v,
                 "block": lambda v: blocked(v[1]) if v != ABSENT and v[0] else v,
                 "remove": lambda v: ABSENT,
                 "scan-delete": lambda v: ABSENT,
                 "query": lambda v: v}[kind]
        # Whatever the state among those the model allows, the command changes it (its entry
        # is due), or it may change it (a refusal after the change shows in an entry).
        changed = all(after(v) != v for v in before)
        may_change = any(after(v) != v for v in before)
        if kind == "query":
            if code == 0 and not any(v != ABSENT and v[1] == out.strip() for v in before):
                self.violate("list-model", "query %s gave %s, the model has %s" % (
                    key, out.strip(), " or ".join(map(describe, before))))
            # qorctl's 6: not listed (1 is a refusal).
            if code == NOT_LISTED and ABSENT not in before:
                self.violate("list-model", "query %s found nothing, the model has %s" % (
                    key, " or ".join(map(describe, before))))
            if code not in (0, NOT_LISTED) and self.unanswered("query %s" % key, start, code, err,
                                                       ("service",)):
                self.counts["commands unanswered: service down"] += 1
            return
        if code == 0:
            if kind == "scan-delete":
                if f.path.exists():
                    self.violate("list-model", "scan-delete of %s acknowledged, file still there"
                                 % key)
                self.recreate(f)
            # Acknowledged when the reply came: a kill may lose it only if that came after the
            # save the kill left had begun.
            if kind == "add":
                self.model.grown(key, blocked(threat), replied)
            else:
                self.model.acknowledged(key, {after(v) for v in before}, replied)
            self.saves.changed(key, before, self.model.values(key), replied)
            self.model.administered(key, kind, True, replied, before)
            if changed or kind == "scan-delete":
                self.counts["acknowledged changes %s" % kind] += 1
            if changed or kind == "scan-delete":
                self.audits.append((kind, key, "0", start, replied))
        elif code == NOT_LISTED and kind in ("release", "block", "remove"):
            # qorctl looked the path up first and sent nothing: the list had no entry for it.
            self.counts["commands answered: not listed"] += 1
            if ABSENT not in before:
                self.violate("list-model", "%s %s: not listed, the model has %s" % (
                    kind, key, " or ".join(map(describe, before))))
        elif code == 1:
            self.counts["commands refused"] += 1
            if kind == "scan-delete" and not f.path.exists():
                self.violate("list-model", "scan-delete of %s refused, the file deleted" % key)
                self.recreate(f)
            # A refusal may come after the list changed (the driver could not forget its cached
            # verdict): the change is then in the event log as a decision with result 1.
            if may_change:
                self.settle_refused(kind, key, threat, before, {after(v) for v in before},
                                    refused_entries, start)
        else:
            if self.unanswered("qorctl %s %s" % (kind, key), start, code, err, ("service",)):
                self.counts["commands unanswered: service down"] += 1
            if kind == "scan-delete" and not f.path.exists():
                self.recreate(f)
            self.model.maybe_set(key, {after(v) for v in before})
            self.saves.uncertain(key)
            self.model.administered(key, kind, False, self.now(), before)

    def decisions(self, kind, key, result):
        return self.log_entries.read().decision_count(kind, key, result)

    def settle_refused(self, kind, key, threat, before, states, audited, start):
        """Waits for the decision entry of a refused change: with one the change stands, without
        one the list must not have changed (the next whole-list check holds it to that)."""
        deadline = time.monotonic() + AUDIT_WAIT_S
        while time.monotonic() < deadline:
            if self.decisions(kind, key, "1") > audited:
                self.counts["commands refused that changed the list (audited)"] += 1
                if kind == "add":
                    self.model.grown(key, blocked(threat), self.now())
                else:
                    self.model.acknowledged(key, states, self.now())
                self.model.administered(key, kind, True, self.now(), before)
                return
            time.sleep(0.2)
        if self.explained(start, self.now(), ("service",)):
            # Killed or stopped before its entry was written: either may hold.
            self.model.maybe_set(key, states)
            self.saves.uncertain(key)
            self.model.administered(key, kind, False, self.now(), before)

    def recreate(self, f):
        if f.kind == "grow":
            f.threat = None
            f.write(f.clean_content)
        else:
            f.write(f.content)

    def driver(self):
        flag2_at = self.duration * FLAG2_SHARE
        for action in driver_plan(generator(self.seed, "driver")):
            if self.stop_flag.wait(action.pause):
                return
            with self.state_lock:
                up, flag2 = self.service_up, self.flag2
            if not up or flag2:
                continue
            with self.world.shared():
                if self.now() >= flag2_at and not self.counts["scanner-stops flag 2"]:
                    self.scanner_stop(2)
                elif action.kind == "cancel":
                    self.cancel_slow_scan(action.target)
                else:
                    self.scanner_stop(action.target)

    def cancel_slow_scan(self, first):
        """An access of a slow file, and cancels of the scanner threads from `first` on while it
        runs: one of them meets its scan (which thread takes a scan is the library's choice)."""
        f = self.slow_files[first % len(self.slow_files)]
        answer = {}

        def slow_access():
            with self.key_lock(f.win):
                answer["replied"], answer["out"] = self.access("driver", f, with_output=True)
        access = threading.Thread(target=self.guarded, args=("driver: slow access", slow_access))
        access.start()
        # The access's Wine start and hand-off, well inside the engine's 4 s wait.
        time.sleep(SLOW_LEAD_S)
        window = self.open_window("cancel")
        replied = None
        try:
            for i in range(SCANNER_THREADS):
                if not access.is_alive():
                    break
                index = (first + i) % SCANNER_THREADS
                code, out, err, replied = self.fltsim(["cancel", str(index)])
                self.counts["cancels"] += 1
                self.note("driver", "cancel %d -> %s" % (index, code))
        finally:
            self.close_window(window, replied)
        access.join()
        fields = dict(line.split(": ", 1) for line in answer.get("out", "").splitlines()
                      if ": " in line)
        if fields.get("how") == "scanned" and fields.get("verdict", "").startswith("10") and \
                self.explained(window[0], answer["replied"], ("cancel",)) and \
                not self.explained(window[0], answer["replied"], ("service", "scanner", "engine")):
            self.counts["cancels that met a running scan"] += 1

    def scanner_stop(self, flags):
        window = self.open_window("scanner")
        if flags == 2:
            with self.state_lock:
                self.flag2 = True
                self.flag2_started = window[0]
                # The engines stay released until the service stops.
                self.flag2_window = [window[0], None, "flag2"]
                self.windows.append(self.flag2_window)
        start = self.now()
        replied = None
        try:
            code, out, err, replied = self.fltsim(["scanner-stop", str(flags)])
        finally:
            self.close_window(window, replied)
        self.note("driver", "scanner-stop %d (from %.1f s) -> %s %s" % (
            flags, start, code, err.strip()))
        if code is None:
            self.violate("no-hang", "scanner-stop did not end within %d s" % ACCESS_BOUND_S)
        elif "result: " not in out:
            self.counts["scanner-stops unanswered"] += 1
            # Its own window does not explain it; a restart or another stop does.
            self.unanswered("scanner-stop %d" % flags, start, code, err, besides=window)
        else:
            # The minimum counts a stop the service answered, not one launched.
            self.counts["scanner-stops flag %d" % flags] += 1

    def restarts(self):
        """Kills and stops, none before the first process's memory phase has ended, each only
        when its restart fits before the run's quiet end."""
        for action in restart_plan(generator(self.seed, "restarts")):
            while not self.stop_flag.is_set() and (
                    self.restarts_from is None or self.now() < self.restarts_from):
                self.stop_flag.wait(1)
            if self.stop_flag.is_set() or self.args.no_restarts:
                return
            if self.now() + RESTART_S > self.duration - QUIET_END_S:
                return
            {"kill": self.kill, "stop": self.stop_start}[action.kind](action)
            if self.stop_flag.wait(action.pause):
                return

    def bursts(self):
        """Accesses of the faulting files and detection bursts, until the quiet end."""
        for action in burst_plan(generator(self.seed, "bursts")):
            if self.stop_flag.wait(action.pause):
                return
            if self.now() > self.duration - QUIET_END_S:
                return
            {"engine-faults": self.engine_faults, "overflow": self.overflow_burst}[
                action.kind](action)

    def kill(self, action):
        variant = action.variant
        self.note("faults", "kill (%s)" % variant)
        meanwhile = None
        if variant == "during-stop":
            stops_begun = self.stops_begun()
            self.service_down()
            meanwhile = threading.Thread(target=self.guarded, args=(
                "kill: sc stop", self.bash, "w sc stop QorOAScanner", 60))
        elif variant == "during-restart":
            meanwhile = threading.Thread(target=self.guarded, args=(
                "kill: scanner-stop", self.scanner_stop, 0))
        if meanwhile:
            meanwhile.start()
        if variant == "after-change":
            self.await_unsaved_change()
        elif variant == "during-stop":
            self.await_stop_under_way(stops_begun)
        else:
            time.sleep(action.delay)
        pid = self.service_pid()
        self.service_down()
        kill_time = self.now()
        if pid:
            self.killed_pids.add(pid)
            os.kill(pid, 9)
        self.kill_times.append(kill_time)
        unsaved_since, lost = self.unsaved_at_kill(kill_time)
        if pid:
            # The minimum counts a kill that ended a process, not one attempted.
            self.counts["kills"] += 1
            self.counts["kills " + variant] += 1
            if lost:
                self.counts["kills that found an unsaved change"] += 1
                self.counts["kills %s that found an unsaved change" % variant] += 1
        else:
            self.counts["kills that found no process"] += 1
        self.model.killed(unsaved_since)
        if meanwhile:
            # Its Wine program must end before the prefix does: a program started between two
            # sessions would begin the next one, without the event-log capture.
            meanwhile.join()
        with self.world.exclusive():
            self.model.killed(unsaved_since)  # what finished since the kill
            if not self.end_prefix():
                self.violate("no-crash", "the prefix's server did not end after a kill")
            if action.refill and self.model.size() < ZONE - 100:
                self.write_fillers(ZONE - 8)
            if not self.begin_prefix():
                self.violate("no-crash", "the prefix could not be started again after a kill")
        self.start_service("faults")

    def stop_start(self, action):
        self.note("faults", "sc stop")
        self.service_down()
        stopping = self.now()
        self.stop_times.append(stopping)
        events_before = self.events().count("Deleting black list manager")
        self.bash("w sc stop QorOAScanner", timeout=60)
        r = self.bash("wait_for_state 1 %d" % STOP_BOUND_S, timeout=STOP_BOUND_S + 30)
        if r.returncode:
            self.violate("no-hang", "sc stop did not end within %d s" % STOP_BOUND_S)
        self.counts["service stops"] += 1
        with self.world.exclusive():
            if self.events().count("Deleting black list manager") != events_before + 1:
                self.violate("no-crash", "a stop that the service manager reports ended without "
                             "the service's own last event")
            else:
                self.clean_stops += 1
            self.note("faults", "stopped in %.1f s" % (self.now() - stopping))
            if action.refill and self.model.size() < ZONE - 100:
                self.write_fillers(ZONE - 8)
        self.start_service("faults")

    def engine_faults(self, action):
        with self.state_lock:
            if not self.service_up:
                return
        with self.world.shared():
            for i in action.targets:
                f = self.fault_files[i % len(self.fault_files)]
                with self.key_lock(f.win):
                    # The fault's engine is made anew before the fault's answer.
                    window = self.open_window("engine")
                    replied = None
                    try:
                        replied = self.access("faults", f)
                    finally:
                        self.close_window(window, replied)

    def overflow_burst(self, action):
        """New detections one after another until the list overflows (or the burst files run
        out); near the bound each one is checked against the whole list."""
        with self.state_lock:
            if not self.service_up or self.flag2:
                return
        self.note("faults", "detection burst at %d entries" % self.model.size())
        for f in self.burst_files:
            with self.state_lock:
                down = not self.service_up
            # A burst that went on while the service is down would hold the world from the
            # restart that brings it back.
            if down or self.stop_flag.is_set() or self.model.size() < ZONE - 60:
                break
            if not self.model.may_grow(f.win):
                continue
            overflows = self.model.overflows
            near = self.model.size() >= ZONE
            with (self.world.exclusive() if near else self.world.shared()):
                with self.key_lock(f.win):
                    self.access("faults", f)
                if near:
                    self.check_whole_list_held("faults", "a detection near the overflow")
            if self.model.overflows > overflows:
                break

    # ---- memory and crashes ----------------------------------------------------------------
    def monitor(self):
        missing = 0
        while not self.stop_flag.wait(SAMPLE_S):
            pid = self.service_pid()
            with self.state_lock:
                up = self.service_up
            if pid:
                kb = self.rss_kb(pid)
                if kb:
                    self.memory.append((self.now(), pid, kb, up))
            if up and pid is None:
                missing += 1
                if missing * SAMPLE_S >= 10:
                    self.violate("no-crash", "the service process is gone and the run did not "
                                 "kill or stop it")
            else:
                missing = 0

    # ---- the write-behind -----------------------------------------------------------------
    def read_list_file(self):
        try:
            return parse_list_file((self.app / "avdf.qql").read_bytes().decode("latin-1"))
        except OSError:
            return None

    def list_file_version(self):
        try:
            st = (self.app / "avdf.qql").stat()
        except OSError:
            return None
        return (st.st_ino, st.st_mtime_ns, st.st_size)

    def watch_saves(self):
        """Reads the list file whenever it was written, for the changes due in it."""
        while not self.stop_flag.wait(SAVE_POLL_S):
            # Entries are stamped when read: pairing them with changes needs the stamps close.
            self.log_entries.read()
            if self.saves.look(self.list_file_version, self.now):
                entries = self.read_list_file()
                if entries is not None:
                    self.judge_saves(self.saves.seen(entries, self.now()))

    def judge_saves(self, late):
        """Changes that reached the list file late, or never: the service's fault unless it was
        stopped or killed meanwhile (a kill forgets what was due; a stop and start delays it)."""
        for key, when in late:
            if not self.explained(when, self.now(), ("service",)):
                self.violate("write-behind", "%s, acknowledged at %.1f s, not in the list file "
                             "after %.1f s" % (key, when, self.now() - when))

    def unsaved_at_kill(self, kill_time):
        """The list file a kill leaves is final: what it lacks of the changes due was lost. Gives
        the time from which acknowledged changes may be missing from it."""
        self.saves.look(self.list_file_version, self.now)
        entries = self.read_list_file()
        if entries is not None:
            self.judge_saves(self.saves.seen(entries, kill_time))
        due = self.saves.killed(kill_time)
        since = self.saves.unsaved_since(kill_time)
        self.note("faults", "kill: %d acknowledged changes not in the list file%s; it may lack "
                  "what was acknowledged in the last %.2f s" % (
                      len(due), "" if not due else ", oldest %s %.2f s before" % (
                          due[0][0][-40:], due[0][1]), kill_time - since))
        return since, len(due)

    def stops_begun(self):
        return sum(1 for _, strings in self.log_entries.read().found
                   if strings and strings[0].startswith(STOP_BEGUN_TEXT))

    def await_stop_under_way(self, before):
        """Until the service has logged the beginning of its stop, so that the kill lands inside
        it (the whole stop can take 0.3 s on the host, less than the drawn delay); at most
        STOP_BEGUN_WAIT_S."""
        deadline = self.now() + STOP_BEGUN_WAIT_S
        while self.stops_begun() <= before and self.now() < deadline:
            time.sleep(REPLY_POLL_S)

    def await_unsaved_change(self):
        """Until an acknowledged change is due in the list file (not yet seen there), so that the
        kill lands in the stream of changes being saved; at most AFTER_CHANGE_WAIT_S."""
        deadline = self.now() + AFTER_CHANGE_WAIT_S
        while self.saves.due() == 0 and self.now() < deadline and not self.stop_flag.is_set():
            time.sleep(REPLY_POLL_S)

    # ---- the overflow ---------------------------------------------------------------------
    def on_overflow(self, archived, when):
        """Called by the model when an acknowledged add found the list past its bound."""
        self.counts["overflows"] += 1
        self.saves.overflowed(archived)
        self.note("model", "overflow: %d blocked entries archived" % len(archived))
        self.check_archived(archived, "an overflow")

    def check_archived(self, archived, why):
        """An overflow wrote an archive of its own and its event: the first overflow event not
        yet claimed names a new archive file (never claimed before, as top-ups reuse the same
        filler paths) that holds every entry the model was certain went there, and the event's
        count is the archive's."""
        deadline = time.monotonic() + ARCHIVE_WAIT_S
        problem = "no overflow event"
        while True:
            found = self.log_entries.read().found
            events = [strings for event_id, strings in found if event_id == LIST_OVERFLOW]
            if len(events) > self.claimed_overflow_events:
                count, archive = events[self.claimed_overflow_events][:2]
                name = archive.split("\\")[-1]
                path = self.app / name
                problem = self.archive_problem(path, count, archived)
                if problem is None:
                    self.claimed_overflow_events += 1
                    self.claimed_archives.add(name)
                    return
            if time.monotonic() >= deadline:
                break
            time.sleep(0.5)
        self.violate("overflow-archived", "%s of %d entries: %s" % (why, len(archived), problem))
        self.claimed_overflow_events = len(
            [1 for event_id, _ in self.log_entries.read().found if event_id == LIST_OVERFLOW])

    def archive_problem(self, path, count, archived):
        """What is wrong with the archive an overflow event names, or None."""
        if path.name in self.claimed_archives:
            return "its event names %s, an older overflow's archive" % path.name
        try:
            text = path.read_bytes().decode("latin-1")
        except OSError:
            return "its event names %s, which is not there" % path.name
        keys = set(re.findall(r"<T1 id=\"1\" enc=\"0\">(.*?)</T1>", text))
        missing = [k for k in archived if k not in keys]
        if missing:
            return "%d of them not in %s, e.g. %s" % (len(missing), path.name, missing[:3])
        if count != str(len(list_file_entries(text))):
            return "its event counts %s entries, %s holds %d" % (
                count, path.name, len(list_file_entries(text)))
        return None

    # ---- the run ----------------------------------------------------------------------------
    def guarded(self, name, target, *args):
        """Runs an actor; an error of its own fails the run with its traceback."""
        try:
            target(*args)
        except Exception:
            self.violate("actors", "%s raised:\n%s" % (name, traceback.format_exc()))

    def run(self):
        print("chaos: seed %d, %g minutes" % (self.seed, self.args.minutes), flush=True)
        print("chaos: the minimum of this run: %s; answered at least %d%% of the accesses" % (
            ", ".join("%s %d" % kv for kv in self.minimums.items()), 100 * ANSWERED_SHARE),
            flush=True)
        if self.root.exists():
            subprocess.run(["rm", "-rf", str(self.root)])
        self.root.mkdir(parents=True)
        self.log = open(self.root / "actions.log", "w")
        self.files, self.probe = build_corpus(self.root / "corpus")
        self.keyed_files = [f for f in self.files if f.keyed and f.kind not in ("burst", "slow")]
        self.slow_files = [f for f in self.files if f.kind == "slow"]
        self.fault_files = [f for f in self.files if f.kind == "fault"]
        self.burst_files = [f for f in self.files if f.kind == "burst"]
        self.grow_files = [f for f in self.files if f.kind == "grow"]
        self.by_key = {f.win: f for f in self.files if f.keyed}
        self.fill_paths = fillers(self.root / "corpus", OVERFLOW_BOUND)
        self.model.on_overflow = self.on_overflow
        self.setup_session()
        try:
            r = self.bash("svc install")
            if "Service installed successfully" not in r.stdout:
                raise SystemExit("chaos: install failed: " + r.stdout + r.stderr)
            self.write_fillers(ZONE - 20)
            self.t0 = time.monotonic()
            self.start_service("setup")
            actors = [("access%d" % i, self.accessor, i) for i in range(ACCESSORS)]
            actors += [(t.__name__, t) for t in (self.admin, self.driver, self.restarts,
                                                 self.bursts, self.monitor, self.watch_saves)]
            threads = [threading.Thread(target=self.guarded, args=actor, daemon=True)
                       for actor in actors]
            for t in threads:
                t.start()
            while self.now() < self.duration:
                time.sleep(1)
            self.stop_flag.set()
            for t in threads:
                t.join(timeout=COMMAND_BOUND_S + STOP_BOUND_S + START_CYCLE_S + 60)
                if t.is_alive():
                    self.violate("no-hang", "an actor did not end")
            self.finish()
        finally:
            self.bash("session_end", timeout=180)
        return self.report()

    def finish(self):
        pid = self.service_pid()
        if pid:
            kb = self.rss_kb(pid)
            if kb:
                self.memory.append((self.now(), pid, kb, self.service_up))
        self.check_whole_list("end", "at the end")
        before = self.events().count("Deleting black list manager")
        self.stop_times.append(self.now())
        self.bash("w sc stop QorOAScanner", timeout=60)
        if self.bash("wait_for_state 1 %d" % STOP_BOUND_S, timeout=STOP_BOUND_S + 30).returncode:
            self.violate("no-hang", "the last stop did not end within %d s" % STOP_BOUND_S)
        elif self.events().count("Deleting black list manager") != before + 1:
            self.violate("no-crash", "the last stop ended without the service's own last event")
        else:
            self.clean_stops += 1
        events = self.events()
        listening = Counter(e for e in events if e.startswith("Start Listening"))
        if listening["Start Listening 0"] != self.starts or len(listening) > 1:
            self.violate("no-crash", "event log: %s for %d starts" % (dict(listening), self.starts))
        self.counts["event-log errors"] = sum(
            1 for line in self.services_text().splitlines()
            if "err:eventlog:ReportEventW" in line)
        self.check_memory()
        self.check_audit()
        self.check_detections()
        self.check_plan()

    def memory_samples(self):
        """Samples of the first serving process from its warm-up's end until restarts may begin
        (to the end without restarts) and before the flag-2 scanner-stop released its engines."""
        if self.memory_pid is None:
            return []
        end = self.duration if self.args.no_restarts else self.restarts_from
        if self.flag2_started is not None:
            end = min(end, self.flag2_started)
        return [(t, kb) for t, pid, kb, up in self.memory
                if pid == self.memory_pid and up and self.memory_from <= t <= end]

    def check_memory(self):
        """The first serving process, sampled in a phase without restarts after its warm-up,
        judged by memory_slope: a slope that grows fails; one the run cannot resolve is shown as
        unresolved and the invariant is not counted as passed."""
        samples = self.memory_samples()
        self.counts["resident size samples after warm-up"] = len(samples)
        if len(samples) < 2:
            self.violate("memory", "%d samples of a serving process after its warm-up" %
                         len(samples))
            return
        self.memory_judgement = Judgement(samples)
        if self.memory_judgement.verdict == "grows":
            self.violate("memory", self.memory_judgement.describe())

    def check_plan(self):
        """The minimum the run stated at its start."""
        self.counts["engine-fault events"] = engine_fault_events(self.log_entries.read().found)
        self.counts["answered share of accesses (%)"] = answered = round(
            100 * (1 - self.counts["accesses unanswered: service or scanner down"] /
                   max(1, self.accesses())))
        short = ["%s %d of %d" % (what, self.counts[what], least)
                 for what, least in self.minimums.items() if self.counts[what] < least]
        if answered < 100 * ANSWERED_SHARE:
            short.append("answered share %d%% of %d%%" % (answered, 100 * ANSWERED_SHARE))
        if short:
            self.violate("plan", "the run fell short of its minimum: " + ", ".join(short))

    def accesses(self):
        return sum(n for what, n in self.counts.items() if what.startswith("accesses verdict ")) \
            + self.counts["accesses passed: no scanner"] + \
            self.counts["accesses unanswered: service or scanner down"]

    def check_audit(self):
        """Every acknowledged change has its own decision entry, paired in time order, unless a
        kill came before its logging thread could write it (a stop writes what is queued)."""
        launches = {}
        for kind, key, result, launched, _ in self.audits:
            launches.setdefault((kind, key, result), []).append(launched)
        acknowledged = []
        for kind, key, result, launched, done in self.audits:
            later = [t for t in launches[(kind, key, result)] if t > launched]
            excused = any(launched <= k <= done + AUDIT_WAIT_S for k in self.kill_times)
            acknowledged.append((DECISION_IDS[kind], key, result, launched,
                                 min(later) if later else None, excused))
        missing, paired = pair_decisions(acknowledged, self.log_entries.read().timed_decisions)
        self.counts["acknowledged changes audited"] = paired
        if missing:
            self.violate("audit", "%d changes without their decision entry, e.g. %s" % (
                len(missing), "; ".join("id %#x %s result %s launched at %.1f s" % m
                                        for m in missing[:3])))

    def check_detections(self):
        """Every detection has its own detection entry, or the process that made it counted it
        among those held back or lost before it ended. A kill takes with it what its logging
        thread held: the entries queued (AUDIT_WAIT_S) and the count of the minute under way."""
        ends = sorted([(t, "stop") for t in self.stop_times] +
                      [(t, "kill") for t in self.kill_times])

        def end_of(answered):
            return next(((t, h) for t, h in ends if t >= answered), (self.now(), "stop"))
        # An entry written by a later process is not this detection's.
        left = unlogged_detections(
            [(path, launched, answered, end_of(answered)[0] + AUDIT_WAIT_S)
             for path, launched, answered in self.detections],
            self.log_entries.read().timed_found)
        segments = {}
        for path, launched, answered in left:
            begun = max([t for t in self.start_times if t <= answered], default=0.0)
            end, how = end_of(answered)
            if how == "kill" and answered >= end - HELD_BACK_WINDOW_S - AUDIT_WAIT_S:
                continue
            segments.setdefault((begun, end), []).append(path)
        found = self.log_entries.read().timed_found
        unexplained = []
        for (begun, end), paths in sorted(segments.items()):
            counted = sum(int(strings[0]) for at, event_id, strings in found
                          if event_id in HELD_BACK_COUNTS and strings and strings[0].isdigit()
                          and begun <= at <= end + AUDIT_WAIT_S)
            if len(paths) > counted:
                unexplained.append((begun, end, len(paths), counted, paths[0]))
        self.counts["detections without their own entry"] = len(left)
        for begun, end, n, counted, path in unexplained:
            self.violate("audit", "%d detections from %.1f to %.1f s without their entry, %d "
                         "counted as held back or lost, e.g. %s" % (n, begun, end, counted, path))

    def unresolved(self):
        """The invariants whose judgement the run's samples cannot give."""
        judged = self.memory_judgement
        return ["memory"] if judged and judged.verdict == "unresolved" else []

    def report(self):
        print("\nchaos run, seed %d, %.1f minutes" % (self.seed, self.now() / 60))
        rows = sorted(self.counts.items())
        rows += [("restarts (starts after the first)", max(self.starts - 1, 0)),
                 ("violations", sum(self.violations.values()))]
        rows += self.saves.summary()
        rows += [("access latency outside down windows p50 / p90 / p99 / largest (s)",
                  latency_percentiles(self.latencies)),
                 ("restart slot of the minimum (s)", "%g" % self.args.restart_slot),
                 ("known open (reported, not failing)",
                  ", ".join(sorted(self.known_open)) or "-")]
        if self.memory_judgement:
            rows += [("memory", self.memory_judgement.describe())]
        print("\n| what | count |\n|---|---|")
        for what, count in rows:
            print("| %s | %s |" % (what, count))
        print("\nresident size samples (seconds: kB; * a new process, - not yet serving):")
        line, last_pid = [], None
        for t, pid, kb, up in self.memory:
            line.append("%d: %d%s%s" % (t, kb, "*" if pid != last_pid else "",
                                        "" if up else "-"))
            last_pid = pid
            if len(line) == 8:
                print("  " + ", ".join(line))
                line = []
        if line:
            print("  " + ", ".join(line))
        print("\n| invariant | violations |\n|---|---|")
        for name, text in INVARIANTS:
            print("| %s: %s | %d%s |" % (name, text, self.violations[name],
                                        " (known open)" if name in self.known_open else ""))
        failed = sum(1 for name, _ in INVARIANTS
                     if self.violations[name] and name not in self.known_open)
        unresolved = sorted(name for name in self.unresolved() if not self.violations[name])
        if unresolved:
            print("\nUNRESOLVED, neither passed nor failed: %s (%s)" % (
                ", ".join(unresolved), self.memory_judgement.describe()))
        open_seen = sorted(name for name in self.known_open if self.violations[name])
        if open_seen:
            print("\nKNOWN OPEN, not failing this run (docs/reliability.md, open findings): %s"
                  % ", ".join(open_seen))
        print("\n%d passed, %d failed, %d unresolved" % (
            len(INVARIANTS) - failed - len(unresolved), failed, len(unresolved)))
        if failed:
            print("run it again: scripts/chaos.sh --minutes %g --seed %d" % (self.args.minutes,
                                                                            self.seed))
        return 1 if failed else 0


def latency_percentiles(latencies):
    if not latencies:
        return "-"
    ordered = sorted(latencies)
    return " / ".join("%.2f" % ordered[min(len(ordered) - 1, int(share * len(ordered)))]
                      for share in (0.5, 0.9, 0.99, 1.0))


def describe(value):
    if value == ABSENT:
        return "absent"
    return "%s(%s)" % ("released" if value[0] else "blocked", value[1])


def q(text):
    return "'" + str(text).replace("'", "'\\''") + "'"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--minutes", type=float, default=10)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--bin", default=str(REPO / "build/win64/bin"))
    parser.add_argument("--work", default=str(REPO / "build/chaos"))
    parser.add_argument("--no-restarts", action="store_true",
                        help="no kills and no stops: one process serves the whole run, so its "
                        "memory is watched over all of it")
    parser.add_argument("--restart-slot", type=float, default=RESTART_SLOT_S,
                        help="seconds the minimum allows a kill or a stop with its restart; "
                        "%d fits a machine that runs the service at native speed, the emulated "
                        "machine of docs/reliability.md needs 100" % RESTART_SLOT_S)
    parser.add_argument("--known-open", default="",
                        help="comma-separated invariants whose violations are open findings, "
                        "each described in docs/reliability.md: reported, not failing the run")
    args = parser.parse_args(argv)
    low, high = RESTART_SLOT_BOUNDS_S
    if not low <= args.restart_slot <= high:
        parser.error("--restart-slot: %g s is outside %d to %d s" % (args.restart_slot, low, high))
    unknown = set(filter(None, args.known_open.split(","))) - {n for n, _ in INVARIANTS}
    if unknown:
        parser.error("--known-open: no such invariant: %s" % ", ".join(sorted(unknown)))
    if args.seed is None:
        args.seed = int(time.time() * 1000) % 1_000_000_007
    return Run(args).run()


if __name__ == "__main__":
    sys.exit(main())
