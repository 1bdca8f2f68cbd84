#include "app/shell/PelkoVMApplication.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace pelko::app {
namespace {

TEST(PelkoVMApplication, BundlePathsAreTheArgumentsThatAreNoSwitchesMadeAbsolute) {
    const QString here = QDir::currentPath();
    struct Case {
        QStringList arguments;
        QStringList paths;
    };
    const Case cases[] = {
        {{"PelkoVM"}, {}},
        {{"PelkoVM", "/VMs/A.PelkoVM", "Dev.PelkoVM"}, {"/VMs/A.PelkoVM", here + "/Dev.PelkoVM"}},
        {{"PelkoVM", "--ui-testing", "--ui-testing-force-start-error", "Boom", "/VMs/../B.PelkoVM"},
         {"/B.PelkoVM"}},
        {{"PelkoVM", "--ui-testing-with-vms", "--ui-testing-tall"}, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PelkoVMApplication::bundlePaths(c.arguments), c.paths)
            << c.arguments.join(' ').toStdString();
}

// A bundle named on the command line that is not there is said where the command was typed: a
// folder with the bundle extension is a bundle to open, anything else (a plain file of that name,
// nothing at all) is none; a path without the extension is no bundle and not looked at.
TEST(PelkoVMApplication, ABundleThatIsNotThereIsSaidInASentence) {
    QTemporaryDir folder;
    const QString root = folder.path();
    QDir(root).mkpath("Here.PelkoVM");
    QDir(root).mkpath("Shouting.PELKOVM");
    QFile file(root + "/File.PelkoVM");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    const auto sentence = [](const QString& path) {
        return "VM bundle '" + path + "' does not exist or is not a directory.";
    };
    struct Case {
        QString path;
        QStringList sentences;
    };
    const Case cases[] = {
        {root + "/Here.PelkoVM", {}},
        {root + "/Shouting.PELKOVM", {}},
        {root + "/Missing.PelkoVM", {sentence(root + "/Missing.PelkoVM")}},
        {root + "/Missing.pelkovm", {sentence(root + "/Missing.pelkovm")}},
        {root + "/File.PelkoVM", {sentence(root + "/File.PelkoVM")}},
        {root + "/notes.txt", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PelkoVMApplication::missingBundleSentences({c.path}), c.sentences) << c.path.toStdString();
}

}  // namespace
}  // namespace pelko::app
