"""The chaos run's own parts that decide a violation: the replayed action sequences, the model's
kill window and overflow, and reading the list texts. Run: python3 -m unittest (in this folder)."""
import itertools
import unittest
from collections import namedtuple

from chaos import list_file_entries, list_file_with, filler_entry, parse_list_reply
from model import ABSENT, ListModel, OVERFLOW_BOUND, blocked, released
from plan import accessor_plan, admin_plan, driver_plan, fault_plan, generator

File = namedtuple("File", "kind")
FILES = [File(k) for k in ["infected", "clean", "fault", "grow"] * 5]


def first(plan, n=40):
    return list(itertools.islice(plan, n))


class ReplayTest(unittest.TestCase):
    PLANS = [
        ("accessor", lambda rng: accessor_plan(rng, FILES)),
        ("admin", lambda rng: admin_plan(rng, FILES)),
        ("driver", driver_plan),
        ("faults", lambda rng: fault_plan(rng, 600)),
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

    def test_differences_allow_any_threat_for_a_star(self):
        model = ListModel()
        model.acknowledged("a", {blocked("*")}, when=1.0)
        model.acknowledged("b", {released("T")}, when=1.0)
        actual = {"a": blocked("Other"), "b": blocked("T"), "c": released("T")}
        wrong = model.differences(actual, lambda key: True)
        self.assertEqual([w[0] for w in wrong], ["b", "c"])
        self.assertEqual(model.differences(actual, lambda key: key == "a"), [])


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


if __name__ == "__main__":
    unittest.main()
