"""The block list measured against the filter lists that Debian ships with uBlock Origin.

The lists come from Debian's webext-ublock-origin-firefox package, fetched with
`apt-get download` and unpacked with `dpkg-deb -x` under build/filter-lists/; nothing
is installed. What is used of them:

- host rules, "||host^" with or without options, as long as no option ties them to
  the sites they apply on (domain=, from=, to=, denyallow=) and the rule blocks
  rather than rewrites (csp=, removeparam= and the like block nothing);
- host exceptions, "@@||host^" without such an option: they let the host through on
  every site, unless they only switch off element hiding;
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

HOST_RULE = re.compile(r"^(@@)?\|\|([a-z0-9.-]+)\^(?:\$(.*))?$")


class Unavailable(Exception):
    """The filter lists cannot be had here: the text says why."""


@dataclasses.dataclass(frozen=True)
class Rule:
    host: str
    text: str
    source: str  # the list's name


@dataclasses.dataclass
class FilterLists:
    version: str
    blocks: dict[str, Rule]  # host -> one rule that blocks it and all below it
    exceptions: dict[str, Rule]  # host -> one global exception for it
    suffixes: "PublicSuffixes"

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


def parse_rules(lines, source: str, rules: list, cancelled: set) -> None:
    """Collects the host rules and host exceptions of one list that hold on every site,
    and the rules that a badfilter rule cancels."""
    for line in lines:
        line = line.strip()
        match = HOST_RULE.match(line)
        if not match:
            continue
        exception, host, option_text = match.groups()
        if "." not in host or host.startswith(".") or host.endswith(".") or ".." in host:
            continue
        options = parse_options(option_text)
        if "badfilter" in options:
            # Cancels the same rule without the badfilter option, in any list.
            kept = ",".join(o for o in option_text.split(",") if o.strip() != "badfilter")
            cancelled.add(line.split("$")[0] + (f"${kept}" if kept else ""))
            continue
        if not applies_everywhere(options):
            continue
        if exception and options and options.keys() <= COSMETIC_OPTIONS:
            continue
        if not exception and REWRITING_OPTIONS & options.keys():
            continue
        rules.append((bool(exception), Rule(host, line, source)))


def load(tree: Path) -> FilterLists:
    rules: list[tuple[bool, Rule]] = []
    cancelled: set[str] = set()
    for source, relative in LISTS.items():
        path = tree / ASSETS / relative
        with open(path, encoding="utf-8", errors="replace") as f:
            parse_rules(f, source, rules, cancelled)
    blocks: dict[str, Rule] = {}
    exceptions: dict[str, Rule] = {}
    for exception, rule in rules:
        if rule.text not in cancelled:
            (exceptions if exception else blocks).setdefault(rule.host, rule)
    version_file = tree / "VERSION"
    version = version_file.read_text().strip() if version_file.exists() else "unknown"
    suffixes = PublicSuffixes((tree / ASSETS / PUBLIC_SUFFIXES).read_text(encoding="utf-8").splitlines())
    return FilterLists(version, blocks, exceptions, suffixes)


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


def load_never_list(path: Path = NEVER_LIST) -> list[str]:
    suffixes = []
    for raw in path.read_text(encoding="utf-8").splitlines():
        entry = raw.split("#", 1)[0].strip()
        if entry:
            suffixes.append(entry)
    return suffixes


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
