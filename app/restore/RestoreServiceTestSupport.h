/*
 * Gives each test a temporary home holding its own settings, image cache and data folder, and
 * builds the service on top of them in SetUp. The service's feed answers arrive asynchronously, so
 * fetch runs the main loop until the callback has filled its result, which lets tests read the
 * answer as a plain return value.
 */
#pragma once
// Test helper: a restore-image service over private defaults and a private cache folder, and a
// way to wait for its asynchronous answers.

#include "app/restore/App2IPSWService.h"
#include "platform/settings/UserDefaults.h"
#include "platform/testing/MainLoop.h"
#include "platform/testing/ScopedEnvironment.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <memory>
#include <optional>

#include <ostream>

// Sits in the global namespace because QString does: GoogleTest finds PrintTo by
// argument-dependent lookup, and failed comparisons then print readable text.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace pelko::app::testing {

class RestoreServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::UserDefaults::setStorageDirectory(m_home.filePath("config"));
        m_defaults = std::make_unique<platform::UserDefaults>("app_restore_tests");
        m_defaults->remove(App2IPSWService::feedURLKey);
        m_defaults->setString(App2IPSWService::cacheDirectoryKey, cacheFolder());
        m_service = std::make_unique<App2IPSWService>(*m_defaults);
    }
    void TearDown() override {
        // The service was built on *m_defaults, so it has to go first.
        m_service.reset();
        m_defaults.reset();
    }

    QString cacheFolder() const { return m_home.filePath("cache"); }
    QString cachePath(const QString& name) const { return cacheFolder() + "/" + name; }

    platform::Result<std::vector<App2IPSWFeedEntry>> fetch(const std::optional<QUrl>& url) {
        std::optional<platform::Result<std::vector<App2IPSWFeedEntry>>> result;
        m_service->fetchFeed(url, [&](auto answer) { result.emplace(std::move(answer)); });
        EXPECT_TRUE(
            pelko::testing::runMainLoopUntil([&] { return result.has_value(); }, std::chrono::seconds(90)));
        return std::move(*result);
    }

    // Declared before m_dataHome, whose initializer takes a path from it; members are destroyed in
    // reverse, so the directory also outlasts the environment override.
    QTemporaryDir m_home;
    // Trashed images go to a Trash of the test's own.
    pelko::testing::ScopedEnvironment m_dataHome{"XDG_DATA_HOME", m_home.filePath("data").toStdString()};
    std::unique_ptr<platform::UserDefaults> m_defaults;
    std::unique_ptr<App2IPSWService> m_service;
};

}  // namespace pelko::app::testing
