"""The block list measured against the filter lists that Debian ships with uBlock Origin.

The lists come from Debian's webext-ublock-origin-firefox package, fetched with
`apt-get download` and unpacked with `dpkg-deb -x` under build/filter-lists/; nothing
is installed. What is used of them:

- host rules, "||host^" with or without options, as long as no option ties them to
  the sites they apply on (domain=, from=, to=, denyallow=) and the rule blocks
  rather than rewrites (csp=, removeparam= and the like block nothing);
- host exceptions, "@@||host^" without such an option: they let the host through on
  every site, unless they only switch off element hiding;
- the rules that show a site needs a host, anchored at that exact host: an exception
  tied to some sites ("@@||host^$domain=site", "from=" likewise), an exception for a
  path ("@@||host/player.js"), and a blocking rule that answers with a stand-in
  ("||host/tag.js$redirect=noop.js", "redirect-rule=" likewise). A hosts file can do
  neither, so a listed host with such a rule breaks those sites. An exception for a
  path on every site lets that function through everywhere, so such a host is
  refused; one that only lets a person open a page of the host ("$doc") is not;
- whether the rules that block a host keep a person from opening it as a site: a rule
  limited to third-party requests ("$third-party", "$3p") or to resource types other
  than the page ("$script") leaves the site reachable;
- the public suffix list that ships in the same package, to tell a service's own
  domain (doubleclick.net) from the hosts below it.

Used by scripts/list-report and by tools/blocklist/measure-reach.
"""

from __future__ import annotations

import dataclasses
import os
import re
import shutil
import subprocess
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
BLOCK_LIST = ROOT / "resources" / "ad_hosts.txt"
NEVER_LIST = ROOT / "resources" / "never_block.txt"
# HQ_FILTER_LISTS_DIR puts the fetched package elsewhere (the tests use it).
CACHE = Path(os.environ.get("HQ_FILTER_LISTS_DIR") or ROOT / "build" / "filter-lists")

PACKAGE = "webext-ublock-origin-firefox"
ASSETS = "usr/share/mozilla/extensions/{ec8030f7-c20a-464f-9b0e-13a3a9e97384}/uBlock0@raymondhill.net/assets"

# The lists read, by their path under ASSETS. uBlock's badlists.txt names lists
# to refuse and holds no filters.
LISTS = {
    "EasyList": "thirdparties/easylist/easylist.txt",
    "EasyPrivacy": "thirdparties/easylist/easyprivacy.txt",
    "uBlock filters": "ublock/filters.min.txt",
    "uBlock privacy": "ublock/privacy.min.txt",
    "uBlock badware": "ublock/badware.min.txt",
    "uBlock quick fixes": "ublock/quick-fixes.min.txt",
    "uBlock unbreak": "ublock/unbreak.min.txt",
}
PUBLIC_SUFFIXES = "thirdparties/publicsuffix.org/list/effective_tld_names.dat"

# Each name stands on two lines together, one for each address family.
ENTRY_PREFIX = "0.0.0.0 "
IPV6_PREFIX = ":: "

# Options that tie a rule to the pages it applies on: such a rule does not hold for
# the host everywhere.
SITE_OPTIONS = {"domain", "from", "to", "denyallow"}
# Options after which a rule changes a request instead of blocking it.
REWRITING_OPTIONS = {
    "csp", "removeparam", "queryprune", "redirect-rule", "replace", "header",
    "permissions", "urlskip", "uritransform", "urltransform", "cname",
}
# Options of an exception that only switch off element hiding or scriptlets.
COSMETIC_OPTIONS = {
    "elemhide", "ehide", "generichide", "ghide", "specifichide", "shide",
    "content", "jsinject", "genericblock",
}

# Options that limit a rule to requests made from other sites.
THIRD_PARTY_OPTIONS = {"third-party", "3p", "~first-party", "~1p", "strict3p", "strict-third-party"}
# Options that name the page itself among the requests a rule applies to.
PAGE_OPTIONS = {"document", "doc", "all"}
# Resource types; a rule that names some of them, and not the page, lets the page load.
TYPE_OPTIONS = {
    "script", "image", "stylesheet", "css", "xmlhttprequest", "xhr", "subdocument",
    "frame", "media", "font", "object", "ping", "beacon", "websocket", "other",
    "popup", "popunder", "webrtc", "inline-script", "inline-font",
}

# Names that uBlock Origin reads as the same option; a badfilter rule cancels a rule
# that spells its options otherwise, or in another order.
OPTION_ALIASES = {
    "3p": "third-party", "~first-party": "third-party", "~1p": "third-party",
    "1p": "first-party", "~third-party": "first-party", "~3p": "first-party",
    "frame": "subdocument", "xhr": "xmlhttprequest", "css": "stylesheet",
    "doc": "document", "ghide": "generichide", "ehide": "elemhide",
    "shide": "specifichide", "from": "domain", "rewrite": "redirect",
}

HOST_RULE = re.compile(r"^(@@)?\|\|([a-z0-9.-]+)\^(?:\$(.*))?$")
# A rule anchored at a host, with or without a path after it.
ANCHORED_RULE = re.compile(r"^(@@)?\|\|([a-z0-9.-]+)([\^/:?*|][^$]*)?(?:\$(.*))?$")

# The kinds of rule that show a site needs a host (see the docstring).
SITE_EXCEPTION = "site exception"
PATH_EXCEPTION = "path exception"  # on every site: the host is refused
PAGE_EXCEPTION = "page exception"  # a path on every site, but only to open it as a page
STAND_IN = "stand-in"


class Unavailable(Exception):
    """The filter lists cannot be had here: the text says why."""


@dataclasses.dataclass(frozen=True)
class Rule:
    host: str
    text: str
    source: str  # the list's name
    kind: str = ""  # for the rules in FilterLists.site_rules: SITE_EXCEPTION, ...


@dataclasses.dataclass
class FilterLists:
    version: str
    blocks: dict[str, Rule]  # host -> one rule that blocks it and all below it
    exceptions: dict[str, Rule]  # host -> one global exception for it
    suffixes: "PublicSuffixes"
    # host -> the rules at exactly that host that show some site needs it
    site_rules: dict[str, list[Rule]] = dataclasses.field(default_factory=dict)
    # hosts with a blocking rule that also blocks opening them as a site
    page_blocks: set[str] = dataclasses.field(default_factory=set)

    def blocking_rule(self, host: str) -> Rule | None:
        for name in parents(host):
            if name in self.blocks:
                return self.blocks[name]
        return None

    def exception_for(self, host: str) -> Rule | None:
        for name in parents(host):
            if name in self.exceptions:
                return self.exceptions[name]
        return None

    def blocked_only_off_site(self, host: str) -> bool:
        """True when filter lists block the host, but none of their rules keeps a person
        from opening it: they block it only as a third party or only some resources."""
        return self.blocking_rule(host) is not None and not any(
            name in self.page_blocks for name in parents(host))


def parents(host: str):
    """The host itself, then each name above it down to two labels."""
    labels = host.split(".")
    for i in range(len(labels) - 1):
        yield ".".join(labels[i:])


def falls_under(host: str, suffix: str) -> bool:
    return host == suffix or host.endswith("." + suffix)


# ---------------------------------------------------------------------------
# Fetching


def unpacked_package(refresh: bool = False) -> Path:
    """The unpacked package under build/filter-lists/, fetched when missing.

    Raises Unavailable when apt-get or dpkg-deb is missing or the download fails.
    """
    tree = CACHE / "package"
    if (tree / ASSETS).is_dir() and not refresh:
        return tree
    for tool in ("apt-get", "dpkg-deb"):
        if shutil.which(tool) is None:
            raise Unavailable(f"{tool} is not installed (not a Debian system?)")
    CACHE.mkdir(parents=True, exist_ok=True)
    # Download and unpack beside the cache, then move the tree into place in one
    # rename, so that a run cut short or a second run at once leaves no half tree.
    with tempfile.TemporaryDirectory(dir=CACHE, prefix="fetch-") as work:
        download = subprocess.run(
            ["apt-get", "download", PACKAGE],
            cwd=work, capture_output=True, text=True,
        )
        debs = sorted(Path(work).glob(f"{PACKAGE}_*.deb"))
        if download.returncode != 0 or not debs:
            reason = (download.stderr or download.stdout).strip().splitlines()
            raise Unavailable(
                f"apt-get download {PACKAGE} failed: "
                + (reason[-1] if reason else f"exit status {download.returncode}")
            )
        unpacked = Path(work) / "package"
        unpack = subprocess.run(
            ["dpkg-deb", "-x", str(debs[0]), str(unpacked)], capture_output=True, text=True
        )
        if unpack.returncode != 0:
            raise Unavailable(f"dpkg-deb -x {debs[0].name} failed: {unpack.stderr.strip()}")
        (unpacked / "VERSION").write_text(debs[0].name.split("_")[1] + "\n")
        old = CACHE / f"old-{os.getpid()}"
        if tree.exists():
            tree.rename(old)
        unpacked.rename(tree)
        shutil.rmtree(old, ignore_errors=True)
    return tree


# ---------------------------------------------------------------------------
# Parsing


def parse_options(text: str | None) -> dict[str, str]:
    options = {}
    for option in (text or "").split(","):
        name, _, value = option.strip().partition("=")
        if name:
            options[name] = value
    return options


def applies_everywhere(options: dict[str, str]) -> bool:
    """True unless an option limits the rule to some sites; "domain=~a.com|~b.com",
    which only spares the named sites, still holds everywhere else."""
    for name in SITE_OPTIONS & options.keys():
        if name == "denyallow" or any(not d.startswith("~") for d in options[name].split("|")):
            return False
    return True


def blocks_the_page(options: dict[str, str]) -> bool:
    """True when a blocking rule with these options also stops a person opening the host."""
    if THIRD_PARTY_OPTIONS & options.keys():
        return False
    types = TYPE_OPTIONS & options.keys()
    return not types or bool(PAGE_OPTIONS & options.keys())


def site_rule_kind(exception: bool, path: str, options: dict[str, str]) -> str | None:
    """SITE_EXCEPTION, PATH_EXCEPTION or STAND_IN for a rule that shows some site needs
    the host it is anchored at; None for any other rule."""
    if not exception:
        return STAND_IN if {"redirect", "redirect-rule"} & options.keys() else None
    if options and options.keys() <= COSMETIC_OPTIONS | REWRITING_OPTIONS:
        return None  # lets nothing through that was blocked
    if not applies_everywhere(options):
        return SITE_EXCEPTION
    if path.rstrip("^|*"):
        types = (TYPE_OPTIONS | PAGE_OPTIONS) & options.keys()
        return PAGE_EXCEPTION if types and types <= PAGE_OPTIONS else PATH_EXCEPTION
    return None


def rule_key(text: str) -> tuple[str, frozenset[str]]:
    """A rule as uBlock Origin compares it for badfilter: its pattern and the set of its
    options, each by its canonical name, badfilter itself left out."""
    pattern, _, option_text = text.partition("$")
    options = set()
    for option in option_text.split(","):
        name, sep, value = option.strip().partition("=")
        if name and name != "badfilter":
            options.add(OPTION_ALIASES.get(name, name) + sep + value)
    return pattern, frozenset(options)


def parse_rules(lines, source: str, rules: list, cancelled: set) -> None:
    """Collects the host rules and host exceptions of one list that hold on every site,
    the rules that show a site needs a host, and the rules that a badfilter rule
    cancels. Each collected rule goes into `rules` as (kind, Rule), the kind being
    "block", "exception" or a site rule's kind."""
    for line in lines:
        line = line.strip()
        match = ANCHORED_RULE.match(line)
        if not match:
            continue
        exception, host, path, option_text = match.groups()
        if "." not in host or host.startswith(".") or host.endswith(".") or ".." in host:
            continue
        options = parse_options(option_text)
        if "badfilter" in options:
            # Cancels the same rule without the badfilter option, in any list.
            cancelled.add(rule_key(line))
            continue
        kind = site_rule_kind(bool(exception), path or "", options)
        if kind is not None:
            rules.append((kind, Rule(host, line, source, kind)))
        if not HOST_RULE.match(line) or not applies_everywhere(options):
            continue
        if exception and options and options.keys() <= COSMETIC_OPTIONS:
            continue
        if not exception and REWRITING_OPTIONS & options.keys():
            continue
        rules.append(("exception" if exception else "block", Rule(host, line, source)))


def assemble(rules: list, cancelled: set, version: str, suffixes: "PublicSuffixes") -> "FilterLists":
    """The FilterLists of what parse_rules collected, leaving out the cancelled rules."""
    lists = FilterLists(version, {}, {}, suffixes)
    for kind, rule in rules:
        if rule_key(rule.text) in cancelled:
            continue
        if kind == "block":
            lists.blocks.setdefault(rule.host, rule)
            if blocks_the_page(parse_options(rule.text.partition("$")[2])):
                lists.page_blocks.add(rule.host)
        elif kind == "exception":
            lists.exceptions.setdefault(rule.host, rule)
        else:
            lists.site_rules.setdefault(rule.host, []).append(rule)
    return lists


def load(tree: Path) -> FilterLists:
    rules: list[tuple[str, Rule]] = []
    cancelled: set[tuple[str, frozenset[str]]] = set()
    for source, relative in LISTS.items():
        path = tree / ASSETS / relative
        with open(path, encoding="utf-8", errors="replace") as f:
            parse_rules(f, source, rules, cancelled)
    version_file = tree / "VERSION"
    version = version_file.read_text().strip() if version_file.exists() else "unknown"
    suffixes = PublicSuffixes((tree / ASSETS / PUBLIC_SUFFIXES).read_text(encoding="utf-8").splitlines())
    return assemble(rules, cancelled, version, suffixes)


class PublicSuffixes:
    """The public suffix list's rules: plain, wildcard ("*.ck") and exception ("!www.ck")."""

    def __init__(self, lines):
        self.rules, self.wildcards, self.exceptions = set(), set(), set()
        for line in lines:
            rule = line.strip().split(" ")[0]
            if not rule or rule.startswith("//"):
                continue
            try:
                rule = rule.encode("idna").decode("ascii") if not rule.isascii() else rule
            except UnicodeError:
                continue
            if rule.startswith("!"):
                self.exceptions.add(rule[1:])
            elif rule.startswith("*."):
                self.wildcards.add(rule[2:])
            else:
                self.rules.add(rule)

    def public_suffix(self, host: str) -> str:
        labels = host.split(".")
        for i in range(len(labels)):
            name = ".".join(labels[i:])
            if name in self.exceptions:
                return ".".join(labels[i + 1:])
            if name in self.rules:
                return name
            if i + 1 < len(labels) and ".".join(labels[i + 1:]) in self.wildcards:
                return name
        return labels[-1]

    def registrable_domain(self, host: str) -> str:
        """The service's own domain: the public suffix and one label more."""
        suffix = self.public_suffix(host)
        if host == suffix:
            return host
        head = host[: -len(suffix) - 1]
        return head.split(".")[-1] + "." + suffix


# ---------------------------------------------------------------------------
# The project's own files


@dataclasses.dataclass
class Entry:
    host: str
    line: int  # 1-based
    comments: list[str]  # the comment lines above it, back to the previous blank line


def load_block_list(path: Path = BLOCK_LIST) -> list[Entry]:
    """One entry a name, at its IPv4 line; the IPv6 line beside it adds no entry."""
    entries, paragraph = [], []
    for number, raw in enumerate(path.read_text(encoding="utf-8").splitlines(), start=1):
        line = raw.strip()
        if not line:
            paragraph = []
        elif line.startswith("#"):
            paragraph.append(line)
        elif line.startswith(ENTRY_PREFIX):
            entries.append(Entry(line[len(ENTRY_PREFIX):].strip(), number, list(paragraph)))
    return entries


def count_entry_lines(path: Path = BLOCK_LIST) -> int:
    """The lines that are neither blank nor comments: two a name."""
    return sum(1 for raw in path.read_text(encoding="utf-8").splitlines()
               if raw.strip() and not raw.strip().startswith("#"))


@dataclasses.dataclass
class NeverList:
    suffixes: list[str]  # each covers the name itself and every name below it
    allowed: list[str] = dataclasses.field(default_factory=list)  # "!host": exact hosts let through

    def covers(self, host: str) -> bool:
        return host not in self.allowed and any(falls_under(host, s) for s in self.suffixes)


def load_never_list(path: Path = NEVER_LIST) -> NeverList:
    never = NeverList([])
    for raw in path.read_text(encoding="utf-8").splitlines():
        entry = raw.split("#", 1)[0].strip()
        if entry.startswith("!"):
            never.allowed.append(entry[1:])
        elif entry:
            never.suffixes.append(entry)
    return never


def is_site_name(suffixes: "PublicSuffixes", host: str) -> bool:
    """The bare or "www" name of a service's domain: the name of its own web site."""
    domain = suffixes.registrable_domain(host)
    return host in (domain, "www." + domain)


# Why the list's rules keep a name out that filter lists block.
NEEDED_BY_SITES = "needed by sites"  # FilterLists.site_rules holds rules for the name
OWN_SITE = "own site"  # a site name that filter lists block only off-site


def kept_out(lists: FilterLists, host: str) -> tuple[str, list[Rule]] | None:
    """Why the list leaves host out unless a comment explains it, with the rules that
    show it; None when nothing in the filter lists says to."""
    if host in lists.site_rules:
        return NEEDED_BY_SITES, lists.site_rules[host]
    if is_site_name(lists.suffixes, host) and lists.blocked_only_off_site(host):
        return OWN_SITE, [lists.blocking_rule(host)]
    return None


def refusing_rules(lists: FilterLists, host: str) -> list[Rule]:
    """The exceptions that let a path of host through on every site: the filter lists
    let that function through everywhere, and a hosts file cannot, so the list may not
    hold the host whatever its comment says."""
    return [r for r in lists.site_rules.get(host, []) if r.kind == PATH_EXCEPTION]


def names_host(comment: str, host: str) -> bool:
    """True when the comment names the host itself, not only a name around it."""
    pattern = r"(?<![a-z0-9.-])" + re.escape(host) + r"(?![a-z0-9-]|\.[a-z0-9])"
    return re.search(pattern, comment.lower()) is not None


def reason_comment(entry: Entry) -> str | None:
    """The comment above the entry, in its paragraph, that names it; None if there is none."""
    for comment in entry.comments:
        if names_host(comment, entry.host):
            return comment
    return None


# A host name in a comment: labels of letters, digits and hyphens, and a last label of
# letters.
HOST_IN_TEXT = re.compile(r"(?<![a-z0-9.<>-])(?:[a-z0-9-]+\.)+[a-z]{2,}(?![a-z0-9<>-]|\.[a-z0-9])")
# A name with a stand-in for part of it, as comments write the names that go one to
# each customer or server: "<publisher>-d.openx.net", "s<site id>.sc.origins.en25.com".
PART = r"(?:[a-z0-9-]*<[^<>]+>)+[a-z0-9-]*"
NAME_PATTERN_IN_TEXT = re.compile(
    rf"(?<![a-z0-9.<>-])(?:(?:{PART}|[a-z0-9-]+)\.)*{PART}(?:\.(?:{PART}|[a-z0-9-]+))*\.[a-z]{{2,}}"
    r"(?![a-z0-9<>-]|\.[a-z0-9])")
# A sentence that says names are kept off the list: "Not blocked: ...", or one that
# goes on from it, "Nor ...".
SAID_TO_BE_OUT = re.compile(r"(?:Not blocked:|\bNor )(.*?)(?:\.(?:\s|$)|$)")


def sentences_said_to_be_out(comments: list[str]) -> list[str]:
    text = " ".join(c.lstrip("#").strip() for c in comments)
    return [sentence.strip() for sentence in SAID_TO_BE_OUT.findall(text)]


def hosts_said_to_be_out(comments: list[str]) -> dict[str, str]:
    """host -> the "Not blocked" sentence of the comments that names it."""
    out = {}
    for sentence in sentences_said_to_be_out(comments):
        for host in HOST_IN_TEXT.findall(sentence.lower()):
            out.setdefault(host, sentence)
    return out


def name_pattern(text: str) -> re.Pattern:
    """The names a written pattern stands for: each <...> is a run of letters, digits and
    hyphens within one label."""
    pieces = re.split(r"<[^<>]+>", text)
    return re.compile("[a-z0-9-]+".join(re.escape(piece) for piece in pieces))


@dataclasses.dataclass
class SaidToBeOut:
    """The names the list's comments say it keeps off: hosts, and written patterns."""
    hosts: set[str]
    patterns: list[re.Pattern]

    def covers(self, host: str) -> bool:
        return host in self.hosts or any(p.fullmatch(host) for p in self.patterns)


def load_said_to_be_out(path: Path = BLOCK_LIST) -> SaidToBeOut:
    """What the list's "Not blocked" sentences name, paragraph by paragraph."""
    out = SaidToBeOut(set(), [])
    for paragraph in re.split(r"\n\s*\n", path.read_text(encoding="utf-8")):
        comments = [line.strip() for line in paragraph.splitlines() if line.strip().startswith("#")]
        for sentence in sentences_said_to_be_out(comments):
            out.hosts.update(HOST_IN_TEXT.findall(sentence.lower()))
            out.patterns += [name_pattern(t) for t in NAME_PATTERN_IN_TEXT.findall(sentence.lower())]
    return out


# A note in an entry's paragraph of what breaks when the name is blocked:
#   # Breaks without tag.example.com: the player of tv.example, which waits
#   #   for the tag; the line tag.example.com in my_allowed_hosts.txt mends it.
# Lines that start with "#   " continue it. scripts/list-report makes the README's
# table of sites known to break from these notes.
BREAKS = re.compile(r"^#\s*Breaks without ([a-z0-9.-]+[a-z0-9]):\s*(.*)$")
CONTINUED = re.compile(r"^#\s{2,}(\S.*)$")


def breakage_notes(comments: list[str]) -> dict[str, str]:
    """host -> what breaks without it, from the "Breaks without" notes in comments."""
    notes, host = {}, None
    for comment in comments:
        match = BREAKS.match(comment)
        if match:
            host = match.group(1)
            notes[host] = match.group(2).strip()
        elif host is not None and CONTINUED.match(comment):
            notes[host] = (notes[host] + " " + CONTINUED.match(comment).group(1).strip()).strip()
        else:
            host = None
    return notes


def breakage_note(entry: Entry) -> str | None:
    """What the entry's paragraph says breaks without it; None if it says nothing."""
    return breakage_notes(entry.comments).get(entry.host)
