// Checks how the program reads its command line: the run mode and the relaunch mark.
// Input: any bytes, taken as arguments parted by NUL (CommandLineToArgvW gives none
// that hold one), and its first argument also as a folder of the program's path.

#include "app/entry.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

void check(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "\ncommand_line_fuzz: invariant violated: %s\n", what);
        std::abort();
    }
}

std::vector<std::string> split_at_nul(std::string_view input) {
    std::vector<std::string> arguments;
    for (std::size_t start = 0;;) {
        const std::size_t end = input.find('\0', start);
        arguments.emplace_back(input.substr(start, end - start));
        if (end == std::string_view::npos) {
            return arguments;
        }
        start = end + 1;
    }
}

bool given(const std::vector<std::string>& arguments, std::string_view argument) {
    return std::ranges::find(arguments, argument) != arguments.end();
}

// How CommandLineToArgvW splits the relaunch's parameters, whose path holds no quote
// and does not end in a backslash (a program's path never does): the quoted path, then
// words parted by spaces.
std::vector<std::string> split_parameters(std::string_view parameters) {
    std::vector<std::string> arguments;
    const std::size_t closing = parameters.find('"', 1);
    arguments.emplace_back(parameters.substr(1, closing - 1));
    std::string_view rest = parameters.substr(closing + 1);
    while (!rest.empty()) {
        const std::size_t word = rest.find_first_not_of(' ');
        if (word == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(word);
        const std::size_t end = rest.find(' ');
        arguments.emplace_back(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
    return arguments;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> arguments = split_at_nul(input);

    // Only the exact switches count, anywhere; a cleanup asked for wins.
    const app::RunMode mode = app::run_mode(arguments);
    check((mode == app::RunMode::cleanup) == given(arguments, "--cleanup"), "cleanup misread");
    check((mode == app::RunMode::logon) ==
              (!given(arguments, "--cleanup") && given(arguments, "--logon")),
          "logon misread");
    check(app::is_relaunched(arguments) == given(arguments, app::RELAUNCHED), "mark misread");

    // The relaunched copy reads back the mode it was started for, and the mark, whatever
    // folder the program stands in.
    const std::string& folder = arguments.front();
    if (folder.find('"') == std::string::npos) {
        const std::string path = "C:\\" + folder + "\\HalvaneQuindle.exe";
        for (const app::RunMode asked :
             {app::RunMode::normal, app::RunMode::cleanup, app::RunMode::logon}) {
            const std::vector<std::string> read_back =
                split_parameters(app::relaunch_parameters(path, asked));
            check(read_back.front() == path, "the path reads back differently");
            check(app::run_mode(read_back) == asked, "the relaunch's mode reads back differently");
            check(app::is_relaunched(read_back), "the relaunch's mark is lost");
        }
    }
    return 0;
}
