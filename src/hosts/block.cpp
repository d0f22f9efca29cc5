#include "hosts/block.hpp"

#include "hosts/text.hpp"

namespace hosts {
namespace {

std::string text_outside_blocks(std::string_view text) {
    std::string outside;
    outside.reserve(text.size());
    std::size_t kept_from = 0;
    while (const auto block = find_block(text, kept_from)) {
        outside.append(text, kept_from, block->begin - kept_from);
        kept_from = block->end;
    }
    outside.append(text, kept_from);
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
    std::string text(hosts_text);
    while (const auto block = find_block(text)) {
        const std::string_view all = text;
        const std::string_view ahead = trim(all.substr(0, block->begin));
        const std::string_view behind = trim(all.substr(block->end));
        std::string joined;
        joined.reserve(ahead.size() + 1 + behind.size());
        joined.append(ahead).append("\n").append(behind);
        text = std::move(joined);
    }
    return text;
}

} // namespace hosts
