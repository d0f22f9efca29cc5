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

TEST(TaskDefinition, DeclaresTheEncodingItIsWrittenIn) {
    const std::string definition = logon_task::task_definition(R"(C:\HQ\HalvaneQuindle.exe)");
    EXPECT_EQ(definition.rfind(R"(<?xml version="1.0" encoding="UTF-16"?>)", 0), 0u);
}

TEST(XmlText, WritesOnlyTheCharactersThatMarkUpAsReferences) {
    EXPECT_EQ(logon_task::xml_text(R"(a&b<c>d"e'f&amp;)"), R"(a&amp;b&lt;c&gt;d"e'f&amp;amp;)");
    EXPECT_EQ(logon_task::xml_text(""), "");
}

} // namespace
