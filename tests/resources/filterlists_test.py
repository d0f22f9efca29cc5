"""Checks of how scripts/list-report reads filter lists and the block list, on small fixtures."""

import contextlib
import io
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
    return filterlists.assemble(rules, cancelled, "fixture", SUFFIXES)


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
        ||alias.com^$third-party,script
        ||alias.com^$script,3p,badfilter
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
            "alias.com": False,  # cancelled under another spelling and order of its options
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


class SiteRules(unittest.TestCase):
    """The rules that show a site needs a host: a hosts file cannot let a name through on
    one site or answer it with a stand-in, so such a name breaks those sites."""

    CASES = [
        # (rules, host, the kind filterlists.py finds at exactly that host)
        (["@@||video.example.com^$xhr,domain=player.example"], "video.example.com",
         filterlists.SITE_EXCEPTION),
        (["@@||cdn.example.com^$script,from=news.example"], "cdn.example.com",
         filterlists.SITE_EXCEPTION),
        (["@@||tag.example.com/player.js"], "tag.example.com", filterlists.PATH_EXCEPTION),
        (["@@||tag.example.com^*/player.js$script,third-party"], "tag.example.com",
         filterlists.PATH_EXCEPTION),
        # Only for opening a page of the host, as a person does: not a function let
        # through on every site.
        (["@@||ads.example.com/prefs/*/opt*?continue$doc"], "ads.example.com",
         filterlists.PAGE_EXCEPTION),
        (["@@||ads.example.com/prefs/$document,script"], "ads.example.com",
         filterlists.PATH_EXCEPTION),
        (["||lib.example.com/lib.js$script,redirect=noop.js"], "lib.example.com",
         filterlists.STAND_IN),
        (["||px.example.com^$image,redirect-rule=1x1.gif,domain=a.example"], "px.example.com",
         filterlists.STAND_IN),
        (["@@||open.example.com^"], "open.example.com", None),  # a global exception
        (["@@||spared.example.com^$domain=~a.example"], "spared.example.com", None),
        (["@@||hidden.example.com^$generichide"], "hidden.example.com", None),
        (["@@||csp.example.com^$csp"], "csp.example.com", None),
        (["||plain.example.com^", "||plain.example.com^$3p"], "plain.example.com", None),
        # Only a rule at exactly the listed name counts, not one at a name above it.
        (["@@||parent.example.com/x.js$domain=a.example"], "child.parent.example.com", None),
        (["@@||gone.example.com^$domain=a.example",
          "@@||gone.example.com^$domain=a.example,badfilter"], "gone.example.com", None),
        (["@@||gone.example.com/get/$subdocument,domain=a.example",
          "@@||gone.example.com/get/$frame,domain=a.example,badfilter"], "gone.example.com", None),
        (["@@||kept.example.com/get/$subdocument,domain=a.example",
          "@@||kept.example.com/get/$frame,domain=b.example,badfilter"], "kept.example.com",
         filterlists.SITE_EXCEPTION),
    ]

    def test_finds_each_kind_of_rule_at_exactly_its_host(self):
        for rules, host, kind in self.CASES:
            with self.subTest(rules=rules):
                lists = lists_from("\n".join(rules))
                found = {r.kind for r in lists.site_rules.get(host, [])}
                self.assertEqual(found, {kind} if kind else set())

    def test_a_global_exception_still_counts_as_one(self):
        lists = lists_from("@@||open.example.com^\n@@||tag.example.com/player.js\n")
        self.assertIsNotNone(lists.exception_for("open.example.com"))
        self.assertIsNone(lists.exception_for("tag.example.com"))  # only its path


class ThirdPartyOnly(unittest.TestCase):
    CASES = [
        # (rules, host, blocked only where the site is not the page itself)
        (["||tracker.com^$third-party"], "tracker.com", True),
        (["||tracker.com^$3p"], "www.tracker.com", True),  # the rule covers the names below
        (["||tracker.com^$~first-party"], "tracker.com", True),
        (["||scripts.com^$script,xhr"], "scripts.com", True),  # the page itself still loads
        (["||pages.com^"], "pages.com", False),
        (["||both.com^$3p", "||both.com^"], "both.com", False),
        (["||doc.com^$script,document"], "doc.com", False),
        (["||allbut.com^$~script"], "allbut.com", False),
        (["||parent.com^", "||sub.parent.com^$3p"], "sub.parent.com", False),
        (["||other.com^$3p"], "unblocked.com", False),  # blocked by nothing at all
    ]

    def test_blocked_only_off_site(self):
        for rules, host, off_site in self.CASES:
            with self.subTest(rules=rules, host=host):
                self.assertEqual(lists_from("\n".join(rules)).blocked_only_off_site(host), off_site)

    def test_only_the_bare_and_www_names_are_a_sites_own(self):
        cases = {"vendor.com": True, "www.vendor.com": True, "pixel.vendor.com": False,
                 "www.pixel.vendor.com": False, "vendor.co.uk": True, "www.vendor.co.uk": True}
        for host, own in cases.items():
            with self.subTest(host=host):
                self.assertEqual(filterlists.is_site_name(SUFFIXES, host), own)


class KeptOut(unittest.TestCase):
    LISTS = """
        ||vendor.com^$third-party
        ||cdn.vendor.com^
        ||ads.example.com^
        @@||ads.example.com/player.js$domain=tv.example
        ||tag.other.com^
        ||tag.other.com/t.js$script,redirect=noop.js
        ||www.seen.com^$3p
        """
    ENTRIES = """
        # Vendor's pixel.
        0.0.0.0 pixel.vendor.com
        0.0.0.0 vendor.com
        0.0.0.0 www.vendor.com
        # Filter lists let ads.example.com through on tv.example, which refuses its
        # videos to anyone who blocks its ads.
        # Breaks without ads.example.com: tv.example's videos.
        0.0.0.0 ads.example.com
        0.0.0.0 tag.other.com

        # Browsers post hits to www.seen.com itself on other sites.
        0.0.0.0 www.seen.com
        """

    def findings(self, entries):
        report = load_report()
        return {e.host: (why, reason is not None)
                for e, why, _, reason in report.kept_out_findings(lists_from(self.LISTS), entries)}

    def test_the_report_names_each_kept_out_entry_and_whether_a_comment_explains_it(self):
        self.assertEqual(self.findings(block_list(self.ENTRIES)), {
            "vendor.com": (filterlists.OWN_SITE, False),
            "www.vendor.com": (filterlists.OWN_SITE, False),
            "ads.example.com": (filterlists.NEEDED_BY_SITES, True),
            "tag.other.com": (filterlists.NEEDED_BY_SITES, False),
            "www.seen.com": (filterlists.OWN_SITE, True),
        })

    def test_the_check_fails_on_an_unexplained_one_and_passes_without_them(self):
        report = load_report()
        lists = lists_from(self.LISTS)
        failing = block_list(self.ENTRIES)
        passing = [e for e in failing if e.host not in ("vendor.com", "www.vendor.com", "tag.other.com")]
        with contextlib.redirect_stdout(io.StringIO()) as out:
            self.assertFalse(report.print_report(lists, failing, filterlists.NeverList([]), True))
        self.assertIn("line 4: vendor.com [NOT EXPLAINED]", out.getvalue())
        self.assertIn("tag.other.com [NOT EXPLAINED] (fixture: ||tag.other.com/t.js", out.getvalue())
        readme = f"{report.TABLE_START}\n{report.breakage_table(passing)}{report.TABLE_END}\n"
        with contextlib.redirect_stdout(io.StringIO()):
            self.assertTrue(report.print_report(lists, passing, filterlists.NeverList([]), True, readme))

    def test_a_name_a_site_needs_also_needs_a_breaks_note(self):
        report = load_report()
        entries = [e for e in block_list(self.ENTRIES.replace(
            "        # Breaks without ads.example.com: tv.example's videos.\n", ""))
            if e.host == "ads.example.com"]
        readme = f"{report.TABLE_START}\n{report.breakage_table(entries)}{report.TABLE_END}\n"
        with contextlib.redirect_stdout(io.StringIO()) as out:
            self.assertFalse(report.print_report(lists_from(self.LISTS), entries,
                                                 filterlists.NeverList([]), True, readme))
        self.assertIn("ads.example.com [NO BREAKS NOTE]", out.getvalue())

    def test_the_lacking_hosts_leave_out_the_kept_out_ones(self):
        report = load_report()
        entries = block_list("0.0.0.0 pixel.vendor.com\n")
        _, _, _, missing = report.findings(lists_from(self.LISTS), entries, filterlists.NeverList([]))
        self.assertEqual([r.host for r in missing["vendor.com"]], ["cdn.vendor.com"])


class BreakageNotes(unittest.TestCase):
    ENTRIES = """
        # Kept for its reach.
        # Breaks without tag.example.com: the player of tv.example,
        #   which waits for it, and
        #   radio.example.
        # Not a continuation: this sentence is the paragraph's own.
        #   Nor is this, after it.
        0.0.0.0 tag.example.com
        :: tag.example.com
        # Breaks without other.example.com: a note for a name not listed here.
        0.0.0.0 pixel.example.com

        # Breaks without tag.example.com: another paragraph's note counts not.
        0.0.0.0 third.example.com
        """

    def test_a_note_and_its_continued_lines_belong_to_the_host_it_names(self):
        notes = {e.host: filterlists.breakage_note(e) for e in block_list(self.ENTRIES)}
        self.assertEqual(notes, {
            "tag.example.com": "the player of tv.example, which waits for it, and radio.example.",
            "pixel.example.com": None,
            "third.example.com": None,
        })

    def test_the_table_has_a_row_for_each_note_in_the_lists_order(self):
        report = load_report()
        self.assertEqual(report.breakage_table(block_list(self.ENTRIES)).splitlines()[2:], [
            "| `tag.example.com` | the player of tv.example, which waits for it, and radio.example. |"])


class RuleChecks(unittest.TestCase):
    """What the check refuses beyond the filter lists' kinds of rule."""

    LISTS = """
        ||stream.example.com^
        @@||stream.example.com/ssai/
        ||ads.example.com^
        ||counter.portal.com^
        """
    ENTRIES = """
        # Breaks without stream.example.com: every programme with stitched-in ads.
        0.0.0.0 stream.example.com
        # The portal's counter.
        0.0.0.0 counter.portal.com
        # Not blocked: www.portal.com, the portal itself. Its ad host is blocked.
        0.0.0.0 ads.example.com
        """

    def report_of(self, entries, never, readme=None):
        report = load_report()
        if readme is None:
            readme = f"{report.TABLE_START}\n{report.breakage_table(entries)}{report.TABLE_END}\n"
        with contextlib.redirect_stdout(io.StringIO()) as out:
            passed = report.print_report(lists_from(self.LISTS), entries, never, True, readme)
        return passed, out.getvalue()

    def test_a_path_let_through_on_every_site_is_refused_whatever_its_comment(self):
        passed, out = self.report_of(block_list(self.ENTRIES), filterlists.NeverList([]))
        self.assertFalse(passed)
        self.assertIn("line 3: stream.example.com (fixture: @@||stream.example.com/ssai/)", out)
        others = [e for e in block_list(self.ENTRIES) if e.host != "stream.example.com"]
        self.assertTrue(self.report_of(others, filterlists.NeverList([]))[0])

    def test_a_never_list_exception_is_for_a_host_the_list_holds(self):
        entries = [e for e in block_list(self.ENTRIES) if e.host != "stream.example.com"]
        cases = [
            (["counter.portal.com"], True),
            (["counter.portal.com", "ads.portal.com"], False),
        ]
        for allowed, passes in cases:
            with self.subTest(allowed=allowed):
                passed, out = self.report_of(entries, filterlists.NeverList(["portal.com"], allowed))
                self.assertEqual(passed, passes)
                self.assertEqual("!ads.portal.com" in out, not passes)

    def test_a_host_that_a_comment_calls_not_blocked_may_not_be_listed(self):
        cases = [
            ("# Not blocked: counter.portal.com, which a page needs.\n", False),
            ("# Not blocked: www.portal.com. counter.portal.com is blocked.\n", True),
            ("# Not blocked: www.portal.com. Nor counter.portal.com: a page needs it.\n", False),
            ("# Not blocked: the-portal.com or counter.portal.com.au.\n", True),
        ]
        for comment, passes in cases:
            with self.subTest(comment=comment):
                entries = block_list(comment + "0.0.0.0 counter.portal.com\n")
                self.assertEqual(self.report_of(entries, filterlists.NeverList([]))[0], passes)

    def test_not_blocked_sentences_name_hosts_and_written_patterns_of_names(self):
        with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
            f.write(textwrap.dedent("""\
                # Not blocked: OpenX's hosts of one publisher each
                # (<publisher>-d.openx.net). Nor s<site id>.sc.origins.en25.com or
                # clicks.example.com, or the r<n>---sn-<node>.c.2mdn.net hosts.
                # ads.example.com is blocked.
                0.0.0.0 ads.example.com

                # Eloqua's p<nn>.sc.origins.en25.com, which stay in.
                0.0.0.0 p01.sc.origins.en25.com
            """))
        try:
            out = filterlists.load_said_to_be_out(Path(f.name))
        finally:
            os.unlink(f.name)
        cases = {
            "foxnews-d.openx.net": True,
            "d.openx.net": False,  # the stand-in is never empty
            "a.b-d.openx.net": False,  # nor does it span a dot
            "s123.sc.origins.en25.com": True,
            "p01.sc.origins.en25.com": False,  # named outside a "Not blocked" sentence
            "clicks.example.com": True,
            "r4---sn-vgqsknze.c.2mdn.net": True,  # two stand-ins in one label
            "ads.example.com": False,
        }
        for host, expected in cases.items():
            with self.subTest(host=host):
                self.assertEqual(out.covers(host), expected)

    def test_the_readmes_table_must_be_what_the_notes_make(self):
        report = load_report()
        entries = [e for e in block_list(self.ENTRIES) if e.host != "stream.example.com"]
        entries += block_list("# Breaks without ads.example.com: news.example.\n0.0.0.0 ads.example.com\n")
        table = report.breakage_table(entries)
        cases = [
            (f"Intro.\n{report.TABLE_START}\n{table}{report.TABLE_END}\nMore.\n", True),
            (f"{report.TABLE_START}\n{table.replace('news.example', 'old.example')}{report.TABLE_END}\n",
             False),
            (f"{report.TABLE_START}\n{report.TABLE_END}\n", False),
            (table, False),  # no markers
        ]
        for readme, passes in cases:
            with self.subTest(readme=readme):
                self.assertEqual(self.report_of(entries, filterlists.NeverList([]), readme)[0], passes)


class NeverListExceptions(unittest.TestCase):
    def test_an_exact_host_exception_lets_that_host_alone_through(self):
        with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
            f.write("yandex.ru  # search\n# mc.yandex.ru serves only Metrica.\n!mc.yandex.ru\n")
        try:
            never = filterlists.load_never_list(Path(f.name))
        finally:
            Path(f.name).unlink()
        self.assertEqual((never.suffixes, never.allowed), (["yandex.ru"], ["mc.yandex.ru"]))
        cases = {"mc.yandex.ru": False, "yandex.ru": True, "www.yandex.ru": True,
                 "a.mc.yandex.ru": True, "example.com": False}
        for host, covered in cases.items():
            with self.subTest(host=host):
                self.assertEqual(never.covers(host), covered)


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
        unblocked, excepted, services, missing = report.findings(lists, entries, filterlists.NeverList([]))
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
        _, _, _, missing = report.findings(lists, entries, filterlists.NeverList(["click.example.com"]))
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
