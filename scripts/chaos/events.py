"""Reading what the service wrote to the event log, as Wine's traces in the session's log show
it, and the slope of resident size samples."""
import re
import threading
from collections import Counter

RELEASED, BLOCKED, ADDED, REMOVED, SCAN_DELETED = (0x40000110, 0x40000111, 0x40000112,
                                                   0x40000113, 0x40000114)
DECISION_IDS = {"release": RELEASED, "block": BLOCKED, "add": ADDED, "remove": REMOVED,
                "scan-delete": SCAN_DELETED}
ENGINE_FAULT_TEXT = "Antivirus engine fault "
DETECTION = 0x80000100  # path, threat, verdict, process
# The counts of detection entries held back (a path at most once a minute, all paths at most a
# set number a minute) and of entries lost (the logging queue full).
HELD_BACK_COUNTS = (0x80000102, 0x80000103)

# Wine cuts a long string (about 290 characters as traced) and marks the cut with "...".
_STRING = re.compile(r':eventlog:ReportEventW L"(.*)"(\.\.\.)?\r?$')
CUT = "..."


class EntryReader:
    """The entries of a log that only grows, read as far as it is written, with a count of the
    decisions by (event id, first insert, result) for quick look-ups."""

    def __init__(self, path=None, clock=None):
        self.path = path
        self.clock = clock  # stamps each entry with the time it was read
        self._offset = 0
        self._partial = b""
        self._left, self._current = {}, {}
        self.found = []
        self.decisions = Counter()
        self.cut_decisions = []  # (id, the path's beginning, result)
        # (read at, id, path or its beginning, cut, result), in the order written
        self.timed_decisions = []
        self.timed_found = []  # (read at, id, strings) of every entry
        self._lock = threading.Lock()

    def read(self):
        """Takes in what was written since the last call."""
        with self._lock:
            with open(self.path, "rb") as log:
                log.seek(self._offset)
                data = log.read()
            self._offset += len(data)
            lines = (self._partial + data).split(b"\n")
            self._partial = lines.pop()
            at = self.clock() if self.clock else None
            for line in lines:
                self.feed(line.decode("utf-8", "replace"), at)
        return self

    def feed(self, line, at=None):
        """Wine's stub of ReportEventW names the id and the count of strings on its fixme line,
        then writes each string on a line of its own from the same thread (backslashes doubled,
        characters outside ASCII as \\xxxx)."""
        thread = line[:4]
        if ":fixme:advapi:ReportEventW (" in line:
            fields = line.split(",")
            if len(fields) >= 6:
                self._current[thread] = (int(fields[3].strip(), 16), [])
                self._left[thread] = int(fields[5].strip(), 16)
            return
        match = _STRING.search(line)
        if match and self._left.get(thread, 0) > 0:
            self._current[thread][1].append(match.group(1) + (CUT if match.group(2) else ""))
            self._left[thread] -= 1
            if self._left[thread] == 0:
                event_id, strings = self._current[thread]
                self.found.append((event_id, strings))
                self.timed_found.append((at, event_id, strings))
                if event_id in DECISION_IDS.values() and len(strings) >= 4:
                    cut = strings[0].endswith(CUT)
                    self.timed_decisions.append((at, event_id, strings[0][:-len(CUT)] if cut
                                                 else strings[0], cut, strings[-3]))
                    if cut:
                        self.cut_decisions.append((event_id, strings[0][:-len(CUT)],
                                                   strings[-3]))
                    else:
                        self.decisions[(event_id, strings[0], strings[-3])] += 1

    def decision_count(self, kind, path, result):
        """Entries of a decision of this kind that name path with this result."""
        wanted, text = DECISION_IDS[kind], escaped(path)
        with self._lock:
            return self.decisions[(wanted, text, result)] + sum(
                1 for event_id, start, got in self.cut_decisions
                if event_id == wanted and got == result and text.startswith(start))


def pair_decisions(acknowledged, decisions):
    """Pairs acknowledged changes with decision entries in time order. acknowledged: (event id,
    path, result, launched at, the next change of the same id, path and result launched at or
    None, excused); decisions: timed_decisions. Each change takes the first entry not yet taken
    that names it and was read after its launch (no entry can be written before); one that a kill
    excuses takes one only if read before the next such change was launched. Gives the changes
    left without an entry that no kill excuses, and the count of changes paired with one."""
    taken = [False] * len(decisions)
    missing, paired = [], 0
    for event_id, path, result, launched, next_launched, excused in sorted(
            acknowledged, key=lambda a: a[3]):
        text = escaped(path)
        for i, (at, got_id, named, cut, got_result) in enumerate(decisions):
            if taken[i] or got_id != event_id or got_result != result or at < launched:
                continue
            if not (named == text or (cut and text.startswith(named))):
                continue
            if excused and next_launched is not None and at >= next_launched:
                continue
            taken[i] = True
            paired += 1
            break
        else:
            if not excused:
                missing.append((event_id, path, result, launched))
    return missing, paired


def unlogged_detections(detections, found):
    """Pairs detections (path, access launched at, answered at, the latest its entry can be read:
    its process's end and the logging thread's wait) in time order with detection entries read
    between; gives those left without one, as (path, launched at, answered at)."""
    entries = [(at, strings[0]) for at, event_id, strings in found
               if event_id == DETECTION and strings]
    taken = [False] * len(entries)
    left = []
    for path, launched, answered, until in sorted(detections, key=lambda d: d[1]):
        text = escaped(path)
        for i, (at, named) in enumerate(entries):
            if taken[i] or at < launched or at > until:
                continue
            if named == text or (named.endswith(CUT) and text.startswith(named[:-len(CUT)])):
                taken[i] = True
                break
        else:
            left.append((path, launched, answered))
    return left


def entries(text):
    """[(event id, [insertion strings])] of a log's text, in the order written."""
    reader = EntryReader()
    for line in text.splitlines():
        reader.feed(line)
    return reader.found


def escaped(path):
    """A path as the traces show an insertion string (ASCII paths only)."""
    return path.replace("\\", "\\\\")


def engine_fault_events(found):
    """Entries of engine faults: those the rate limit let through (it holds back the same text
    within a minute, and counts what it held back with the other engine events)."""
    return sum(1 for _, strings in found
               if len(strings) == 1 and strings[0].startswith(ENGINE_FAULT_TEXT))
