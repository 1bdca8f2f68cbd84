#include "app/shell/PelkoVMApplication.h"

#include <gtest/gtest.h>

#include <QDir>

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

}  // namespace
}  // namespace pelko::app
