// The file manager's picture of the bundle, changed on the icon's own queue: once per change of
// each folder, in the order asked, never on the main thread, and nothing more once the desktop
// said it keeps no custom icons.
#include "helper/runtime/FileManagerIcon.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>

#include <atomic>
#include <mutex>
#include <thread>

namespace pelko::helper {
namespace {

using Outcome = platform::Workspace::CustomIconOutcome;

// Each change the icon made, with whether it ran on the main thread.
class Changes {
public:
    explicit Changes(Outcome outcome = Outcome::changed) : m_outcome(outcome) {}

    FileManagerIcon::Change change() {
        return [this](const QString& folder, const std::optional<QString>& iconFile) {
            const std::lock_guard lock(m_mutex);
            m_made << folder + " " + iconFile.value_or(QStringLiteral("none"));
            m_onMainThread =
                m_onMainThread || QThread::currentThread() == QCoreApplication::instance()->thread();
            return m_outcome;
        };
    }
    QStringList made() const {
        const std::lock_guard lock(m_mutex);
        return m_made;
    }
    bool onMainThread() const {
        const std::lock_guard lock(m_mutex);
        return m_onMainThread;
    }

private:
    Outcome m_outcome;
    mutable std::mutex m_mutex;
    QStringList m_made;
    bool m_onMainThread = false;
};

TEST(FileManagerIcon, EachFolderGetsEachChangeOnceInOrderOffTheMainThread) {
    Changes changes;
    {
        FileManagerIcon icon(changes.change());
        icon.show("/VMs/Work.PelkoVM", "/VMs/Work.PelkoVM/icon.png");
        icon.show("/VMs/Work.PelkoVM", "/VMs/Work.PelkoVM/icon.png");
        icon.show("/Helper.app", "/VMs/Work.PelkoVM/icon.png");
        icon.show("/VMs/Work.PelkoVM", "/VMs/Work.PelkoVM/icon.png");
        icon.remove("/VMs/Work.PelkoVM");
        icon.remove("/VMs/Work.PelkoVM");
        icon.show("/VMs/Work.PelkoVM", "/VMs/Work.PelkoVM/icon.png");
        icon.show("/Helper.app", "/VMs/Work.PelkoVM/icon.png");
    }
    // The end waited for every change asked for.
    EXPECT_EQ(changes.made(), (QStringList{"/VMs/Work.PelkoVM /VMs/Work.PelkoVM/icon.png",
                                           "/Helper.app /VMs/Work.PelkoVM/icon.png", "/VMs/Work.PelkoVM none",
                                           "/VMs/Work.PelkoVM /VMs/Work.PelkoVM/icon.png"}));
    EXPECT_FALSE(changes.onMainThread());
}

TEST(FileManagerIcon, ADesktopWithoutCustomIconsIsAskedOnce) {
    Changes changes(Outcome::unsupported);
    {
        FileManagerIcon icon(changes.change());
        icon.show("/VMs/Work.PelkoVM", "/VMs/Work.PelkoVM/icon.png");
        icon.show("/Helper.app", "/VMs/Work.PelkoVM/icon.png");
        icon.remove("/VMs/Work.PelkoVM");
    }
    EXPECT_EQ(changes.made(), QStringList{"/VMs/Work.PelkoVM /VMs/Work.PelkoVM/icon.png"});
}

// A change that fails for one folder is no answer for the others.
TEST(FileManagerIcon, AFailedChangeKeepsTheOthers) {
    Changes changes(Outcome::failed);
    {
        FileManagerIcon icon(changes.change());
        icon.show("/VMs/Work.PelkoVM", "/VMs/Work.PelkoVM/icon.png");
        icon.show("/Helper.app", "/VMs/Work.PelkoVM/icon.png");
    }
    EXPECT_EQ(changes.made().size(), 2);
}

// The end of the icon waits for a change that is still running, which holds only copies of what
// it was given.
TEST(FileManagerIcon, TheEndWaitsForTheChangeRunning) {
    std::atomic<bool> running = false;
    std::atomic<bool> release = false;
    std::atomic<bool> finished = false;
    std::thread releaser;
    {
        FileManagerIcon icon([&](const QString&, const std::optional<QString>&) {
            running = true;
            while (!release)
                std::this_thread::yield();
            finished = true;
            return Outcome::changed;
        });
        icon.show(QStringLiteral("/VMs/Work.PelkoVM"), QStringLiteral("/VMs/Work.PelkoVM/icon.png"));
        while (!running)
            std::this_thread::yield();
        releaser = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            release = true;
        });
    }
    EXPECT_TRUE(finished);
    releaser.join();
}

}  // namespace
}  // namespace pelko::helper
