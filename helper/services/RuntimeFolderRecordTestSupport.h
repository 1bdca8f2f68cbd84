#pragma once
// The fixture of the tests of a record one helper process leaves in the runtime folder for the
// next: a private folder, the file one bundle's record has in it, and the check that what stands
// there in its place is refused and removed as it stands.

#include "helper/runtime/RuntimeTestSupport.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>

namespace pelko::helper::testing {

template <class Record>
class RuntimeFolderRecordTest : public ::testing::Test {
protected:
    static inline const std::string bundle = "/home/someone/VMs/Work.PelkoVM";

    struct Placing {
        const char* name;
        std::function<void()> place;
    };

    std::filesystem::path folder() const { return m_folder.path().toStdString(); }
    std::filesystem::path file() const { return folder() / Record::fileName(bundle); }

    // Puts each thing in turn where the record would be: it is taken as none, and is gone after.
    void expectEachRefusedAndRemoved(std::initializer_list<Placing> placings) const {
        for (const auto& placing : placings) {
            SCOPED_TRACE(placing.name);
            placing.place();
            EXPECT_EQ(Record::take(folder(), bundle), std::nullopt);
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(file())));
        }
    }

    QTemporaryDir m_folder;
};

}  // namespace pelko::helper::testing
