"""The write-behind as the run sees it: how long an acknowledged change takes to reach the list
file, which changes a kill found not yet there, and which of them the kill may have lost: those
acknowledged after the file it left began to be saved, as far as the looks at the file show."""
import re
import threading

from model import ABSENT

# A save takes its copy of the list only once the save before it is on disk (one pass at a time,
# a pause between passes), so the file a kill leaves holds every change acknowledged before the
# file it replaced was written. The largest lag of a change measured on the emulated machine
# under the run's load was 6.15 s (4.68 s in its 60-minute run, 1.03 s on the host); twice that
# is the bound: a change that takes longer to reach the file while the service is up fails, and
# a writer silent for longer while changes were due forgives no more at a kill.
STALLED_WRITER_S = 12.5
# Changes not seen by then are given up: late, and judged as such.
GIVE_UP_S = 120.0

ENTRY = re.compile(r"<BLE id=\"\d+\" enc=\"0\">\s*<T1 id=\"1\" enc=\"0\">(.*?)</T1>\s*"
                   r"<T2 id=\"2\" enc=\"0\">(TRUE|FALSE)</T2>\s*<T3 id=\"3\" enc=\"0\">(.*?)</T3>",
                   re.S)


def parse_list_file(text):
    """A list file's entries as {path: (released, threat)}."""
    return {path: (flag == "TRUE", threat) for path, flag, threat in ENTRY.findall(text)}


class SaveWatch:
    def __init__(self):
        self._lock = threading.Lock()
        self._due = {}  # key: (state the file must show, acknowledged at)
        self.lags = []
        self.largest = None  # (lag, key, acknowledged at)
        self.given_up = 0
        self.oldest_at_kill = None  # seconds before its kill of the oldest change a kill lost
        self._version = None  # the file as last looked at: (inode, time, size), None if missing
        self._looked_at = None
        # For the last two versions seen, a time the file was surely written after (the last
        # look that still found the one before); None when no look came before.
        self._written_after = [None, None]
        self._started_at = None

    def started(self, at):
        """The service is started: its process loads the list file, so what was acknowledged
        before is held by the file it loads and every save it makes."""
        with self._lock:
            self._started_at = at

    def look(self, version_of_file, now):
        """Looks at the list file (version_of_file() gives its version) and returns True when it
        was written since the last look. Looks are one at a time, so each one's time precedes
        the state it found."""
        with self._lock:
            at = now()
            version = version_of_file()
            written = version != self._version
            if written:
                self._written_after = [self._written_after[1], self._looked_at]
                self._version = version
            self._looked_at = at
            return written

    def unsaved_since(self, kill_time):
        """After the last look at the file a kill left: changes acknowledged from then on may be
        missing from it."""
        with self._lock:
            bounds = [self._written_after[0], self._started_at]
        return max([kill_time - STALLED_WRITER_S] + [t for t in bounds if t is not None])

    def changed(self, key, before, after, when):
        """An acknowledged request that surely changed the key's entry (one state after, none of
        the states it may have had before) makes that state due in the file; a newer one replaces
        an older one still due. One that may have changed nothing is no save to wait for."""
        with self._lock:
            if len(after) == 1 and not after & before:
                self._due[key] = (next(iter(after)), when)
            else:
                self._due.pop(key, None)

    def seen(self, entries, now):
        """A list file as read at `now`: the due changes it shows are on disk. Gives the changes
        that took longer than STALLED_WRITER_S, seen now or given up, as (key, acknowledged at)."""
        late = []
        with self._lock:
            for key, (state, when) in list(self._due.items()):
                if entries.get(key, ABSENT) == state:
                    self.lags.append(now - when)
                    if self.largest is None or now - when > self.largest[0]:
                        self.largest = (now - when, key, when)
                    del self._due[key]
                    if now - when > STALLED_WRITER_S:
                        late.append((key, when))
                elif now - when > GIVE_UP_S:
                    self.given_up += 1
                    del self._due[key]
                    late.append((key, when))
        return late

    def due(self):
        """How many acknowledged changes are not yet seen in the list file."""
        with self._lock:
            return len(self._due)

    def uncertain(self, key):
        """A request of the key's entry that may or may not have been applied: whatever was due
        for it may have been replaced."""
        with self._lock:
            self._due.pop(key, None)

    def overflowed(self, keys):
        """An overflow took these entries to an archive: their changes are no longer due."""
        with self._lock:
            for key in keys:
                self._due.pop(key, None)

    def killed(self, when):
        """A kill: the changes still due were not on disk; returns them with their ages."""
        with self._lock:
            due = sorted(((key, when - acked) for key, (_, acked) in self._due.items()
                          if acked <= when), key=lambda item: -item[1])
            self._due.clear()
            if due and (self.oldest_at_kill is None or due[0][1] > self.oldest_at_kill):
                self.oldest_at_kill = due[0][1]
            return due

    def summary(self):
        """Rows for the run's table."""
        with self._lock:
            lags = sorted(self.lags)
            oldest = self.oldest_at_kill
            rows = [("write-behind: changes seen in the list file", len(lags))]
            if lags:
                lag, key, when = self.largest
                rows.append(("write-behind lag median / largest (s)",
                             "%.2f / %.2f (%s, acknowledged at %.1f s)" % (
                                 lags[len(lags) // 2], lag, key[-40:], when)))
            rows.append(("write-behind: changes never seen (given up after %d s)" % GIVE_UP_S,
                         self.given_up))
            rows.append(("write-behind: oldest change not on disk at a kill (s)",
                         "-" if oldest is None else "%.2f" % oldest))
            return rows
