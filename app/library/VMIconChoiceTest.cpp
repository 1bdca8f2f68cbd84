// What each choice of the icon editor leaves in the sheet's icon fields, from the states a sheet
// can be in, and the mode a save stores.
#include "app/library/VMIconChoice.h"

#include <gtest/gtest.h>

#include <functional>

namespace pelko::app {
namespace {

// QImage compares contents, so two images made with the same colour are equal and a row can build
// its expected picture separately.
QImage solid(QColor color) {
    QImage image(4, 4, QImage::Format_ARGB32);
    image.fill(color);
    return image;
}

// As loaded: mode "app" and the "icon.png" the helper left.
VMIconChoice loadedAppWithPicture() {
    VMIconChoice choice;
    choice.isAppIconMode = true;
    choice.customIcon = solid(Qt::red);
    return choice;
}

// Has both change flags set, so a row starting here shows whether the next choice resets
// `iconRemoved`.
VMIconChoice genericChosen() {
    VMIconChoice choice;
    choice.chooseGeneric();
    return choice;
}

// One case: `start` builds the state, `choose` changes it, and the result is compared with
// `expected` and `storedMode`.
struct ChoiceRow {
    // Becomes part of the test's name, so it has to be unique and made of letters, digits and
    // underscores.
    const char* name;
    std::function<VMIconChoice()> start;
    std::function<void(VMIconChoice&)> choose;
    VMIconChoice expected;
    std::optional<std::string> storedMode;
};

// Lets a row list the picture, the preset, the three modes and then the two flags; {} stands for
// no picture or no preset.
VMIconChoice expect(std::optional<QImage> icon, std::optional<QString> preset, bool stack, bool app,
                    bool glass, bool changed, bool removed) {
    // The braces fill the fields in the order VMIconChoice declares them, which differs from the
    // order of the parameters. Five of them are bool, so reordering those fields there would still
    // compile and mix up the values here.
    return {std::move(icon), changed, removed, std::move(preset), stack, app, glass};
}

class VMIconChoiceTest : public ::testing::TestWithParam<ChoiceRow> {};

TEST_P(VMIconChoiceTest, LeavesOneOfTheThreeShapes) {
    const auto& row = GetParam();
    VMIconChoice choice = row.start();
    row.choose(choice);
    // Compares every field, so a flag left over from the start state fails as well.
    EXPECT_EQ(choice, row.expected);
    EXPECT_EQ(choice.iconMode(), row.storedMode);
}

// Rows that start from a loaded mode with a picture show that a choice clears what it does not
// set. The preset row also relies on choosePreset() setting the name after choosePicture(), which
// clears it.
INSTANTIATE_TEST_SUITE_P(
    Rows, VMIconChoiceTest,
    ::testing::Values(
        ChoiceRow{"Generic", loadedAppWithPicture, [](auto& c) { c.chooseGeneric(); },
                  expect({}, {}, false, false, false, true, true), std::nullopt},
        ChoiceRow{"Glass", loadedAppWithPicture, [](auto& c) { c.chooseGlass(); },
                  expect({}, {}, false, false, true, false, false), "glass"},
        ChoiceRow{"App", [] { return VMIconChoice(); }, [](auto& c) { c.chooseApp(); },
                  expect({}, {}, false, true, false, false, false), "app"},
        ChoiceRow{"Stack", loadedAppWithPicture, [](auto& c) { c.chooseStack(); },
                  expect({}, {}, true, false, false, false, false), "stack"},
        // The generic icon, then a mode, before saving: the save stores the mode and leaves the file.
        ChoiceRow{"GenericThenMode", genericChosen, [](auto& c) { c.chooseGlass(); },
                  expect({}, {}, false, false, true, false, false), "glass"},
        ChoiceRow{"Preset", loadedAppWithPicture,
                  [](auto& c) { c.choosePreset("icon-nerd", solid(Qt::blue)); },
                  expect(solid(Qt::blue), "icon-nerd", false, false, false, true, false), std::nullopt},
        ChoiceRow{"Picture", genericChosen, [](auto& c) { c.choosePicture(solid(Qt::green)); },
                  expect(solid(Qt::green), {}, false, false, false, true, false), std::nullopt},
        ChoiceRow{"PictureAfterPreset",
                  [] {
                      // The preset's name is in place before the own picture is chosen and has to
                      // be gone afterwards.
                      VMIconChoice choice;
                      choice.choosePreset("icon-nerd", solid(Qt::blue));
                      return choice;
                  },
                  [](auto& c) { c.choosePicture(solid(Qt::green)); },
                  expect(solid(Qt::green), {}, false, false, false, true, false), std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The choose methods never leave two modes set, so the fields are set directly. Glass and app
// together give "app"; adding the stack flag changes the answer to "stack".
TEST(VMIconChoiceTest, TheStackModeWinsOverTheOthersWhenSeveralAreSet) {
    VMIconChoice choice;
    choice.isGlassIconMode = true;
    choice.isAppIconMode = true;
    EXPECT_EQ(choice.iconMode(), "app");
    choice.isDynamicIconMode = true;
    EXPECT_EQ(choice.iconMode(), "stack");
}

}  // namespace
}  // namespace pelko::app
