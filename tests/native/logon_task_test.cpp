#include "app/entry.hpp"
#include "logon_task/task_definition.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <string_view>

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

// What the registration does, for every kind of install, AUTOSTART value and task it
// may meet. An upgrade never deletes or registers a task that runs the new exe, and
// adds or deletes one only when told to on its command line. AUTOSTART=0 deletes it
// whatever a query found, for a query that fails may have missed a task.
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
        {"upgrade, no task found, AUTOSTART=0", true, "0", none, TaskStep::remove},
        {"upgrade, a task, AUTOSTART=0", true, "0", task(here), TaskStep::remove},
        {"first install, AUTOSTART=0", false, "0", none, TaskStep::remove},
        {"first install over a stale task, AUTOSTART=0", false, "0", task(elsewhere),
         TaskStep::remove},
    };
    for (const auto& c : cases) {
        const logon_task::Registration registration{
            .program = exe, .upgrade = c.upgrade, .autostart = c.autostart};
        EXPECT_EQ(logon_task::task_step(registration, c.found), c.step) << c.what;
    }
}

// Only the steps that turn on the task found ask for it: AUTOSTART=0 deletes without
// asking, and a first install registers without asking.
TEST(TaskStep, QueriesTheTaskOnlyWhereTheStepTurnsOnIt) {
    const struct {
        bool upgrade;
        std::string autostart;
        bool query;
    } cases[] = {
        {false, "1", false}, {false, "0", false}, {true, "", true},
        {true, "1", true},   {true, "0", false},
    };
    for (const auto& c : cases) {
        const logon_task::Registration registration{
            .program = R"(C:\HQ\HalvaneQuindle.exe)", .upgrade = c.upgrade, .autostart = c.autostart};
        EXPECT_EQ(logon_task::needs_query(registration), c.query)
            << "upgrade " << c.upgrade << ", AUTOSTART=" << c.autostart;
    }
}

// schtasks says that there is no such task with the system's text for
// ERROR_FILE_NOT_FOUND after "ERROR: ", and ends with 1; any other failure, and a
// success whatever it printed, is not that.
TEST(SaysNoSuchTask, OnlyAFailureWithTheSystemsFileNotFoundText) {
    const std::string not_found = "The system cannot find the file specified.";
    const struct {
        const char* what;
        unsigned long status;
        std::string output;
        std::string text;
        bool no_task;
    } cases[] = {
        {"not found", 1, "ERROR: " + not_found + "\r\n", not_found, true},
        {"not found, Wine's text", 1, "ERROR: File not found.\r\n", "File not found.", true},
        {"access denied", 1, "ERROR: Access is denied.\r\n", not_found, false},
        {"a corrupt task", 1, "ERROR: The task image is corrupt or has been tampered with.\r\n",
         not_found, false},
        {"no output", 1, "", not_found, false},
        {"success", 0, "SUCCESS: " + not_found, not_found, false},
        {"no system text to compare", 1, "ERROR: \r\n", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(logon_task::says_no_such_task(c.status, c.output, c.text), c.no_task) << c.what;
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

// The task as schtasks /Query /XML prints it once Task Scheduler has it: CR LF line
// ends, the registration's date and URI added, whether it is enabled and its principal
// as the case has them, and the Exec action given.
std::string queried_definition(std::string_view declaration, std::string_view enabled,
                               std::string_view principal, std::string_view exec) {
    std::string xml(declaration);
    xml += "\r\n<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\r\n"
           "  <RegistrationInfo>\r\n    <Date>2026-03-01T10:00:00</Date>\r\n"
           "    <Author>Halvane Quindle</Author>\r\n    <URI>\\Halvane Quindle</URI>\r\n"
           "  </RegistrationInfo>\r\n"
           "  <Triggers>\r\n    <LogonTrigger>\r\n      <Enabled>true</Enabled>\r\n"
           "    </LogonTrigger>\r\n  </Triggers>\r\n"
           "  <Principals>\r\n    <Principal id=\"Administrators\">\r\n";
    xml.append(principal);
    xml += "    </Principal>\r\n  </Principals>\r\n  <Settings>\r\n"
           "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\r\n    <Enabled>";
    xml.append(enabled);
    xml += "</Enabled>\r\n    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>\r\n"
           "  </Settings>\r\n  <Actions Context=\"Administrators\">\r\n    ";
    xml.append(exec);
    xml += "\r\n  </Actions>\r\n</Task>\r\n";
    return xml;
}

// An upgrade that moves the exe registers the queried definition again with only its
// Exec action new: a path longer than schtasks /Change /TR takes, a task turned off, a
// group principal and triggers all stay as they were, and a start folder goes.
TEST(RepointedDefinition, ChangesOnlyTheExecActionOfTheQueriedDefinition) {
    const std::string utf16 = R"(<?xml version="1.0" encoding="UTF-16"?>)";
    const std::string group =
        "      <GroupId>S-1-5-32-544</GroupId>\r\n      <RunLevel>HighestAvailable</RunLevel>\r\n";
    const std::string user = "      <UserId>S-1-5-18</UserId>\r\n";
    // Longer than the 261 characters that schtasks /Change /TR takes.
    const std::string long_exe = R"(D:\Tools & Co\)" + std::string(252, 'x') + R"(\HalvaneQuindle.exe)";
    ASSERT_GT(long_exe.size(), 261u);
    const auto exec = [](std::string_view command_xml, std::string_view arguments_xml) {
        std::string text = "<Exec>\n      <Command>";
        text.append(command_xml).append("</Command>\n      <Arguments>");
        text.append(arguments_xml).append("</Arguments>\n    </Exec>");
        return text;
    };
    const std::string old_exec =
        "<Exec>\r\n      <Command>\"C:\\Program Files\\Halvane Quindle\\HalvaneQuindle.exe\"</Command>\r\n"
        "      <Arguments>--logon</Arguments>\r\n    </Exec>";
    const struct {
        const char* what;
        std::string declaration;
        std::string enabled;
        std::string principal;
        std::string exec;
        std::string program;
        std::string new_command;
    } cases[] = {
        {"a long path", utf16, "true", group, old_exec, long_exe,
         "\"D:\\Tools &amp; Co\\" + std::string(252, 'x') + "\\HalvaneQuindle.exe\""},
        {"a disabled task", utf16, "false", group, old_exec, R"(C:\HQ\HalvaneQuindle.exe)",
         R"("C:\HQ\HalvaneQuindle.exe")"},
        {"a principal that names a user", utf16, "true", user, old_exec,
         R"(C:\HQ\HalvaneQuindle.exe)", R"("C:\HQ\HalvaneQuindle.exe")"},
        {"a start folder dropped", utf16, "false", group,
         "<Exec>\r\n      <Command>\"C:\\Old\\HalvaneQuindle.exe\"</Command>\r\n"
         "      <Arguments>--logon</Arguments>\r\n"
         "      <WorkingDirectory>C:\\Old</WorkingDirectory>\r\n    </Exec>",
         R"(C:\HQ\HalvaneQuindle.exe)", R"("C:\HQ\HalvaneQuindle.exe")"},
        {"no arguments, and an empty start folder", utf16, "true", group,
         "<Exec><Command>C:\\Old\\HalvaneQuindle.exe</Command><WorkingDirectory /></Exec>",
         R"(C:\HQ\HalvaneQuindle.exe)", R"("C:\HQ\HalvaneQuindle.exe")"},
        {"a declaration of another encoding", R"(<?xml version="1.0" encoding="UTF-8"?>)",
         "true", group, old_exec, R"(C:\HQ\HalvaneQuindle.exe)", R"("C:\HQ\HalvaneQuindle.exe")"},
        {"no declaration", "", "true", group, old_exec, R"(C:\HQ\HalvaneQuindle.exe)",
         R"("C:\HQ\HalvaneQuindle.exe")"},
    };
    for (const auto& c : cases) {
        const std::string queried = queried_definition(c.declaration, c.enabled, c.principal, c.exec);
        // The declaration stands first whatever stood there, with a line break of its own.
        std::string expected =
            queried_definition(utf16, c.enabled, c.principal, exec(c.new_command, "--logon"));
        expected.replace(utf16.size(), 2, "\n");
        EXPECT_EQ(logon_task::repointed_definition(queried, c.program), expected) << c.what;
    }
}

// Our own definition pointed elsewhere is our definition for the new path, byte for
// byte: the first install and the upgrade register the same task.
TEST(RepointedDefinition, OfOurOwnDefinitionIsTheDefinitionForTheNewPath) {
    const std::string old_exe = R"(C:\Program Files\Halvane Quindle\HalvaneQuindle.exe)";
    const std::string new_exe = R"(D:\Tools & <Extras>\HalvaneQuindle.exe)";
    EXPECT_EQ(logon_task::repointed_definition(logon_task::task_definition(old_exe), new_exe),
              logon_task::task_definition(new_exe));
}

// A definition whose action cannot be read is not registered again: what the edit
// would make of it is not known.
TEST(RepointedDefinition, RefusesADefinitionWithoutAnExecActionItCanRead) {
    for (const char* broken :
         {"", "ERROR: Access is denied.",
          "<Task><Actions><ComHandler><ClassId>{x}</ClassId></ComHandler></Actions></Task>",
          "<Task><Actions><Exec></Exec></Actions></Task>",
          "<Task><Actions><Exec><Command>\"C:\\x.exe\"</Command></Actions></Task>"}) {
        EXPECT_FALSE(logon_task::repointed_definition(broken, R"(C:\HQ\HalvaneQuindle.exe)"))
            << broken;
    }
}

TEST(XmlText, WritesOnlyTheCharactersThatMarkUpAsReferences) {
    EXPECT_EQ(logon_task::xml_text(R"(a&b<c>d"e'f&amp;)"), R"(a&amp;b&lt;c&gt;d"e'f&amp;amp;)");
    EXPECT_EQ(logon_task::xml_text(""), "");
}

} // namespace
