/*
 * Runs tables of inputs through validatedVMName and siblingBundleURL, comparing either the
 * returned value or the message of the VMError thrown. The cases are independent and touch no
 * disk, since both functions work on the strings they are given.
 */
#include "kit/bundle/VMNameRule.h"

#include "kit/bundle/VMError.h"

#include <gtest/gtest.h>

using namespace pelko::kit;

TEST(VMNameRule, TrimsSpaceSeparatorsAndTabs) {
    struct Case {
        // Literals are split after an escape such as \x80 when the next letter is a hex digit,
        // because "\x80Dev" would read D and e as part of the escape.
        std::string input;
        std::string expected;
    } cases[] = {
        {"Dev", "Dev"},
        {"  Dev Box  ", "Dev Box"},
        {"\tDev\t", "Dev"},
        {"\xC2\xA0"
         "Dev"
         "\xE3\x80\x80",
         "Dev"},  // no-break and ideographic spaces
        {"\xE2\x80\x83"
         "Dev"
         "\xE2\x80\xAF",
         "Dev"},
        {"\xE2\x80\x8B"
         "Dev",
         "\xE2\x80\x8B"
         "Dev"},  // a zero-width space changes no direction
        {"\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D",
         "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D"},  // right-to-left letters are fine
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"back\xFFslash-less", "back\xFFslash-less"},  // not UTF-8: bytes kept as they are
        {"...", "..."},
        {".hidden", ".hidden"},
    };
    // A wrong result is reported and the loop goes on, but a VMError thrown here ends the test
    // with the later cases unrun.
    for (const auto& c : cases)
        EXPECT_EQ(validatedVMName(c.input), c.expected) << c.input;
}

TEST(VMNameRule, RefusesWithItsSentence) {
    const char* const lineBreaks =
        "VM name cannot contain line breaks, control characters, or text direction characters.";
    struct Case {
        // A std::string so that a case can hold a NUL: built with length 5, "Dev\0x" keeps all its
        // bytes, while a plain literal would stop at "Dev" and be accepted.
        std::string input;
        const char* message;
    } cases[] = {
        {"", "VM name cannot be empty."},
        {" \t\xC2\xA0 ", "VM name cannot be empty."},
        {".", "Invalid VM name."},
        {" .. ", "Invalid VM name."},
        {std::string("Dev\0x", 5), "Invalid VM name."},
        {"a/b", "VM name cannot contain /, :, or \\ characters."},
        {"a:b", "VM name cannot contain /, :, or \\ characters."},
        {"a\\b", "VM name cannot contain /, :, or \\ characters."},
        {"Dev\n", lineBreaks},
        {" \nDev", lineBreaks},
        {"Dev\r\nBox", lineBreaks},
        {"Dev\tBox", lineBreaks},
        {"Dev\x1B[2J", lineBreaks},
        {"Dev\x7F", lineBreaks},
        {"Dev\xC2\x85", lineBreaks},  // next line (C1)
        {"Dev\xE2\x80\xA8"
         "Box",
         lineBreaks},                         // line separator
        {"exe.\xE2\x80\xAEgnp", lineBreaks},  // right-to-left override
        {"\xE2\x80\xAA"
         "Dev",
         lineBreaks},                     // left-to-right embedding
        {"Dev\xE2\x81\xA6", lineBreaks},  // left-to-right isolate
        {"Dev\xE2\x81\xA9", lineBreaks},  // pop directional isolate
        {"Dev\xE2\x80\x8F", lineBreaks},  // right-to-left mark
        {"Dev\xD8\x9C", lineBreaks},      // Arabic letter mark
    };
    for (const auto& c : cases) {
        try {
            // Trimming comes before the checks, so " .. " is refused as "..", while " \nDev" loses
            // only its space and is refused for the line break.
            validatedVMName(c.input);
            ADD_FAILURE() << c.input << " accepted";
        } catch (const VMError& error) {
            EXPECT_EQ(error.message(), c.message) << c.input;
        }
    }
}

TEST(VMNameRule, SiblingKeepsTheBundlesOwnExtension) {
    struct Case {
        const char* bundle;
        // The extension is appended, not substituted: "v1.2" keeps its ".2" and becomes
        // "v1.2.PelkoVM".
        const char* name;
        const char* expected;
    } cases[] = {
        {"/VMs/Dev.PelkoVM", "Prod", "/VMs/Prod.PelkoVM"},  {"/VMs/Dev.pelkovm", "Prod", "/VMs/Prod.pelkovm"},
        {"/VMs/Dev.PelkoVM/", "Prod", "/VMs/Prod.PelkoVM"}, {"/VMs/Dev", "Prod", "/VMs/Prod"},
        {"/VMs/Dev.PelkoVM", "v1.2", "/VMs/v1.2.PelkoVM"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(siblingBundleURL(c.bundle, c.name), c.expected) << c.bundle;
}
