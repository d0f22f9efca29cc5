"""Checks of how tools/blocklist/measure-hosts picks its wider set and weighs the list,
on small fixtures of Tracker Radar's files."""

import json
import os
import runpy
import tempfile
import textwrap
import types
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]

HEADER = "domain,Ad Motivated Tracking,Advertising,Ad Fraud,Analytics,Audience Measurement,Online Payment,CDN,Social - Share"


def load_tool(cache: Path):
    # The tool reads its cache folder once, when it starts.
    os.environ["HQ_TRACKER_RADAR_DIR"] = str(cache)
    try:
        names = runpy.run_path(str(ROOT / "tools" / "blocklist" / "measure-hosts"), run_name="measure_hosts")
    finally:
        del os.environ["HQ_TRACKER_RADAR_DIR"]
    return types.SimpleNamespace(**names)


class Fixture(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.cache = Path(self.folder.name)
        self.tool = load_tool(self.cache)

    def tearDown(self):
        self.folder.cleanup()

    def write_categories(self, rows):
        path = self.cache / "build-data" / "static" / "categorized_trackers.csv"
        path.parent.mkdir(parents=True)
        path.write_text(HEADER + "\n" + textwrap.dedent(rows).strip() + "\n")
        return path

    def write_record(self, domain, prevalence, subdomains, **more):
        path = self.cache / "domains" / "US" / f"{domain}.json"
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(json.dumps({"domain": domain, "prevalence": prevalence, "subdomains": subdomains, **more}))


class WiderSet(Fixture):
    def test_ad_analytics_and_audience_domains_count_and_payment_fraud_checks_and_plain_cdns_do_not(self):
        table = self.write_categories("""
            ads.com,1,1,,,,,,
            counter.com,,,,1,,,,
            panel.com,,,,,1,,,
            verify.com,1,1,1,,,,,
            checkout.com,,,,1,1,1,,
            botcheck.com,1,,1,1,,,,
            files.com,,,,1,,,1,
            pixels.com,1,1,,1,,,1,
            share.com,1,,,,,,,1
            ads.com,1,1,,,,,,
            Mixed.COM,,1,,,,,,
        """)
        self.assertEqual(self.tool.wider_services(table), ["ads.com", "counter.com", "panel.com", "verify.com", "pixels.com", "mixed.com"])

    def test_without_the_table_and_offline_the_wider_set_is_not_at_hand(self):
        self.assertEqual(self.tool.categories(offline=True), (None, "not fetched"))
        table = self.write_categories("ads.com,1,1,,,,,,")
        self.assertEqual(self.tool.categories(offline=True), (table, "cached"))


class PerCustomerNames(unittest.TestCase):
    def test_names_that_carry_an_account_node_or_long_id_are_per_customer_and_shared_ones_are_not(self):
        tool = load_tool(Path(tempfile.gettempdir()))
        cases = {
            "2048": True,  # all digits
            "collector-2393.us": True,  # a customer's collector
            "c0ffee12": True,  # a hex id
            "got-prod-gcp-us-east4-2.track": True,  # 20 characters or more
            "382-jzb-798": True,  # a marketing-automation account number
            "20840086p": True,  # an advertiser's pixel host
            "pixel": False,
            "us-east-1.event.prod": False,
            "b1h-apac1": False,
            "js-na3": False,
            "load77": False,
            "123": False,  # too short to name one customer
        }
        for name, expected in cases.items():
            with self.subTest(name=name):
                self.assertEqual(tool.is_per_customer(name), expected)


def lists_from(tool, text):
    rules, cancelled = [], set()
    tool.filterlists.parse_rules(textwrap.dedent(text).splitlines(), "fixture", rules, cancelled)
    return tool.filterlists.assemble(rules, cancelled, "fixture", tool.filterlists.PublicSuffixes(["com"]))


class Tail(Fixture):
    RULES = """
        ||ads.com^
        ||counter.com^$third-party
        ||shared.com^
        @@||shared.com^$domain=news.com
        ||stand.com^
        ||tag.stand.com/t.js$script,redirect=noopjs,domain=shop.com
        ||open.com^
        @@||open.com^
    """

    def test_the_list_takes_by_rule_only_what_the_filter_lists_block_everywhere_as_a_page_too(self):
        lists = lists_from(self.tool, self.RULES)
        cases = {
            "x.ads.com": True,
            "x.counter.com": False,  # third party only: people may open it as a site
            "x.shared.com": False,  # a site needs the domain
            "tag.stand.com": False,  # answered with a stand-in on a site
            "x.stand.com": True,  # the stand-in is for another name
            "x.open.com": False,  # let through everywhere
            "x.other.com": False,  # blocked by no list
        }
        for host, expected in cases.items():
            with self.subTest(host=host):
                self.assertEqual(self.tool.takes_by_rule(lists, host), expected)

    def test_the_names_come_by_their_domains_prevalence_without_the_held_the_gone_and_those_said_to_be_out(self):
        lists = lists_from(self.tool, "||small.com^\n||big.com^\n||gone.com^")
        self.write_record("small.com", 0.1, ["s1", "s2", "acme-d"])
        self.write_record("big.com", 0.3, ["b1", "b2", "b3", "b4"])
        self.write_record("gone.com", 0.5, ["g1"])
        results, _ = self.tool.measure_all(["small.com", "big.com", "gone.com"], {"b2.big.com"},
                                           self.tool.filterlists.NeverList([]), offline=True)
        filterlists = self.tool.filterlists
        out = filterlists.SaidToBeOut({"b4.big.com"}, [filterlists.name_pattern("<publisher>-d.small.com")])
        self.assertEqual(self.tool.tail(results, lists, out, gone={"gone.com"}),
                         ["b1.big.com", "b3.big.com", "s1.small.com", "s2.small.com"])

    def test_steps_are_taken_while_each_adds_enough_to_the_wider_figure_and_the_list_has_room(self):
        curve = [(0, 50.0, 50.0), (100, 51.0, 51.0), (200, 51.1, 51.2), (300, 51.1, 51.25), (350, 51.1, 51.9)]
        self.assertEqual(self.tool.tail_stop(curve, room=1000), 200)
        self.assertEqual(self.tool.tail_stop(curve, room=150), 100)
        self.assertEqual(self.tool.tail_stop(curve[:2], room=1000), 100)
        self.assertEqual(self.tool.tail_stop(curve[:1], room=1000), 0)

    def test_the_curve_adds_the_names_in_order_in_steps_and_ends_with_all(self):
        self.write_record("big.com", 0.5, ["a", "b", "c"])
        results, _ = self.tool.measure_all(["big.com"], set(), self.tool.filterlists.NeverList([]), offline=True)
        curve = self.tool.tail_curve(["a.big.com", "b.big.com", "c.big.com"], results, results, step=2)
        self.assertEqual([count for count, _, _ in curve], [0, 2, 3])
        self.assertAlmostEqual(curve[1][2], 100 * 2 / 3)
        self.assertAlmostEqual(curve[2][1], 100.0)


class Figure(Fixture):
    LISTED = {"a.big.com", "x.small.com", "p.part.com"}

    def measure(self, domains):
        return self.tool.measure_all(domains, self.LISTED, self.tool.filterlists.NeverList(["never.com"]), offline=True)

    def test_the_figure_weighs_each_domains_share_by_its_prevalence(self):
        self.write_record("big.com", 0.3, ["a", "b"])
        self.write_record("small.com", 0.1, ["x", "y"])
        self.write_record("never.com", 0.5, ["ads"])
        # One name per customer on its own does not leave the domain out; more than 40 do.
        self.write_record("crowd.com", 0.9, [str(n) for n in range(1000, 1041)])
        results, unavailable = self.measure(["big.com", "small.com", "never.com", "crowd.com", "absent.com"])
        figure = self.tool.figure(results)
        by_domain = {r["domain"]: r for r in results}
        self.assertEqual(by_domain["never.com"]["left_out"], "no name left")
        self.assertEqual(by_domain["crowd.com"]["left_out"], "41 per-customer names")
        self.assertEqual(unavailable, [("absent.com", "not fetched")])
        # big.com holds 1 of 2 names at weight 0.3, small.com its 1 of 2 at 0.1.
        self.assertAlmostEqual(figure["percent"], 100 * (0.3 * 0.5 + 0.1 * 0.5) / 0.4)
        self.assertEqual((figure["held_names"], figure["names"]), (2, 4))

    def test_a_domain_known_only_in_part_lowers_only_the_lower_bound(self):
        self.write_record("big.com", 0.3, ["a"])
        self.write_record("part.com", 0.1, ["p", "q"], excerpt=True)
        results, _ = self.measure(["big.com", "part.com"])
        figure = self.tool.figure(results)
        self.assertAlmostEqual(figure["percent"], 100.0)
        self.assertAlmostEqual(figure["at_least"], 100 * 0.3 / 0.4)

    def test_a_domain_without_a_us_record_is_named_as_such(self):
        path = self.cache / "domains" / "US" / "none.com.missing"
        path.parent.mkdir(parents=True)
        path.write_text("no record in domains/US\n")
        self.assertEqual(self.measure(["none.com"]), ([], [("none.com", "none")]))


if __name__ == "__main__":
    unittest.main()
