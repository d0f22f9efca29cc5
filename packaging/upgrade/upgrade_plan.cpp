/*
 * Makes the decisions of an upgrade without touching the system: the installer's context, the
 * texts and the exists check come in as arguments, and the outcome goes back as values.
 * sessions_text and sessions_from are the two ends of one property's format. folder_change_from
 * splits the move's data into the pair of folders that file_moves takes, and file_moves builds its
 * paths with in_folder.
 */
#include "upgrade/upgrade_plan.hpp"

#include <algorithm>
#include <charconv>

namespace upgrade {

StartDecision start_path(const InstallerContext& installer, unsigned long copy_session) {
    // Tested first, so that SYSTEM gets user_token whatever the other two fields say; the session
    // test below would refuse it a copy in another session.
    if (installer.is_system) {
        return {.path = StartPath::user_token, .why_not = {}};
    }
    if (!installer.is_admin) {
        return {.path = StartPath::none,
                .why_not = "the installer runs without administrator rights"};
    }
    if (installer.session != copy_session) {
        return {.path = StartPath::none,
                .why_not = "the copy ran in session " + std::to_string(copy_session) +
                           " and the installer runs in session " +
                           std::to_string(installer.session) +
                           ": only an installer that runs as SYSTEM can start it there"};
    }
    return {.path = StartPath::direct, .why_not = {}};
}

std::string sessions_text(const std::vector<unsigned long>& sessions) {
    std::string text;
    std::vector<unsigned long> seen;
    for (const unsigned long session : sessions) {
        // The first occurrence keeps its place: 2, 1, 2 becomes "2;1".
        if (std::find(seen.begin(), seen.end(), session) != seen.end()) {
            continue;
        }
        seen.push_back(session);
        if (!text.empty()) {
            text += ';';
        }
        text += std::to_string(session);
    }
    return text;
}

std::vector<unsigned long> sessions_from(std::string_view text) {
    std::vector<unsigned long> sessions;
    while (!text.empty()) {
        // Without a further ";" find returns npos, which min cuts to the text's length.
        const std::size_t end = std::min(text.find(';'), text.size());
        const std::string_view field = text.substr(0, end);
        unsigned long session = 0;
        const auto [rest, error] = std::from_chars(field.data(), field.data() + field.size(), session);
        // from_chars stops at the first character that is no digit, so rest must reach the field's
        // end. "1;;3x;-1;1;2" gives 1 and 2; a number too large for unsigned long is dropped too.
        if (!field.empty() && error == std::errc{} && rest == field.data() + field.size() &&
            std::find(sessions.begin(), sessions.end(), session) == sessions.end()) {
            sessions.push_back(session);
        }
        // Behind the last field end + 1 exceeds the size, and remove_prefix must not go past it.
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return sessions;
}

namespace {

std::string_view without_trailing_backslash(std::string_view path) {
    while (!path.empty() && (path.back() == '\\' || path.back() == '/')) {
        path.remove_suffix(1);
    }
    return path;
}

char folded(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

} // namespace

bool same_folder(std::string_view a, std::string_view b) {
    a = without_trailing_backslash(a);
    b = without_trailing_backslash(b);
    // With both ends given, paths of different lengths compare unequal and neither is read past
    // its end.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](char x, char y) { return folded(x) == folded(y); });
}

std::string in_folder(std::string_view folder, std::string_view name) {
    return std::string(without_trailing_backslash(folder)) + "\\" + std::string(name);
}

std::vector<FileMove> file_moves(std::string_view old_folder, std::string_view new_folder,
                                 const std::function<bool(const std::string& path)>& exists) {
    std::vector<FileMove> moves;
    // Otherwise each existing file would be found on both sides and reported as keep_existing.
    if (same_folder(old_folder, new_folder)) {
        return moves;
    }
    for (const std::string& name : FILES_THAT_FOLLOW) {
        FileMove::Step step = FileMove::Step::none;
        if (exists(in_folder(old_folder, name))) {
            step = exists(in_folder(new_folder, name)) ? FileMove::Step::keep_existing
                                                       : FileMove::Step::move;
        }
        moves.push_back({.name = name, .step = step});
    }
    return moves;
}

std::optional<FolderChange> folder_change_from(std::string_view action_data) {
    const std::size_t bar = action_data.find('|');
    if (bar == std::string_view::npos) {
        return std::nullopt;
    }
    FolderChange change{.old_folder = std::string(action_data.substr(0, bar)),
                        .new_folder = std::string(action_data.substr(bar + 1))};
    // The split is at the first "|", so a second one lands in new_folder: "a|b|c" is refused.
    if (change.old_folder.empty() || change.new_folder.empty() ||
        change.new_folder.find('|') != std::string::npos) {
        return std::nullopt;
    }
    return change;
}

} // namespace upgrade
