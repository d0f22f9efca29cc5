"""Checks of how scripts/list-report reads filter lists and the block list, on small fixtures."""

import os
import runpy
import subprocess
import sys
import tempfile
import textwrap
import types
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools" / "blocklist"))
import filterlists  # noqa: E402


def load_report():
    # The script's functions, without running its main: it has no .py name to import by.
    names = runpy.run_path(str(ROOT / "scripts" / "list-report"), run_name="list_report")
    return types.SimpleNamespace(**names)


SUFFIXES = filterlists.PublicSuffixes(["com", "uk", "co.uk", "*.ck", "!www.ck"])


def lists_from(text):
    rules, cancelled = [], set()
    filterlists.parse_rules(textwrap.dedent(text).splitlines(), "fixture", rules, cancelled)
    blocks, exceptions = {}, {}
    for exception, rule in rules:
        if rule.text not in cancelled:
            (exceptions if exception else blocks).setdefault(rule.host, rule)
    return filterlists.FilterLists("fixture", blocks, exceptions, SUFFIXES)


def block_list(text):
    with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
        f.write(textwrap.dedent(text))
    try:
        return filterlists.load_block_list(Path(f.name))
    finally:
        Path(f.name).unlink()


class FilterRules(unittest.TestCase):
    LISTS = """
        ! a comment
        ||plain.com^
        ||thirdparty.com^$third-party
        ||onesite.com^$domain=news.com
        ||sparing.com^$3p,domain=~sparing.co.uk|~sparing.de
        ||mixed.com^$domain=~a.com|b.com
        ||rewritten.com^$csp=script-src 'none'
        ||cancelled.com^$3p
        ||cancelled.com^$3p,badfilter
        ||twice.com^$3p
        ||twice.com^
        ||twice.com^$3p,badfilter
        ||path.com/ads/
        ||sub.parent.com^
        @@||let-through.com^$~third-party
        @@||hide-only.com^$generichide
        @@||one-site-exception.com^$domain=news.com
        """

    def test_host_rules_that_hold_on_every_site_block(self):
        lists = lists_from(self.LISTS)
        cases = {
            "plain.com": True,
            "ads.plain.com": True,  # a rule covers the names below its host
            "thirdparty.com": True,
            "onesite.com": False,  # only on news.com
            "sparing.com": True,  # everywhere but the sites it spares
            "mixed.com": False,
            "rewritten.com": False,  # changes the response, blocks nothing
            "cancelled.com": False,
            "twice.com": True,  # the rule without the cancelled options still holds
            "path.com": False,
            "parent.com": False,  # a rule does not cover the names above it
            "sub.parent.com": True,
        }
        for host, blocked in cases.items():
            with self.subTest(host=host):
                self.assertEqual(lists.blocking_rule(host) is not None, blocked)

    def test_only_exceptions_for_every_site_that_let_requests_through_count(self):
        lists = lists_from(self.LISTS)
        self.assertIsNotNone(lists.exception_for("cdn.let-through.com"))
        self.assertIsNone(lists.exception_for("hide-only.com"))
        self.assertIsNone(lists.exception_for("one-site-exception.com"))


class ReasonComments(unittest.TestCase):
    ENTRIES = """
        # --- Section ---
        # Not blocked: ad.example.com. The click goes through it.
        0.0.0.0 example.com
        0.0.0.0 www.example.com
        # Kept: kept.example.net serves ads only.
        0.0.0.0 kept.example.net
        # plain.example.org is named here, but a blank line follows.

        0.0.0.0 plain.example.org
        """

    def test_a_comment_counts_for_the_hosts_it_names_in_its_paragraph(self):
        entries = {e.host: e for e in block_list(self.ENTRIES)}
        self.assertIsNone(filterlists.reason_comment(entries["example.com"]))  # names ad.example.com
        self.assertIsNone(filterlists.reason_comment(entries["www.example.com"]))
        self.assertIsNotNone(filterlists.reason_comment(entries["kept.example.net"]))
        self.assertIsNone(filterlists.reason_comment(entries["plain.example.org"]))

    def test_the_report_finds_unblocked_and_excepted_entries(self):
        report = load_report()
        lists = lists_from("""
            ||example.com^
            @@||www.example.com^
            """)
        entries = block_list(self.ENTRIES)
        unblocked, excepted, services, missing = report.findings(lists, entries, never=[])
        self.assertEqual([e.host for e in unblocked], ["plain.example.org"])
        self.assertEqual([(e.host, x.host) for e, x, _ in excepted], [("www.example.com", "www.example.com")])
        self.assertEqual(services["example.com"], {"example.com", "www.example.com"})

    def test_the_report_names_listed_services_hosts_that_the_list_lacks(self):
        report = load_report()
        lists = lists_from("""
            ||example.com^
            ||pixel.example.com^
            ||click.example.com^
            ||other.com^
            """)
        entries = block_list("0.0.0.0 example.com\n")
        _, _, _, missing = report.findings(lists, entries, never=["click.example.com"])
        self.assertEqual({s: [r.host for r in rules] for s, rules in missing.items()},
                         {"example.com": ["pixel.example.com"]})


class BothAddresses(unittest.TestCase):
    ENTRIES = """
        # Kept: kept.example.net serves ads only.
        0.0.0.0 kept.example.net
        :: kept.example.net
        0.0.0.0 example.com
        :: example.com
        """

    def test_a_name_on_both_addresses_is_one_entry_and_keeps_its_reason(self):
        entries = block_list(self.ENTRIES)
        self.assertEqual([(e.host, e.line) for e in entries], [("kept.example.net", 3), ("example.com", 5)])
        self.assertIsNotNone(filterlists.reason_comment(entries[0]))
        self.assertIsNone(filterlists.reason_comment(entries[1]))

    def test_the_lines_are_counted_apart_from_the_names(self):
        with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
            f.write(textwrap.dedent(self.ENTRIES))
        try:
            self.assertEqual(filterlists.count_entry_lines(Path(f.name)), 4)
        finally:
            Path(f.name).unlink()


class Fetching(unittest.TestCase):
    def test_without_apt_the_check_says_it_is_skipped_and_why(self):
        with tempfile.TemporaryDirectory() as cache, tempfile.TemporaryDirectory() as empty_path:
            env = dict(os.environ, HQ_FILTER_LISTS_DIR=cache, PATH=empty_path)
            run = subprocess.run([sys.executable, str(ROOT / "scripts" / "list-report"), "--check"],
                                 env=env, capture_output=True, text=True)
        self.assertEqual(run.returncode, 77, run.stdout + run.stderr)
        self.assertIn("Skipped: the filter lists cannot be had: apt-get is not installed", run.stdout)


class Services(unittest.TestCase):
    def test_registrable_domain_follows_the_public_suffix_rules(self):
        cases = {
            "a.b.example.com": "example.com",
            "example.com": "example.com",
            "ads.example.co.uk": "example.co.uk",
            "x.y.foo.ck": "y.foo.ck",  # *.ck makes foo.ck a suffix
            "a.www.ck": "www.ck",  # !www.ck makes www.ck registrable
        }
        for host, service in cases.items():
            with self.subTest(host=host):
                self.assertEqual(SUFFIXES.registrable_domain(host), service)


if __name__ == "__main__":
    unittest.main()
