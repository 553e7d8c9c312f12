"""The model of the black list that the checker holds the service to.

Each key maps to the set of states the service may be in: ABSENT, or (released, threat). One
state when every change was acknowledged; more when a change may or may not have happened (its
request failed, or it was acknowledged just before a kill). Threat names are exact.
"""
import threading

ABSENT = None
OVERFLOW_BOUND = 3000  # an add that finds more entries than this empties the list first
# An administrator's entries (added, blocked or released over the pipe, and every released one)
# that an overflow carries into the emptied list; detections go to the archive.
MAX_CARRIED_ADMINISTRATOR_ENTRIES = 1000
MARKING_COMMANDS = ("add", "release", "block")
UNMARKING_COMMANDS = ("remove", "scan-delete")


def blocked(threat):
    return (False, threat)


def released(threat):
    return (True, threat)


def matches(value, allowed):
    if value == ABSENT or allowed == ABSENT:
        return value == allowed
    return value == allowed


class ListModel:
    def __init__(self):
        self._lock = threading.Lock()
        self._values = {}
        self._history = {}  # key: [(acknowledged at, states before)]
        self._administered = {}  # key: (certainly the administrator's entry, marked at)
        self.overflows = 0
        self.on_overflow = lambda archived, when: None
        # An overflow that may have happened: (when, the keys it archived for certain if it
        # did), until the next whole-list check settles it.
        self.uncertain_overflow = None

    def values(self, key):
        with self._lock:
            return set(self._values.get(key, {ABSENT}))

    def may_grow(self, key):
        return ABSENT in self.values(key)

    def size(self):
        """Entries that may be in the list: an overestimate while anything is uncertain."""
        with self._lock:
            return sum(1 for v in self._values.values() if v != {ABSENT})

    def _set(self, key, states, when):
        before = self._values.get(key, {ABSENT})
        self._values[key] = set(states)
        if when is not None:
            history = self._history.setdefault(key, [])
            history.append((when, before))
            del history[:-8]

    def acknowledged(self, key, states, when):
        with self._lock:
            self._set(key, states, when)

    def maybe(self, key, state):
        self.maybe_set(key, {state})

    def maybe_set(self, key, states):
        with self._lock:
            self._values[key] = self._values.get(key, {ABSENT}) | set(states)

    def administered(self, key, kind, sure, when, before=None):
        """A command's mark on the key's entry: add, release and block make it the
        administrator's, remove and scan-delete take the mark with the entry. Not sure: the
        command may or may not have been applied. A block marks only a released entry (before:
        the states the command found), which it blocks; a blocked one it leaves as it is."""
        with self._lock:
            states = self._values.get(key, {ABSENT})
            if kind == "block" and before is not None:
                if not any(s != ABSENT and s[0] for s in before):
                    return
                sure = sure and all(s != ABSENT and s[0] for s in before)
            if kind in MARKING_COMMANDS and states != {ABSENT}:
                self._administered[key] = (sure and ABSENT not in states, when)
            elif kind in UNMARKING_COMMANDS and key in self._administered:
                if sure:
                    del self._administered[key]
                else:
                    self._administered[key] = (False, self._administered[key][1])

    def _overflow_if_new(self, key, when):
        """An acknowledged add of a new key past the bound: the list empties first, keeping the
        administrator's entries (released ones among them); gives the keys that go to the
        archive for certain."""
        if self._values.get(key, {ABSENT}) != {ABSENT}:
            return None
        if sum(1 for v in self._values.values() if v != {ABSENT}) <= OVERFLOW_BOUND:
            return None
        if sum(1 for v in self._values.values() if ABSENT not in v) <= OVERFLOW_BOUND:
            # Only entries that may be missing take the count past the bound: the list may or
            # may not have overflowed, and the next whole-list check settles which.
            self._may_have_overflowed(when)
            return None
        marks = self._marks()
        archived = sorted(k for k, v in self._values.items()
                          if len(v) == 1 and next(iter(v)) not in (ABSENT,) and
                          not next(iter(v))[0] and marks[k] is None)
        carried = [k for k, v in self._values.items()
                   if any(s and (s[0] or marks[k] is not None) for s in v)]
        for k, v in list(self._values.items()):
            kept = {s for s in v if s and (s[0] or marks[k] is not None)}
            # Past the bound the newest stay, which the model does not follow; a mark that may
            # be missing may send the entry to the archive.
            if len(carried) > MAX_CARRIED_ADMINISTRATOR_ENTRIES or len(kept) != len(v) or \
                    (marks[k] is False and any(s and not s[0] for s in kept)):
                kept = kept | {ABSENT}
            self._values[k] = kept or {ABSENT}
            if self._values[k] == {ABSENT}:
                self._administered.pop(k, None)
        self.overflows += 1
        return archived

    def _marks(self):
        """Per key: True when the administrator's mark is certain, False when it may be missing,
        None without one."""
        return {k: self._administered.get(k, (None,))[0] for k in self._values}

    def _may_have_overflowed(self, when):
        """Every entry an overflow would archive may be gone as well; those it would archive for
        certain are kept for the check that settles it (the first such add: once the list has
        overflowed, the adds after it find room)."""
        marks = self._marks()
        certain = sorted(k for k, v in self._values.items()
                         if len(v) == 1 and ABSENT not in v and not next(iter(v))[0] and
                         marks[k] is None)
        for k, v in self._values.items():
            if any(s and not s[0] and marks[k] is not True for s in v):
                self._values[k] = v | {ABSENT}
        if self.uncertain_overflow is None:
            self.uncertain_overflow = (when, certain)

    def settle_overflow(self, actual, exists):
        """At a whole-list check: whether the uncertain overflow happened, as (when, the keys it
        archived for certain: those the list no longer holds), or None."""
        with self._lock:
            if self.uncertain_overflow is None:
                return None
            when, certain = self.uncertain_overflow
            self.uncertain_overflow = None
        gone = [k for k in certain if k not in actual and exists(k)]
        if not gone:
            return None
        self.overflows += 1
        return when, gone

    def grown(self, key, state, when):
        """An acknowledged add (a detection or a command) that made the key's entry state
        unless it had a blocked one."""
        with self._lock:
            archived = self._overflow_if_new(key, when)
            before = self._values.get(key, {ABSENT})
            after = {s if s != ABSENT and not s[0] else state for s in before}
            self._set(key, after, when)
            # An entry made anew by a detection is not the administrator's (an add marks it
            # again after this).
            if key in self._administered and ABSENT in before:
                if before == {ABSENT}:
                    del self._administered[key]
                else:
                    self._administered[key] = (False, self._administered[key][1])
        if archived is not None:
            self.on_overflow(archived, when)

    def killed(self, since):
        """A kill: every change acknowledged since then may be missing from the saved list."""
        with self._lock:
            for key, history in self._history.items():
                for when, before in history:
                    if when >= since:
                        self._values[key] = self._values.get(key, {ABSENT}) | before
            self._history = {k: [h for h in v if h[0] >= since] for k, v in
                             self._history.items()}
            for key, (sure, when) in list(self._administered.items()):
                if sure and when >= since:
                    self._administered[key] = (False, when)

    def load_fillers(self, keys):
        with self._lock:
            for key in keys:
                self._values[key] = {blocked("Chaos.Filler")}

    def differences(self, actual, exists):
        """[(key, state the service has, states the model allows)] over keys of existing
        files."""
        wrong = []
        with self._lock:
            for key in sorted(set(self._values) | set(actual)):
                if not key.isascii() or not exists(key):
                    continue
                got = actual.get(key, ABSENT)
                allowed = self._values.get(key, {ABSENT})
                if not any(matches(got, a) for a in allowed):
                    wrong.append((key, got, allowed))
        return wrong

    def resync(self, actual, exists):
        """After a whole-list check the model is what the service holds."""
        with self._lock:
            for key in set(self._values) | set(actual):
                if key.isascii() and exists(key):
                    self._values[key] = {actual.get(key, ABSENT)}
