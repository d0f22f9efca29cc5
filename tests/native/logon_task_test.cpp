#include "app/entry.hpp"
#include "logon_task/task_definition.hpp"

#include <gtest/gtest.h>
#include <string>

namespace {

struct Case {
    std::string program;
    std::string command;
    std::string working_directory;
};

// Install folders are the administrator's choice: any character a Windows path may
// hold must reach the task as it is, with XML's own characters as references.
TEST(TaskDefinition, NamesTheProgramQuotedAndItsFolderWhateverTheyHold) {
    const Case cases[] = {
        {R"(C:\Program Files\Halvane Quindle\HalvaneQuindle.exe)",
         R"("C:\Program Files\Halvane Quindle\HalvaneQuindle.exe")",
         R"(C:\Program Files\Halvane Quindle)"},
        {R"(D:\Tools & <Extras>\HQ\HalvaneQuindle.exe)",
         R"("D:\Tools &amp; &lt;Extras&gt;\HQ\HalvaneQuindle.exe")",
         R"(D:\Tools &amp; &lt;Extras&gt;\HQ)"},
        {"C:\\Programme\\Gr\xC3\xBC\xC3\x9F 'A'\\HalvaneQuindle.exe",
         "\"C:\\Programme\\Gr\xC3\xBC\xC3\x9F 'A'\\HalvaneQuindle.exe\"",
         "C:\\Programme\\Gr\xC3\xBC\xC3\x9F 'A'"},
        // A drive's root keeps its separator: "C:" alone is that drive's current folder.
        {R"(C:\HalvaneQuindle.exe)", R"("C:\HalvaneQuindle.exe")", R"(C:\)"},
    };
    for (const Case& c : cases) {
        const std::string definition = logon_task::task_definition(c.program);
        EXPECT_NE(definition.find("<Command>" + c.command + "</Command>"), std::string::npos)
            << c.program << "\n"
            << definition;
        EXPECT_NE(
            definition.find("<WorkingDirectory>" + c.working_directory + "</WorkingDirectory>"),
            std::string::npos)
            << c.program << "\n"
            << definition;
    }
}

// The task's copy must know itself as such, whatever the path: the argument is one the
// program reads as the logon start, and it stands between the command and the folder,
// where Task Scheduler's schema puts it.
TEST(TaskDefinition, StartsTheProgramWithTheArgumentItReadsAsALogonStart) {
    EXPECT_EQ(app::run_mode({std::string(logon_task::PROGRAM_ARGUMENTS)}), app::RunMode::logon);
    const std::string definition =
        logon_task::task_definition(R"(C:\Program Files\Halvane Quindle\HalvaneQuindle.exe)");
    const auto command = definition.find("</Command>\n");
    const auto arguments = definition.find("<Arguments>--logon</Arguments>\n");
    const auto folder = definition.find("<WorkingDirectory>");
    ASSERT_NE(arguments, std::string::npos) << definition;
    EXPECT_LT(command, arguments) << definition;
    EXPECT_LT(arguments, folder) << definition;
    EXPECT_EQ(definition.find("<Arguments>", arguments + 1), std::string::npos) << definition;
}

TEST(TaskDefinition, DeclaresTheEncodingItIsWrittenIn) {
    const std::string definition = logon_task::task_definition(R"(C:\HQ\HalvaneQuindle.exe)");
    EXPECT_EQ(definition.rfind(R"(<?xml version="1.0" encoding="UTF-16"?>)", 0), 0u);
}

// The installer's data for the registration: the exe's path, then "|" and the product
// codes of the versions being upgraded. Only a code there makes it an upgrade.
TEST(Registration, IsAnUpgradeOnlyWhenAnOlderVersionWasFound) {
    const std::string exe = R"(C:\Tools & Co\Halvane Quindle\HalvaneQuindle.exe)";
    const struct {
        std::string data;
        bool upgrade;
    } cases[] = {
        {exe + "|", false},
        {exe, false},
        {exe + "|{0B5A1C7E-3B6D-4B8E-9C1F-2A7D5E6F8091}", true},
        {exe + "|{0B5A1C7E-3B6D-4B8E-9C1F-2A7D5E6F8091};{5E2F0C1A-7D3B-4E6A-8F9C-1B2D3E4F5A60}",
         true},
    };
    for (const auto& c : cases) {
        const logon_task::Registration registration = logon_task::registration_from(c.data);
        EXPECT_EQ(registration.program, exe) << c.data;
        EXPECT_EQ(registration.upgrade, c.upgrade) << c.data;
    }
    EXPECT_EQ(logon_task::registration_from("|").program, "");
}

TEST(XmlText, WritesOnlyTheCharactersThatMarkUpAsReferences) {
    EXPECT_EQ(logon_task::xml_text(R"(a&b<c>d"e'f&amp;)"), R"(a&amp;b&lt;c&gt;d"e'f&amp;amp;)");
    EXPECT_EQ(logon_task::xml_text(""), "");
}

} // namespace
