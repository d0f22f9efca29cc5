// Checks what the installer's upgrade actions read from installer properties: the
// closed copies' sessions and the moved folders.
// Input: any bytes, taken as the sessions' property and as the move's CustomActionData.

#include "upgrade/upgrade_plan.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void check(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "\nupgrade_fuzz: invariant violated: %s\n", what);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const auto sessions = upgrade::sessions_from(text);
    const std::string written = upgrade::sessions_text(sessions);
    check(upgrade::sessions_from(written) == sessions, "sessions do not survive a round trip");
    check(upgrade::sessions_text(upgrade::sessions_from(written)) == written,
          "the sessions' text is not canonical");

    if (const auto change = upgrade::folder_change_from(text)) {
        check(change->old_folder + "|" + change->new_folder == text,
              "the folders are not the data's two fields");
        check(!change->old_folder.empty() && !change->new_folder.empty(), "an empty folder");
        const auto moves = upgrade::file_moves(change->old_folder, change->new_folder,
                                               [](const std::string& path) { return path.size() % 2 == 0; });
        check(moves.empty() == upgrade::same_folder(change->old_folder, change->new_folder),
              "files move within one folder, or not between two");
    }
    return 0;
}
