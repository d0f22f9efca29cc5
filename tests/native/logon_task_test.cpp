#include "app/entry.hpp"
#include "logon_task/task_definition.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace {

struct Case {
    std::string program;
    std::string command;
};

// Install folders are the administrator's choice: any character a Windows path may
// hold must reach the task as it is, with XML's own characters as references. No start
// folder is named: one left behind by an upgrade that moved the exe would name a folder
// that is gone.
TEST(TaskDefinition, NamesTheProgramQuotedWhateverItsPathHoldsAndNoStartFolder) {
    const Case cases[] = {
        {R"(C:\Program Files\Halvane Quindle\HalvaneQuindle.exe)",
         R"("C:\Program Files\Halvane Quindle\HalvaneQuindle.exe")"},
        {R"(D:\Tools & <Extras>\HQ\HalvaneQuindle.exe)",
         R"("D:\Tools &amp; &lt;Extras&gt;\HQ\HalvaneQuindle.exe")"},
        {"C:\\Programme\\Gr\xC3\xBC\xC3\x9F 'A'\\HalvaneQuindle.exe",
         "\"C:\\Programme\\Gr\xC3\xBC\xC3\x9F 'A'\\HalvaneQuindle.exe\""},
        {R"(C:\HalvaneQuindle.exe)", R"("C:\HalvaneQuindle.exe")"},
    };
    for (const Case& c : cases) {
        const std::string definition = logon_task::task_definition(c.program);
        EXPECT_NE(definition.find("<Command>" + c.command + "</Command>"), std::string::npos)
            << c.program << "\n"
            << definition;
        EXPECT_EQ(definition.find("<WorkingDirectory>"), std::string::npos) << definition;
    }
}

// The task's copy must know itself as such, whatever the path: the argument is one the
// program reads as the logon start, and it follows the command, where Task Scheduler's
// schema puts it.
TEST(TaskDefinition, StartsTheProgramWithTheArgumentItReadsAsALogonStart) {
    EXPECT_EQ(app::run_mode({std::string(logon_task::PROGRAM_ARGUMENTS)}), app::RunMode::logon);
    const std::string definition =
        logon_task::task_definition(R"(C:\Program Files\Halvane Quindle\HalvaneQuindle.exe)");
    const auto command = definition.find("</Command>\n");
    const auto arguments = definition.find("<Arguments>--logon</Arguments>\n");
    ASSERT_NE(arguments, std::string::npos) << definition;
    EXPECT_LT(command, arguments) << definition;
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

// The third field is AUTOSTART as the install has it; an upgrade that was not given it
// hands on an empty one, which is not a "0".
TEST(Registration, CarriesAutostartAsGiven) {
    const std::string exe = R"(C:\HQ\HalvaneQuindle.exe)";
    const std::string code = "{0B5A1C7E-3B6D-4B8E-9C1F-2A7D5E6F8091}";
    const struct {
        std::string data;
        bool upgrade;
        std::string autostart;
    } cases[] = {
        {exe + "||1", false, "1"},
        {exe + "|" + code + "|", true, ""},
        {exe + "|" + code + "|0", true, "0"},
        {exe + "|" + code + "|1", true, "1"},
        {exe + "|" + code, true, ""},
    };
    for (const auto& c : cases) {
        const logon_task::Registration registration = logon_task::registration_from(c.data);
        EXPECT_EQ(registration.program, exe) << c.data;
        EXPECT_EQ(registration.upgrade, c.upgrade) << c.data;
        EXPECT_EQ(registration.autostart, c.autostart) << c.data;
    }
}

// What the registration does, for every kind of install and task it may meet. An
// upgrade never deletes or registers a task that runs the new exe, and adds or deletes
// one only when told to on its command line.
TEST(TaskStep, KeepsTheTaskTheUserLeftAcrossAnUpgrade) {
    using logon_task::TaskStep;
    const std::string exe = R"(C:\Program Files\Halvane Quindle\HalvaneQuindle.exe)";
    const logon_task::TaskAction here = logon_task::task_action(exe);
    const logon_task::TaskAction elsewhere =
        logon_task::task_action(R"(D:\Tools\Halvane Quindle\HalvaneQuindle.exe)");
    const logon_task::TaskAction other_case =
        logon_task::task_action(R"(c:\program files\HALVANE QUINDLE\HalvaneQuindle.EXE)");
    const logon_task::TaskAction with_arguments{.command = here.command, .arguments = "--old"};
    const logon_task::FoundTask none{.exists = false, .action = std::nullopt};
    const logon_task::FoundTask unreadable{.exists = true, .action = std::nullopt};
    const auto task = [](const logon_task::TaskAction& action) {
        return logon_task::FoundTask{.exists = true, .action = action};
    };
    const struct {
        const char* what;
        bool upgrade;
        std::string autostart;
        logon_task::FoundTask found;
        TaskStep step;
    } cases[] = {
        {"first install", false, "1", none, TaskStep::create},
        {"first install over a stale task", false, "1", task(elsewhere), TaskStep::create},
        {"upgrade, same exe", true, "", task(here), TaskStep::none},
        {"upgrade, same exe in other letter case", true, "", task(other_case), TaskStep::none},
        {"upgrade, same exe, AUTOSTART=1", true, "1", task(here), TaskStep::none},
        {"upgrade, moved exe", true, "", task(elsewhere), TaskStep::repoint},
        {"upgrade, moved exe, AUTOSTART=1", true, "1", task(elsewhere), TaskStep::repoint},
        {"upgrade, other arguments", true, "", task(with_arguments), TaskStep::repoint},
        {"upgrade, unreadable definition", true, "", unreadable, TaskStep::repoint},
        {"upgrade, no task", true, "", none, TaskStep::none},
        {"upgrade, no task, AUTOSTART=1", true, "1", none, TaskStep::create},
        {"upgrade, no task, AUTOSTART=0", true, "0", none, TaskStep::none},
        {"upgrade, a task, AUTOSTART=0", true, "0", task(here), TaskStep::remove},
    };
    for (const auto& c : cases) {
        const logon_task::Registration registration{
            .program = exe, .upgrade = c.upgrade, .autostart = c.autostart};
        EXPECT_EQ(logon_task::task_step(registration, c.found), c.step) << c.what;
    }
}

// A definition as schtasks /Query /XML prints one, the action read back whatever the
// definition holds around it.
TEST(ActionIn, ReadsTheExecActionBackFromADefinition) {
    const std::string exe = R"(D:\Tools & <Extras>\HalvaneQuindle.exe)";
    const std::optional<logon_task::TaskAction> own =
        logon_task::action_in(logon_task::task_definition(exe));
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(own->command, logon_task::task_action(exe).command);
    EXPECT_EQ(own->arguments, logon_task::task_action(exe).arguments);

    const std::optional<logon_task::TaskAction> edited = logon_task::action_in(
        "<Task><Triggers><Command>not this</Command></Triggers><Actions><Exec>\r\n"
        "<Command>\"C:\\HQ\\HalvaneQuindle.exe\"</Command>\r\n"
        "<Arguments>--a &quot;b&quot; &apos;c&apos;</Arguments></Exec></Actions></Task>");
    ASSERT_TRUE(edited.has_value());
    EXPECT_EQ(edited->command, R"("C:\HQ\HalvaneQuindle.exe")");
    EXPECT_EQ(edited->arguments, R"(--a "b" 'c')");

    for (const char* broken : {"", "<Task><Actions><Exec></Exec></Actions></Task>",
                               "<Exec><Command>\"C:\\x.exe\"", "ERROR: no such task"}) {
        EXPECT_FALSE(logon_task::action_in(broken).has_value()) << broken;
    }
}

// schtasks /Change /TR takes the task's command line as one argument: what
// CommandLineToArgvW reads back must be the command line itself.
TEST(CommandLineArgument, QuotesSoThatWindowsReadsTheTextBack) {
    const struct {
        std::string text;
        std::string argument;
    } cases[] = {
        {R"("C:\Program Files\HQ\HalvaneQuindle.exe")",
         R"("\"C:\Program Files\HQ\HalvaneQuindle.exe\"")"},
        {R"("C:\HQ\HalvaneQuindle.exe" --logon)", R"("\"C:\HQ\HalvaneQuindle.exe\" --logon")"},
        {R"(a\"b)", R"("a\\\"b")"},
        {R"(C:\dir\)", R"("C:\dir\\")"},
        {"", R"("")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(logon_task::command_line_argument(c.text), c.argument) << c.text;
    }
    EXPECT_EQ(logon_task::command_line({.command = R"("C:\HQ\x.exe")", .arguments = ""}),
              R"("C:\HQ\x.exe")");
    EXPECT_EQ(logon_task::command_line({.command = R"("C:\HQ\x.exe")", .arguments = "--a b"}),
              R"("C:\HQ\x.exe" --a b)");
}

TEST(XmlText, WritesOnlyTheCharactersThatMarkUpAsReferences) {
    EXPECT_EQ(logon_task::xml_text(R"(a&b<c>d"e'f&amp;)"), R"(a&amp;b&lt;c&gt;d"e'f&amp;amp;)");
    EXPECT_EQ(logon_task::xml_text(""), "");
}

} // namespace
