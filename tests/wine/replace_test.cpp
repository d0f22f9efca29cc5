#include "hosts/replace.hpp"

#include "test_files.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <thread>

// The whole-file replace on a file of its own in a temporary folder: which of the two
// renames the system took, and that the name never lacked a whole file.

namespace {

using namespace test_files;

const char* name_of(hosts::RenamePath path) {
    return path == hosts::RenamePath::by_handle ? "by handle (POSIX semantics)"
                                                : "by name (MoveFileExW)";
}

// Names in the folder other than the file itself: a temporary file left shows here.
std::set<std::wstring> others_in(const fs::path& folder) {
    std::set<std::wstring> names = names_in(folder);
    names.erase(L"hosts");
    return names;
}

TEST(WholeFileReplace, NeverLeavesTheNameWithoutAWholeFile) {
    const TemporaryDirectory folder;
    const fs::path file = folder.path() / L"hosts";
    // Two contents of different sizes, so that the size seen shows which one is there.
    const std::string texts[] = {"127.0.0.1 localhost\n", "0.0.0.0 ads.example\n# longer\n"};
    const std::size_t sizes[] = {texts[0].size() + 1, texts[1].size() + 2}; // written as CR LF
    write_file(file, "127.0.0.1 localhost\r\n");

    // Looks at the name without opening it, which would stop the rename by name.
    std::atomic<bool> done{false};
    std::atomic<int> looks{0};
    std::atomic<int> gaps{0};
    std::thread watcher([&] {
        while (!done) {
            WIN32_FILE_ATTRIBUTE_DATA data{};
            const bool there = GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &data);
            if (!there || (data.nFileSizeLow != sizes[0] && data.nFileSizeLow != sizes[1])) {
                ++gaps;
            }
            ++looks;
        }
    });
    std::optional<hosts::RenamePath> first;
    for (int round = 0; round < 40; ++round) {
        const std::string& text = texts[(round + 1) % 2];
        hosts::RenamePath taken{};
        ASSERT_NO_THROW(taken = hosts::replace_text(file, text, FILE_ATTRIBUTE_ARCHIVE));
        first = first.value_or(taken);
        EXPECT_EQ(taken, *first) << "the rename changed its way within one folder";
        EXPECT_EQ(read_file(file).value_or("").size(), sizes[(round + 1) % 2]);
    }
    done = true;
    watcher.join();

    RecordProperty("rename_path", name_of(*first));
    std::cout << "rename path taken: " << name_of(*first) << "\n";
    EXPECT_GT(looks, 0);
    EXPECT_EQ(gaps, 0) << "the name was without a whole file " << gaps << " times";
    EXPECT_EQ(others_in(folder.path()), (std::set<std::wstring>{L".", L".."}));
}

// Another program holds the file open, sharing all it can (a virus scanner, a backup
// agent). Only the rename by handle can replace it; the rename by name must fail and
// leave the old file whole, and no temporary file behind.
TEST(WholeFileReplace, OfAFileHeldOpenSharingAllEitherSucceedsByHandleOrLeavesItWhole) {
    const TemporaryDirectory folder;
    const fs::path file = folder.path() / L"hosts";
    const std::string old_bytes = "127.0.0.1 localhost\r\n";
    write_file(file, old_bytes);
    const HANDLE held = CreateFileW(file.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);

    std::optional<hosts::RenamePath> taken;
    std::string error;
    try {
        taken = hosts::replace_text(file, "0.0.0.0 ads.example\n", FILE_ATTRIBUTE_ARCHIVE);
    } catch (const std::exception& failure) {
        error = failure.what();
    }
    CloseHandle(held);

    if (taken) {
        EXPECT_EQ(*taken, hosts::RenamePath::by_handle) << "a rename by name replaced an open file";
        EXPECT_EQ(read_file(file), "0.0.0.0 ads.example\r\n");
    } else {
        RecordProperty("error", error);
        EXPECT_TRUE(error.starts_with(utf8(file.native()) + ": ")) << error;
        EXPECT_EQ(read_file(file), old_bytes);
    }
    EXPECT_EQ(others_in(folder.path()), (std::set<std::wstring>{L".", L".."}));
}

} // namespace
