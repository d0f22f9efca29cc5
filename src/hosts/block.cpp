#include "hosts/block.hpp"

#include "hosts/text.hpp"

#include <algorithm>

namespace hosts {
namespace {

// Whether `ahead` followed directly by `behind` holds a marker across the seam. Such a
// marker has at most its length less one on either side, so only those ends count.
bool joins_into_marker(std::string_view ahead, std::string_view behind) {
    for (const std::string_view marker : {START_MARKER, END_MARKER}) {
        const std::size_t reach = marker.size() - 1;
        std::string seam(ahead.substr(ahead.size() - std::min(reach, ahead.size())));
        seam.append(behind.substr(0, reach));
        if (seam.find(marker) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Joins the pieces directly, or with a line break where joining them would make a
// marker: the next update or removal would take it for one and cut the user's text.
void append_piece(std::string& outside, std::string_view piece) {
    if (joins_into_marker(outside, piece)) {
        outside += '\n';
    }
    outside.append(piece);
}

std::string text_outside_blocks(std::string_view text) {
    std::string outside;
    outside.reserve(text.size());
    std::size_t kept_from = 0;
    while (const auto block = find_block(text, kept_from)) {
        append_piece(outside, text.substr(kept_from, block->begin - kept_from));
        kept_from = block->end;
    }
    append_piece(outside, text.substr(kept_from));
    return outside;
}

} // namespace

std::optional<Stretch> find_block(std::string_view text, std::size_t from) {
    const std::size_t start = text.find(START_MARKER, from);
    if (start == std::string_view::npos) {
        return std::nullopt;
    }
    const std::size_t end = text.find(END_MARKER, start + START_MARKER.size());
    if (end == std::string_view::npos) {
        return std::nullopt;
    }
    return Stretch{start, end + END_MARKER.size()};
}

std::string with_block(std::string_view hosts_text, std::string_view block_list) {
    const std::string outside = text_outside_blocks(hosts_text);
    const std::string_view kept = trim(outside);
    std::string result;
    result.reserve(kept.size() + block_list.size() + START_MARKER.size() + END_MARKER.size() + 5);
    result.append(kept)
        .append("\n\n")
        .append(START_MARKER)
        .append("\n")
        .append(block_list)
        .append("\n")
        .append(END_MARKER)
        .append("\n");
    return result;
}

std::string without_block(std::string_view hosts_text) {
    auto block = find_block(hosts_text);
    if (!block) {
        return std::string(hosts_text);
    }
    // Taking the stretches out one after another, each time joining the trimmed text
    // ahead and behind with one line break, leaves the trimmed pieces ahead of the last
    // stretch one to a line (empty ones dropped), a line break and the trimmed rest.
    // Built in one pass, since cutting again and again copies the text once a stretch.
    std::string text;
    text.reserve(hosts_text.size());
    std::size_t kept_from = 0;
    do {
        const std::string_view piece = trim(hosts_text.substr(kept_from, block->begin - kept_from));
        if (!piece.empty()) {
            if (!text.empty()) {
                text += '\n';
            }
            text.append(piece);
        }
        kept_from = block->end;
    } while ((block = find_block(hosts_text, kept_from)));
    text.append("\n").append(trim(hosts_text.substr(kept_from)));
    return text;
}

} // namespace hosts
