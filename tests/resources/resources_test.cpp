// Checks on the data files shipped in resources/: the block list that goes
// into the hosts file, the never-list that guards it, and the tray icon.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::filesystem::path ResourcePath(std::string_view name) {
    return std::filesystem::path(HQ_SOURCE_DIR) / "resources" / name;
}

// Whole file as raw bytes; nullopt if it cannot be read.
std::optional<std::string> ReadResource(std::string_view name) {
    std::ifstream in(ResourcePath(name), std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Line {
    std::size_t number; // 1-based
    std::string text;   // without the line break (LF or CR LF)
};

std::vector<Line> SplitLines(const std::string& text) {
    std::vector<Line> lines;
    std::size_t start = 0;
    std::size_t number = 1;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back({number++, std::move(line)});
        start = end + 1;
    }
    return lines;
}

bool IsComment(const std::string& line) {
    return !line.empty() && line.front() == '#';
}

// A DNS host name as the hosts file takes it, in lower case: dot-separated
// labels of a-z, 0-9 and '-', no label starting or ending with '-', labels of
// 1 to 63 characters, 253 characters in all, at least two labels.
bool IsValidHostName(std::string_view host) {
    if (host.empty() || host.size() > 253) {
        return false;
    }
    std::size_t labels = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = host.find('.', start);
        const std::string_view label = host.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
            return false;
        }
        for (const char c : label) {
            const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
            if (!ok) {
                return false;
            }
        }
        ++labels;
        if (dot == std::string_view::npos) {
            break;
        }
        start = dot + 1;
    }
    return labels >= 2;
}

// True when `host` is `suffix` itself or lies below it.
bool FallsUnder(std::string_view host, std::string_view suffix) {
    if (host == suffix) {
        return true;
    }
    return host.size() > suffix.size() && host.ends_with(suffix) &&
           host[host.size() - suffix.size() - 1] == '.';
}

// Each name stands on two lines together: its IPv4 line, then its IPv6 line.
constexpr std::string_view kEntryPrefix = "0.0.0.0 ";
constexpr std::string_view kIpv6Prefix = ":: ";

struct BlockList {
    std::vector<Line> lines;
    std::vector<Line> entries; // one a name, at its IPv4 line; text holds the host only
};

BlockList ParseBlockList(const std::string& text) {
    BlockList list;
    list.lines = SplitLines(text);
    for (const Line& line : list.lines) {
        if (line.text.empty() || IsComment(line.text) || line.text.starts_with(kIpv6Prefix)) {
            continue;
        }
        std::string host =
            line.text.starts_with(kEntryPrefix) ? line.text.substr(kEntryPrefix.size()) : line.text;
        list.entries.push_back({line.number, std::move(host)});
    }
    return list;
}

BlockList LoadBlockList() {
    const auto text = ReadResource("ad_hosts.txt");
    if (!text) {
        ADD_FAILURE() << "cannot read " << ResourcePath("ad_hosts.txt");
        return {};
    }
    return ParseBlockList(*text);
}

// The lines that break the pairing: every name has its "0.0.0.0 name" line directly
// followed by ":: name", and no line uses another address or stands alone.
std::vector<std::string> PairingFaults(const BlockList& list) {
    std::vector<std::string> faults;
    const auto at = [](const Line& line) {
        return "line " + std::to_string(line.number) + " \"" + line.text + '"';
    };
    const std::vector<Line>& lines = list.lines;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const Line& line = lines[i];
        if (line.text.empty() || IsComment(line.text)) {
            continue;
        }
        if (line.text.starts_with(kEntryPrefix)) {
            const std::string host = line.text.substr(kEntryPrefix.size());
            if (i + 1 < lines.size() && lines[i + 1].text == std::string(kIpv6Prefix) + host) {
                ++i;
            } else {
                faults.push_back(at(line) + ": not followed by its :: line");
            }
        } else if (line.text.starts_with(kIpv6Prefix)) {
            faults.push_back(at(line) + ": no 0.0.0.0 line for the same name just above it");
        } else {
            faults.push_back(at(line) + ": neither 0.0.0.0 nor ::");
        }
    }
    return faults;
}

// The never-list: suffixes, each covering the name itself and every name below it,
// and "!host" lines that let one exact host through under a suffix.
struct NeverList {
    std::vector<std::string> suffixes;
    std::vector<Line> allowed; // text holds the host, without the "!"
    std::vector<Line> lines;   // the whole file, for the comments
};

NeverList ParseNeverList(const std::string& text) {
    NeverList never;
    never.lines = SplitLines(text);
    for (const Line& line : never.lines) {
        std::string entry = line.text.substr(0, line.text.find('#'));
        const auto first = entry.find_first_not_of(" \t");
        if (first == std::string::npos) {
            continue;
        }
        entry = entry.substr(first, entry.find_last_not_of(" \t") - first + 1);
        if (entry.starts_with('!')) {
            never.allowed.push_back({line.number, entry.substr(1)});
        } else {
            never.suffixes.push_back(std::move(entry));
        }
    }
    return never;
}

NeverList LoadNeverListFile() {
    const auto text = ReadResource("never_block.txt");
    if (!text) {
        ADD_FAILURE() << "cannot read " << ResourcePath("never_block.txt");
        return {};
    }
    return ParseNeverList(*text);
}

std::vector<std::string> LoadNeverList() {
    return LoadNeverListFile().suffixes;
}

// The suffix that keeps `host` out of the block list, or nullopt when none does or
// the list lets that exact host through.
std::optional<std::string> NeverListedUnder(const NeverList& never, std::string_view host) {
    const bool allowed = std::any_of(never.allowed.begin(), never.allowed.end(),
                                     [&](const Line& a) { return a.text == host; });
    if (allowed) {
        return std::nullopt;
    }
    for (const std::string& suffix : never.suffixes) {
        if (FallsUnder(host, suffix)) {
            return suffix;
        }
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// The rules the file checks rely on.

TEST(HostNameRules, AcceptsAndRejectsAsTheHostsFileNeeds) {
    const struct {
        std::string_view name;
        bool valid;
    } cases[] = {
        {"doubleclick.net", true},
        {"ad-g.doubleclick.net", true},
        {"1rx.io", true},
        {"a.b", true},
        {"localhost", false},        // one label
        {"Ads.example.com", false},  // upper case
        {"-ads.example.com", false}, // leading hyphen
        {"ads-.example.com", false}, // trailing hyphen
        {"ads..example.com", false}, // empty label
        {".example.com", false},
        {"example.com.", false},
        {"ads_1.example.com", false}, // underscore
        {"ads example.com", false},
        {"ad\xc3\xa9.example.com", false}, // non-ASCII
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsValidHostName(c.name), c.valid) << '"' << c.name << '"';
    }

    // Length limits: 63 characters a label, 253 in all.
    const std::string label63(63, 'a');
    EXPECT_TRUE(IsValidHostName(label63 + ".com"));
    EXPECT_FALSE(IsValidHostName(label63 + "a.com"));
    const std::string name253 =
        label63 + "." + label63 + "." + label63 + "." + std::string(61, 'd');
    ASSERT_EQ(name253.size(), 253u);
    EXPECT_TRUE(IsValidHostName(name253));
    EXPECT_FALSE(IsValidHostName(name253 + "d"));
}

TEST(NeverListRules, MatchesTheSuffixAndHostsBelowItOnly) {
    const struct {
        std::string_view host;
        std::string_view suffix;
        bool matches;
    } cases[] = {
        {"google.com", "google.com", true},
        {"www.google.com", "google.com", true},
        {"a.b.google.com", "google.com", true},
        {"notgoogle.com", "google.com", false},
        {"google.com.example.net", "google.com", false},
        {"static.ads-twitter.com", "twitter.com", false},
        {"com", "google.com", false},
        {"6sc.co", "t.co", false},
        {"t.co", "t.co", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FallsUnder(c.host, c.suffix), c.matches) << c.host << " vs " << c.suffix;
    }
}

// ---------------------------------------------------------------------------
// resources/ad_hosts.txt

TEST(BlockList, IsPlainAscii) {
    const auto text = ReadResource("ad_hosts.txt");
    ASSERT_TRUE(text) << "cannot read " << ResourcePath("ad_hosts.txt");
    std::ostringstream bad;
    for (std::size_t i = 0; i < text->size(); ++i) {
        const auto byte = static_cast<unsigned char>((*text)[i]);
        const bool ok = byte == '\n' || byte == '\r' || (byte >= 0x20 && byte < 0x7f);
        if (!ok) {
            bad << " offset " << i << " (0x" << std::hex << int(byte) << std::dec << ")";
        }
    }
    EXPECT_TRUE(bad.str().empty()) << "non-ASCII or control bytes at" << bad.str();
}

TEST(BlockList, StartsWithCommentHeaderAndEndsWithOneLineBreak) {
    const auto text = ReadResource("ad_hosts.txt");
    ASSERT_TRUE(text) << "cannot read " << ResourcePath("ad_hosts.txt");
    const BlockList list = LoadBlockList();
    ASSERT_FALSE(list.lines.empty());
    ASSERT_FALSE(list.entries.empty());

    EXPECT_TRUE(IsComment(list.lines.front().text)) << "first line: " << list.lines.front().text;
    std::size_t headerComments = 0;
    for (const Line& line : list.lines) {
        if (line.number >= list.entries.front().number) {
            break;
        }
        EXPECT_TRUE(line.text.empty() || IsComment(line.text))
            << "line " << line.number << " before the first entry is neither comment nor blank";
        headerComments += IsComment(line.text) ? 1 : 0;
    }
    EXPECT_GE(headerComments, 3u) << "the header should say what the list is and how to edit it";

    EXPECT_TRUE(text->ends_with('\n')) << "file must end with a line break";
    EXPECT_FALSE(text->ends_with("\n\n") || text->ends_with("\n\r\n"))
        << "file must end with exactly one line break";
}

// The comment lines ahead of the first entry, lower case, one paragraph (a run
// of comment lines up to a bare "#") to an element.
std::vector<std::string> HeaderParagraphs(const BlockList& list) {
    std::vector<std::string> paragraphs(1);
    for (const Line& line : list.lines) {
        if (!list.entries.empty() && line.number >= list.entries.front().number) {
            break;
        }
        std::string text = IsComment(line.text) ? line.text.substr(1) : "";
        if (text.find_first_not_of(" \t") == std::string::npos) {
            if (!paragraphs.back().empty()) {
                paragraphs.emplace_back();
            }
            continue;
        }
        std::transform(text.begin(), text.end(), text.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        paragraphs.back() += text + ' ';
    }
    return paragraphs;
}

// The header goes into C:\Windows\System32\drivers\etc\hosts as it stands, so
// it has to make sense to whoever finds it there.
TEST(BlockList, HeaderReadsRightInsideTheHostsFile) {
    const std::vector<std::string> paragraphs = HeaderParagraphs(LoadBlockList());
    std::string header;
    for (const std::string& paragraph : paragraphs) {
        header += paragraph;
    }

    // Each statement holds when one paragraph has a word of each group.
    const struct {
        std::string_view says;
        std::vector<std::vector<std::string_view>> groups;
    } statements[] = {
        {"which program wrote the block", {{"halvane quindle"}, {"hosts file"}}},
        {"that Close takes the block out again", {{"close"}, {"take", "remove"}}},
        {"that changes belong in the user's own lists beside the exe",
         {{"my_allowed_hosts.txt"}, {"my_blocked_hosts.txt"}, {"beside", "next to", "folder"}}},
        {"that the shipped list is not for edits, since upgrades replace it",
         {{"do not", "don't", "never"}, {"edit ad_hosts.txt"}, {"upgrade"}}},
        {"that the block itself is not the place for edits",
         {{"do not", "don't", "never"}, {"edit", "change"}, {"block", "hosts file"}}},
        {"that entries match the exact name only",
         {{"exact", "only the name"}, {"www.", "below", "subdomain"}}},
    };
    for (const auto& statement : statements) {
        const bool said =
            std::any_of(paragraphs.begin(), paragraphs.end(), [&](const std::string& p) {
                return std::all_of(
                    statement.groups.begin(), statement.groups.end(), [&](const auto& group) {
                        return std::any_of(group.begin(), group.end(), [&](std::string_view word) {
                            return p.find(word) != std::string::npos;
                        });
                    });
            });
        EXPECT_TRUE(said) << "the header does not say " << statement.says;
    }

    // Someone reading the hosts file has the installed program, not the sources.
    for (const std::string_view word :
         {"resources/", "never_block", "tests/", "scripts/", "cmake"}) {
        EXPECT_TRUE(header.find(word) == std::string::npos)
            << "the header speaks of the sources: " << word;
    }

    // The release that shipped the list, and its date.
    const std::regex versionLine(R"(version (\d+\.\d+\.\d+)\b.*\b(\d{4})-(\d{2})-(\d{2})\b)");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(header, match, versionLine))
        << "no \"Version x.y.z of YYYY-MM-DD\" line in the header";
    EXPECT_EQ(match[1].str(), HQ_PROJECT_VERSION) << "the list's version is not the project's";
    const int month = std::stoi(match[3].str());
    const int day = std::stoi(match[4].str());
    EXPECT_TRUE(month >= 1 && month <= 12 && day >= 1 && day <= 31)
        << "not a date: " << match[2] << '-' << match[3] << '-' << match[4];
}

// The program finds its block by the marker lines; a list line that carries the
// marker text would end or start a block of its own in the hosts file.
TEST(BlockList, CarriesNoBlockMarkerText) {
    for (const Line& line : LoadBlockList().lines) {
        EXPECT_TRUE(line.text.find("HALVANE AD BLOCK") == std::string::npos)
            << "line " << line.number << ": " << line.text;
    }
}

// Zones whose names are only ever the target of a CNAME. A program looks up the
// name that points there (pagead2.googlesyndication.com, say), and the hosts
// file matches only the name looked up, so an entry under one blocks nothing.
TEST(BlockList, ListsNoNameThatIsOnlyACnameTarget) {
    const std::string_view cnameTargetZones[] = {
        "l.doubleclick.net", "l.google.com",       "akadns.net",        "akamaiedge.net",
        "edgekey.net",       "trafficmanager.net", "elb.amazonaws.com", "cdn.cloudflare.net",
    };
    std::ostringstream bad;
    for (const Line& entry : LoadBlockList().entries) {
        for (const std::string_view zone : cnameTargetZones) {
            if (FallsUnder(entry.text, zone)) {
                bad << "\n  " << entry.text << " (line " << entry.number << ", under " << zone
                    << ")";
            }
        }
    }
    EXPECT_TRUE(bad.str().empty()) << "names no program looks up:" << bad.str();
}

TEST(BlockList, EveryEntryIsZeroAddressAndValidLowerCaseHost) {
    const BlockList list = LoadBlockList();
    std::ostringstream bad;
    for (const Line& line : list.lines) {
        if (line.text.empty() || IsComment(line.text)) {
            continue;
        }
        const std::string_view text(line.text);
        const bool ok =
            (text.starts_with(kEntryPrefix) && IsValidHostName(text.substr(kEntryPrefix.size()))) ||
            (text.starts_with(kIpv6Prefix) && IsValidHostName(text.substr(kIpv6Prefix.size())));
        if (!ok) {
            bad << "\n  line " << line.number << ": \"" << line.text << '"';
        }
    }
    EXPECT_TRUE(bad.str().empty())
        << "entries not of the form \"0.0.0.0 host\" or \":: host\":" << bad.str();
}

// On a network with IPv6 a name with only an IPv4 line can still be reached; the two
// lines of a name stand together so that a reader sees one entry.
TEST(BlockList, EveryNameStandsOnBothAddressesTogether) {
    const std::vector<std::string> faults = PairingFaults(LoadBlockList());
    std::ostringstream bad;
    for (const std::string& fault : faults) {
        bad << "\n  " << fault;
    }
    EXPECT_TRUE(faults.empty()) << "names not on both addresses:" << bad.str();
}

TEST(BlockListRules, PairingAndTheNameCountOnSmallLists) {
    const struct {
        const char* name;
        std::string text;
        std::size_t counted; // what the limit of names counts
        std::size_t faults;
    } cases[] = {
        {"pairs with a comment and a blank line",
         "# ads\n0.0.0.0 a.example\n:: a.example\n\n0.0.0.0 b.example\n:: b.example\n", 2, 0},
        {"CR LF line ends", "0.0.0.0 a.example\r\n:: a.example\r\n", 1, 0},
        {"an IPv4 line alone", "0.0.0.0 a.example\n0.0.0.0 b.example\n:: b.example\n", 2, 1},
        {"an IPv6 line alone", ":: a.example\n", 0, 1},
        {"the IPv6 line first", ":: a.example\n0.0.0.0 a.example\n", 1, 2},
        {"a comment between the two lines", "0.0.0.0 a.example\n# why\n:: a.example\n", 1, 2},
        {"the IPv6 line for another name", "0.0.0.0 a.example\n:: b.example\n", 1, 2},
        {"::1, which reaches this machine", "0.0.0.0 a.example\n::1 a.example\n", 2, 2},
        {"127.0.0.1 for IPv4", "127.0.0.1 a.example\n:: a.example\n", 1, 2},
    };
    for (const auto& c : cases) {
        const BlockList list = ParseBlockList(c.text);
        EXPECT_EQ(list.entries.size(), c.counted) << c.name;
        EXPECT_EQ(PairingFaults(list).size(), c.faults) << c.name;
    }
}

TEST(BlockList, HasNoDuplicateHosts) {
    const BlockList list = LoadBlockList();
    std::map<std::string, std::vector<std::size_t>> seen;
    for (const Line& entry : list.entries) {
        seen[entry.text].push_back(entry.number);
    }
    std::ostringstream dups;
    for (const auto& [host, lines] : seen) {
        if (lines.size() > 1) {
            dups << "\n  " << host << " on lines";
            for (const std::size_t n : lines) {
                dups << ' ' << n;
            }
        }
    }
    EXPECT_TRUE(dups.str().empty()) << "duplicate hosts:" << dups.str();
}

TEST(BlockList, ListsAtLeastAThousandHosts) {
    EXPECT_GE(LoadBlockList().entries.size(), 1000u);
}

// Windows' DNS Client slows down badly with hosts files of tens of thousands of
// lines, and the list goes into the system hosts file. The limit counts names: each
// stands on two lines, so the block holds up to twice as many entry lines.
TEST(BlockList, ListsAtMostTenThousandNames) {
    EXPECT_LE(LoadBlockList().entries.size(), 10000u);
}

TEST(BlockList, BlocksNothingOnTheNeverList) {
    const BlockList list = LoadBlockList();
    const NeverList never = LoadNeverListFile();
    ASSERT_FALSE(never.suffixes.empty());
    std::ostringstream offenders;
    for (const Line& entry : list.entries) {
        if (const auto suffix = NeverListedUnder(never, entry.text)) {
            offenders << "\n  " << entry.text << " (line " << entry.number << ", under " << *suffix
                      << ")";
        }
    }
    EXPECT_TRUE(offenders.str().empty()) << "hosts that must never be blocked:" << offenders.str();
}

// True when `comment` names `host` itself: not as the tail of a longer name
// (ad.example.com does not name example.com), nor as the head of one.
bool NamesHost(const std::string& comment, std::string_view host) {
    const auto isNameChar = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    };
    for (std::size_t at = comment.find(host); at != std::string::npos;
         at = comment.find(host, at + 1)) {
        const std::size_t end = at + host.size();
        const bool startsName = at == 0 || !isNameChar(comment[at - 1]);
        const bool endsName =
            end == comment.size() || !isNameChar(comment[end]) ||
            (comment[end] == '.' && (end + 1 == comment.size() || !isNameChar(comment[end + 1])));
        if (startsName && endsName) {
            return true;
        }
    }
    return false;
}

// The hosts that a chosen click runs through stay out, and the two that look alike
// but only serve tags and bids stay in; the list says why for each.
TEST(BlockList, KeepsTheClickDecisionsWithTheirReasons) {
    const BlockList list = LoadBlockList();
    std::vector<std::string> comments;
    for (const Line& line : list.lines) {
        if (IsComment(line.text)) {
            comments.push_back(line.text);
        }
    }
    const auto explained = [&](std::string_view host) {
        return std::any_of(comments.begin(), comments.end(),
                           [&](const std::string& c) { return NamesHost(c, host); });
    };
    const auto listed = [&](std::string_view host) {
        return std::any_of(list.entries.begin(), list.entries.end(),
                           [&](const Line& e) { return e.text == host; });
    };
    const struct {
        std::string_view host;
        bool blocked;
    } decisions[] = {
        {"www.googleadservices.com", false},
        {"googleadservices.com", false},
        {"ad.doubleclick.net", false},
        {"adclick.g.doubleclick.net", false},
        {"aax-us-east.amazon-adsystem.com", false},
        {"aax-eu.amazon-adsystem.com", false},
        {"aax-fe.amazon-adsystem.com", false},
        {"img.en25.com", false},
        {"pagead2.googleadservices.com", true},
        {"aax.amazon-adsystem.com", true},
    };
    for (const auto& d : decisions) {
        EXPECT_EQ(listed(d.host), d.blocked) << d.host;
        EXPECT_TRUE(explained(d.host)) << "no comment in the list names " << d.host;
    }

    EXPECT_TRUE(NamesHost("# Not blocked: img.en25.com. The e-mails", "img.en25.com"));
    EXPECT_FALSE(NamesHost("# Not blocked: img.en25.com.", "en25.com"));
    EXPECT_FALSE(
        NamesHost("# pagead2.googleadservices.com.example", "pagead2.googleadservices.com"));
}

// ---------------------------------------------------------------------------
// resources/never_block.txt

TEST(NeverList, EntriesAreUniqueLowerCaseDomains) {
    const std::vector<std::string> never = LoadNeverList();
    EXPECT_GE(never.size(), 50u);
    std::map<std::string, int> count;
    for (const std::string& suffix : never) {
        EXPECT_TRUE(IsValidHostName(suffix)) << '"' << suffix << '"';
        EXPECT_EQ(++count[suffix], 1) << "listed twice: " << suffix;
    }
}

TEST(NeverList, CoversWhatWindowsAndEverydaySitesNeed) {
    const std::vector<std::string> never = LoadNeverList();
    const std::string_view required[] = {
        // Windows, its updates and Defender's objection to redirected Microsoft hosts
        "microsoft.com",
        "windows.com",
        "windowsupdate.com",
        "live.com",
        "office.com",
        "bing.com",
        "msn.com",
        "xbox.com",
        "skype.com",
        // search, mail, sign-in and the page assets of large sites
        "google.com",
        "googleapis.com",
        "gstatic.com",
        "youtube.com",
        "gmail.com",
        "apple.com",
        "icloud.com",
        "amazon.com",
        "amazonaws.com",
        "cloudfront.net",
        "facebook.com",
        "fbcdn.net",
        "twitter.com",
        "linkedin.com",
        // code hosting, CDNs and payments
        "github.com",
        "cloudflare.com",
        "akamaihd.net",
        "jsdelivr.net",
        "paypal.com",
        "stripe.com",
        "recaptcha.net",
        // consent banners and tag managers that hold back a page's content
        "cdn.cookielaw.org",
        "geolocation.onetrust.com",
        "consent.cookiebot.com",
        "quantcast.mgr.consensu.org",
        "cdn.privacy-mgmt.com",
        "app.usercentrics.eu",
        "consent.trustarc.com",
        "sdk.privacy-center.org",
        "tags.tiqcdn.com",
        "assets.adobedtm.com",
        // hosts a click on a sponsored result or a marketing e-mail goes through
        "www.googleadservices.com",
        "ad.doubleclick.net",
        "adclick.g.doubleclick.net",
        "aax-us-east.amazon-adsystem.com",
        "aax-eu.amazon-adsystem.com",
        "aax-fe.amazon-adsystem.com",
        "img.en25.com",
        // hosts that a deep link or an affiliate link's click runs through
        "app.link",
        "click.linksynergy.com",
        "www.awin1.com",
        "go.skimresources.com",
        // search engines' country domains, sites' pictures, shop platforms, support chat
        "www.google.de",
        "www.google.co.uk",
        "s0.wp.com",
        "i.pinimg.com",
        "cdn.shopify.com",
        "static.zdassets.com",
    };
    std::ostringstream missing;
    for (const std::string_view host : required) {
        const bool covered = std::any_of(never.begin(), never.end(),
                                         [&](const std::string& s) { return FallsUnder(host, s); });
        if (!covered) {
            missing << ' ' << host;
        }
    }
    EXPECT_TRUE(missing.str().empty()) << "not covered by the never-list:" << missing.str();
}

// Microsoft's domains. Defender flags a hosts file that redirects any of their hosts,
// so the never-list lets none of them through, whatever a host serves.
constexpr std::string_view kMicrosoftDomains[] = {
    "microsoft.com",
    "microsoftonline.com",
    "msauth.net",
    "msftauth.net",
    "msedge.net",
    "msftncsi.com",
    "msftconnecttest.com",
    "windows.com",
    "windows.net",
    "windowsupdate.com",
    "office.com",
    "office.net",
    "office365.com",
    "sharepoint.com",
    "onedrive.com",
    "live.com",
    "outlook.com",
    "hotmail.com",
    "msn.com",
    "bing.com",
    "bing.net",
    "xbox.com",
    "xboxlive.com",
    "skype.com",
    "azure.com",
    "azureedge.net",
    "visualstudio.com",
    "aka.ms",
    "clarity.ms",
    "msecnd.net",
    "linkedin.com",
    "licdn.com",
};

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// True when a comment line of the paragraph that holds line `number` (back to the
// blank line above it) names `host`.
bool ExplainedInParagraph(const std::vector<Line>& lines, std::size_t number,
                          std::string_view host) {
    for (std::size_t i = number - 1; i-- > 0;) {
        if (lines[i].text.empty()) {
            return false;
        }
        if (IsComment(lines[i].text) && NamesHost(Lower(lines[i].text), host)) {
            return true;
        }
    }
    return false;
}

// What is wrong with the never-list's "!host" lines: each must be a host name under a
// listed suffix (else it lets nothing through), none of Microsoft's, listed once, with a
// comment in its paragraph that names it.
std::vector<std::string> ExceptionFaults(const NeverList& never) {
    std::vector<std::string> faults;
    std::map<std::string, int> seen;
    for (const Line& allowed : never.allowed) {
        const std::string at = "line " + std::to_string(allowed.number) + " !" + allowed.text;
        if (!IsValidHostName(allowed.text)) {
            faults.push_back(at + ": not a lower-case host name");
            continue;
        }
        if (std::none_of(never.suffixes.begin(), never.suffixes.end(),
                         [&](const std::string& s) { return FallsUnder(allowed.text, s); })) {
            faults.push_back(at + ": under no listed suffix");
        }
        for (const std::string_view microsoft : kMicrosoftDomains) {
            if (FallsUnder(allowed.text, microsoft)) {
                faults.push_back(at + ": one of Microsoft's hosts");
            }
        }
        if (++seen[allowed.text] > 1) {
            faults.push_back(at + ": listed twice");
        }
        if (!ExplainedInParagraph(never.lines, allowed.number, allowed.text)) {
            faults.push_back(at + ": no comment above it names it");
        }
    }
    return faults;
}

TEST(NeverListRules, AnExactHostExceptionLetsThatHostAloneThrough) {
    const NeverList never =
        ParseNeverList("yandex.ru\n# mc.yandex.ru serves only Metrica.\n!mc.yandex.ru\n");
    const struct {
        std::string_view host;
        bool covered;
    } cases[] = {
        {"mc.yandex.ru", false},
        {"yandex.ru", true},
        {"www.yandex.ru", true},
        {"a.mc.yandex.ru", true}, // the exception is for the exact host only
        {"xmc.yandex.ru", true},
        {"mc.yandex.ru.example.com", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NeverListedUnder(never, c.host).has_value(), c.covered) << c.host;
    }
}

TEST(NeverListRules, RefusesExceptionsUnexplainedOutsideASuffixOrOfMicrosoft) {
    const struct {
        const char* name;
        std::string text;
        std::string_view fault; // empty: none
    } cases[] = {
        {"explained, under its suffix", "yandex.ru\n# mc.yandex.ru: Metrica only.\n!mc.yandex.ru\n",
         ""},
        {"explained in upper case", "yandex.ru\n# MC.YANDEX.RU: Metrica only.\n!mc.yandex.ru\n",
         ""},
        {"no comment", "yandex.ru\n!mc.yandex.ru\n", "no comment"},
        {"the comment is in another paragraph",
         "# mc.yandex.ru: Metrica only.\n\nyandex.ru\n!mc.yandex.ru\n", "no comment"},
        {"the comment names another host",
         "yandex.ru\n# Metrica, as on mc.yandex.com.\n!mc.yandex.ru\n", "no comment"},
        {"under no listed suffix", "# ads.example.org only tracks.\n!ads.example.org\n",
         "under no listed suffix"},
        {"one of Microsoft's", "clarity.ms\n# c.clarity.ms only records sessions.\n!c.clarity.ms\n",
         "Microsoft"},
        {"listed twice", "yandex.ru\n# mc.yandex.ru: Metrica only.\n!mc.yandex.ru\n!mc.yandex.ru\n",
         "listed twice"},
        {"not a host name", "yandex.ru\n# mc.yandex.ru\n!MC.yandex.ru\n", "not a lower-case"},
    };
    for (const auto& c : cases) {
        const std::vector<std::string> faults = ExceptionFaults(ParseNeverList(c.text));
        if (c.fault.empty()) {
            EXPECT_TRUE(faults.empty()) << c.name << ": " << (faults.empty() ? "" : faults[0]);
        } else {
            EXPECT_TRUE(std::any_of(
                faults.begin(), faults.end(),
                [&](const std::string& f) { return f.find(c.fault) != std::string::npos; }))
                << c.name << ": no fault \"" << c.fault << '"';
        }
    }
}

TEST(NeverList, ExactHostExceptionsAreExplainedAndNoneIsMicrosofts) {
    const NeverList never = LoadNeverListFile();
    std::ostringstream bad;
    for (const std::string& fault : ExceptionFaults(never)) {
        bad << "\n  " << fault;
    }
    EXPECT_TRUE(bad.str().empty()) << "never-list exceptions:" << bad.str();
    // Yandex Metrica serves no Yandex site, only the analytics on others'.
    EXPECT_TRUE(std::any_of(never.allowed.begin(), never.allowed.end(),
                            [](const Line& a) { return a.text == "mc.yandex.ru"; }));
}

// ---------------------------------------------------------------------------
// resources/cat.ico

std::uint16_t U16le(const std::string& d, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(d[at]) |
                                      static_cast<unsigned char>(d[at + 1]) << 8);
}

std::uint32_t U32le(const std::string& d, std::size_t at) {
    return static_cast<std::uint32_t>(U16le(d, at)) | static_cast<std::uint32_t>(U16le(d, at + 2))
                                                          << 16;
}

std::uint32_t U32be(const std::string& d, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        v = v << 8 | static_cast<unsigned char>(d[at + i]);
    }
    return v;
}

constexpr std::string_view kPngSignature{"\x89PNG\r\n\x1a\n", 8};

struct IconEntry {
    unsigned width; // 0 in the file means 256
    unsigned height;
    unsigned bitCount;
    std::uint32_t size;
    std::uint32_t offset;
};

struct Icon {
    std::string bytes;
    std::uint16_t reserved = 0xffff;
    std::uint16_t type = 0;
    std::vector<IconEntry> entries;
};

// ICONDIR (6 bytes) followed by one 16-byte ICONDIRENTRY per image.
Icon LoadIcon() {
    Icon icon;
    const auto bytes = ReadResource("cat.ico");
    if (!bytes) {
        ADD_FAILURE() << "cannot read " << ResourcePath("cat.ico");
        return icon;
    }
    icon.bytes = *bytes;
    const std::string& d = icon.bytes;
    if (d.size() < 6) {
        ADD_FAILURE() << "cat.ico is too short for an icon header";
        return icon;
    }
    icon.reserved = U16le(d, 0);
    icon.type = U16le(d, 2);
    const std::size_t count = U16le(d, 4);
    if (d.size() < 6 + 16 * count) {
        ADD_FAILURE() << "cat.ico directory claims " << count << " images but the file is "
                      << d.size() << " bytes";
        return icon;
    }
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = 6 + 16 * i;
        const auto byteAt = [&](std::size_t k) {
            return static_cast<unsigned char>(d[at + k]);
        };
        icon.entries.push_back({
            byteAt(0) == 0 ? 256u : byteAt(0),
            byteAt(1) == 0 ? 256u : byteAt(1),
            U16le(d, at + 6),
            U32le(d, at + 8),
            U32le(d, at + 12),
        });
    }
    return icon;
}

TEST(TrayIcon, HoldsExactlyTheExpectedSquareFrames) {
    const Icon icon = LoadIcon();
    EXPECT_EQ(icon.reserved, 0);
    EXPECT_EQ(icon.type, 1) << "type 1 is an icon (2 would be a cursor)";

    const std::vector<unsigned> expected = {16, 20, 24, 32, 40, 48, 64, 256};
    std::vector<unsigned> sizes;
    for (const IconEntry& e : icon.entries) {
        EXPECT_EQ(e.width, e.height) << "frame is not square";
        sizes.push_back(e.width);
    }
    std::sort(sizes.begin(), sizes.end());
    EXPECT_EQ(sizes, expected);
}

TEST(TrayIcon, FramesLieInsideTheFileWithoutOverlapping) {
    const Icon icon = LoadIcon();
    ASSERT_FALSE(icon.entries.empty());
    const std::uint64_t dataStart = 6 + 16 * static_cast<std::uint64_t>(icon.entries.size());
    std::vector<IconEntry> byOffset = icon.entries;
    std::sort(byOffset.begin(), byOffset.end(),
              [](const IconEntry& a, const IconEntry& b) { return a.offset < b.offset; });
    std::uint64_t previousEnd = dataStart;
    for (const IconEntry& e : byOffset) {
        const std::uint64_t end = std::uint64_t{e.offset} + e.size;
        EXPECT_GT(e.size, 0u) << e.width << " px frame";
        EXPECT_GE(e.offset, previousEnd)
            << e.width << " px frame overlaps the directory or another frame";
        EXPECT_LE(end, icon.bytes.size()) << e.width << " px frame runs past the end of the file";
        previousEnd = std::max(previousEnd, end);
    }
}

TEST(TrayIcon, EveryFrameIs32BitWithTheLargestStoredAsPng) {
    const Icon icon = LoadIcon();
    ASSERT_FALSE(icon.entries.empty());
    const std::string& d = icon.bytes;
    for (const IconEntry& e : icon.entries) {
        SCOPED_TRACE(std::to_string(e.width) + " px frame");
        if (std::uint64_t{e.offset} + e.size > d.size() || e.size < 40) {
            ADD_FAILURE() << "frame data missing or truncated";
            continue;
        }
        EXPECT_EQ(e.bitCount, 32u) << "directory entry bit count";
        const std::string image = d.substr(e.offset, e.size);
        const bool isPng = image.starts_with(kPngSignature);
        if (e.width == 256) {
            EXPECT_TRUE(isPng) << "the 256 px frame must be stored as PNG";
        }
        if (isPng) {
            // The first chunk must be IHDR: length 13, then width, height,
            // bit depth and colour type (6 = RGBA).
            ASSERT_GE(image.size(), 8u + 8u + 13u);
            EXPECT_EQ(U32be(image, 8), 13u);
            EXPECT_EQ(image.substr(12, 4), "IHDR");
            EXPECT_EQ(U32be(image, 16), e.width);
            EXPECT_EQ(U32be(image, 20), e.height);
            EXPECT_EQ(static_cast<unsigned char>(image[24]), 8) << "bit depth";
            EXPECT_EQ(static_cast<unsigned char>(image[25]), 6) << "colour type";
        } else {
            // BITMAPINFOHEADER; the height counts the colour and the mask
            // bitmaps, so it is twice the icon height.
            EXPECT_EQ(U32le(image, 0), 40u) << "BITMAPINFOHEADER size";
            EXPECT_EQ(static_cast<std::int32_t>(U32le(image, 4)),
                      static_cast<std::int32_t>(e.width));
            EXPECT_EQ(static_cast<std::int32_t>(U32le(image, 8)),
                      static_cast<std::int32_t>(2 * e.height));
            EXPECT_EQ(U16le(image, 12), 1) << "planes";
            EXPECT_EQ(U16le(image, 14), 32) << "biBitCount";
        }
    }
}

} // namespace
