// Throughput of the text steps an update and a removal run on a hosts file, next to a
// plain copy of the same bytes, on generated files of 10^3 to 10^6 lines; and the
// update and the removal with the block list that ships; and the largest list of the
// user's own, read and applied.

#include "hosts/block.hpp"
#include "hosts/text.hpp"
#include "hosts/user_lists.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Inputs {
    std::string file_bytes; // as read from disk: CR LF line ends
    std::string text;       // decoded
    std::string block_list; // decoded, as large as the older block in the file
};

// Small deterministic generator so every run measures the same files.
class Lines {
  public:
    std::uint32_t next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return state_;
    }

    std::string host_line(const char* tag) {
        static const char* const prefixes[] = {"ads", "track", "pixel", "metrics", "banner"};
        static const char* const domains[] = {"example.com", "stats.example.net", "cdn.example.org",
                                              "ad-network.example"};
        const std::uint32_t r = next();
        std::string line = "0.0.0.0 ";
        line += prefixes[r % 5];
        line += tag;
        line += std::to_string(r % 1000000);
        line += '.';
        line += domains[(r >> 8) % 4];
        if ((r >> 12) % 4 == 0) {
            line += "  # seen in the wild";
        }
        return line;
    }

    std::string comment_line() {
        return "# section " + std::to_string(next() % 1000) + ": hosts added by hand, keep";
    }

  private:
    std::uint32_t state_ = 2463534242u;
};

// `lines` lines of about 40 bytes, with an older block of a tenth of them in the middle.
std::unique_ptr<Inputs> generate(std::int64_t lines) {
    Lines gen;
    const std::int64_t block_lines = lines / 10;
    const std::int64_t block_at = (lines - block_lines) / 2;
    auto inputs = std::make_unique<Inputs>();
    std::string& text = inputs->text;
    text.reserve(static_cast<std::size_t>(lines) * 42);
    text += "127.0.0.1 localhost\n::1 localhost\n";
    for (std::int64_t i = 2; i < lines; ++i) {
        if (i == block_at) {
            text.append(hosts::START_MARKER).append("\n");
            for (std::int64_t j = 2; j < block_lines; ++j) {
                text.append(gen.host_line("-old")).append("\n");
            }
            text.append(hosts::END_MARKER).append("\n");
            i += block_lines - 1;
        } else if (i % 100 == 99) {
            text += '\n';
        } else if (i % 25 == 0) {
            text.append(gen.comment_line()).append("\n");
        } else {
            text.append(gen.host_line("")).append("\n");
        }
    }
    for (std::int64_t j = 0; j < block_lines; ++j) {
        inputs->block_list.append(gen.host_line("-new")).append("\n");
    }
    inputs->file_bytes = hosts::encode_text(text);
    return inputs;
}

const Inputs& inputs_for(std::int64_t lines) {
    static std::map<std::int64_t, std::unique_ptr<Inputs>> cache;
    auto& slot = cache[lines];
    if (!slot) {
        slot = generate(lines);
    }
    return *slot;
}

template <typename Step> void run(benchmark::State& state, const std::string& input, Step step) {
    for (auto _ : state) {
        auto out = step(input);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(input.size()));
    state.SetComplexityN(state.range(0));
}

void plain_copy_text(benchmark::State& state) {
    run(state, inputs_for(state.range(0)).text, [](const std::string& s) { return s; });
}

void plain_copy_file(benchmark::State& state) {
    run(state, inputs_for(state.range(0)).file_bytes, [](const std::string& s) { return s; });
}

void with_block(benchmark::State& state) {
    const Inputs& in = inputs_for(state.range(0));
    run(state, in.text, [&](const std::string& s) { return hosts::with_block(s, in.block_list); });
}

void without_block(benchmark::State& state) {
    run(state, inputs_for(state.range(0)).text,
        [](const std::string& s) { return hosts::without_block(s); });
}

void decode_text(benchmark::State& state) {
    run(state, inputs_for(state.range(0)).file_bytes,
        [](const std::string& s) { return hosts::decode_text(s); });
}

void encode_text(benchmark::State& state) {
    run(state, inputs_for(state.range(0)).text,
        [](const std::string& s) { return hosts::encode_text(s); });
}

// The copies are the baselines: plain_copy_text for the steps on decoded text,
// plain_copy_file for decode_text, which reads the file bytes.
#define HOSTS_BENCHMARK(fn)                                                                        \
    BENCHMARK(fn)                                                                                  \
        ->RangeMultiplier(10)                                                                      \
        ->Range(1000, 1000000)                                                                     \
        ->Unit(benchmark::kMicrosecond)                                                            \
        ->Complexity(benchmark::oN)

HOSTS_BENCHMARK(plain_copy_text);
HOSTS_BENCHMARK(plain_copy_file);
HOSTS_BENCHMARK(with_block);
HOSTS_BENCHMARK(without_block);
HOSTS_BENCHMARK(decode_text);
HOSTS_BENCHMARK(encode_text);

// The shipped block list on a hosts file as Windows installs it, with a few lines of
// the user's own: each operation's text steps, from the file's bytes (and the list's,
// which every update reads anew) to the bytes written back.
struct Shipped {
    std::string list_bytes;
    std::string clean_file;       // before the update
    std::string blocked_file;     // after it, before the removal
    std::int64_t list_names = 0;  // one a name: its 0.0.0.0 line, beside which stands its :: line
    std::int64_t block_lines = 0; // the block in the hosts file, its marker lines included
    std::int64_t block_bytes = 0;
};

const Shipped* shipped() {
    static const std::unique_ptr<Shipped> inputs = [] {
        std::ifstream in(HQ_SOURCE_DIR "/resources/ad_hosts.txt", std::ios::binary);
        if (!in) {
            return std::unique_ptr<Shipped>();
        }
        auto s = std::make_unique<Shipped>();
        s->list_bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        const std::string list = hosts::decode_text(s->list_bytes);
        for (std::size_t at = 0; (at = list.find("\n0.0.0.0 ", at)) != std::string::npos; ++at) {
            ++s->list_names;
        }
        std::string text =
            "# Copyright (c) 1993-2009 Microsoft Corp.\n#\n"
            "# This is a sample HOSTS file used by Microsoft TCP/IP for Windows.\n#\n";
        for (int i = 0; i < 16; ++i) {
            text += "# comment line " + std::to_string(i) + " of the file Windows installs\n";
        }
        text += "# localhost name resolution is handled within DNS itself.\n"
                "#\t127.0.0.1       localhost\n#\t::1             localhost\n\n";
        for (int i = 0; i < 8; ++i) {
            text +=
                "10.0.0." + std::to_string(i + 1) + " nas" + std::to_string(i) + ".home.internal\n";
        }
        s->clean_file = hosts::encode_text(text);
        s->blocked_file = hosts::encode_text(hosts::with_block(text, list));
        const std::string block =
            s->blocked_file.substr(s->blocked_file.find("### HALVANE AD BLOCK START"));
        s->block_bytes = static_cast<std::int64_t>(block.size());
        s->block_lines = std::ranges::count(block, '\n');
        return s;
    }();
    return inputs.get();
}

template <typename Step>
void run_shipped(benchmark::State& state, const std::string Shipped::*file, Step step) {
    const Shipped* in = shipped();
    if (in == nullptr) {
        state.SkipWithError("cannot read resources/ad_hosts.txt");
        return;
    }
    for (auto _ : state) {
        auto out = step(*in, in->*file);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.counters["list_names"] = static_cast<double>(in->list_names);
    state.counters["block_lines"] = static_cast<double>(in->block_lines);
    state.counters["block_bytes"] = static_cast<double>(in->block_bytes);
    state.counters["file_bytes"] =
        static_cast<double>(std::max(in->clean_file.size(), in->blocked_file.size()));
}

void shipped_list_update(benchmark::State& state) {
    run_shipped(state, &Shipped::clean_file, [](const Shipped& in, const std::string& file) {
        return hosts::encode_text(
            hosts::with_block(hosts::decode_text(file), hosts::decode_text(in.list_bytes)));
    });
}

void shipped_list_removal(benchmark::State& state) {
    run_shipped(state, &Shipped::blocked_file, [](const Shipped&, const std::string& file) {
        return hosts::encode_text(hosts::without_block(hosts::decode_text(file)));
    });
}

BENCHMARK(shipped_list_update)->Unit(benchmark::kMicrosecond);
BENCHMARK(shipped_list_removal)->Unit(benchmark::kMicrosecond);

// The largest list the user may give (MAX_USER_LIST_BYTES of a pasted public hosts file,
// as UTF-8 and as Windows PowerShell's UTF-16) read and applied to the shipped list, the
// limit on the block's names included: the text steps the user's lists add to an update.
std::string largest_user_list(bool utf16) {
    std::string text = "127.0.0.1 localhost\r\n::1 localhost\r\nfe80::1%lo0 localhost\r\n";
    Lines lines;
    while (text.size() < hosts::MAX_USER_LIST_BYTES / (utf16 ? 2 : 1) - 64) {
        text += lines.host_line("u") + "\r\n";
    }
    if (!utf16) {
        return text;
    }
    std::string bytes = "\xFF\xFE";
    for (const char c : text) {
        bytes.append({c, '\0'});
    }
    return bytes;
}

void largest_user_list_applied(benchmark::State& state) {
    const Shipped* in = shipped();
    if (in == nullptr) {
        state.SkipWithError("cannot read resources/ad_hosts.txt");
        return;
    }
    const std::string list = hosts::decode_text(in->list_bytes);
    const std::string bytes = largest_user_list(state.range(0) != 0);
    std::size_t names = 0;
    for (auto _ : state) {
        std::vector<std::string> blocked =
            hosts::read_user_list(bytes, {.skip_microsoft = true}).names;
        names = blocked.size();
        hosts::limit_blocked_names(list, {}, blocked);
        const std::string block = hosts::with_user_names(list, {}, blocked);
        benchmark::DoNotOptimize(block.data());
        benchmark::ClobberMemory();
    }
    state.counters["file_bytes"] = static_cast<double>(bytes.size());
    state.counters["names_read"] = static_cast<double>(names);
}

BENCHMARK(largest_user_list_applied)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("utf16")
    ->Unit(benchmark::kMillisecond);

} // namespace
