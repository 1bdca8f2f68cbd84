#pragma once
// Test fixtures for the file manager's custom icons: a gio of the test's own, first on PATH while
// it lives, that notes each run's arguments and answers as the desktop it stands for; and the
// process's standard error caught in a file, where a child that inherits it writes too.

#include "platform/testing/ScopedEnvironment.h"

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <optional>

namespace pelko::platform::testing {

class FakeGio {
public:
    enum class Answer {
        // Exits 0, saying nothing.
        sets,
        // "gio: Setting attribute metadata::custom-icon not supported" on its standard error,
        // status 1: a desktop without file metadata.
        refusesForWantOfMetadata,
        // "gio: <uri>: No such file or directory", status 1.
        fails,
        // No gio on PATH at all.
        absent,
    };
    // Held: each run waits (for at most 20 seconds) until release() before it answers.
    explicit FakeGio(Answer answer, bool held = false);

    // The arguments of each run, joined by blanks, in the order the runs began, or ended.
    QStringList begun() const;
    QStringList ended() const;
    // Lets the held runs answer.
    void release() const;
    // Services the main loop until `count` runs have ended.
    bool waitForEnded(int count, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

private:
    QTemporaryDir m_folder;
    std::optional<pelko::testing::ScopedEnvironment> m_path;
};

// Standard error (descriptor 2) goes to a file while this lives.
class StandardErrorCapture {
public:
    StandardErrorCapture();
    ~StandardErrorCapture();
    StandardErrorCapture(const StandardErrorCapture&) = delete;
    StandardErrorCapture& operator=(const StandardErrorCapture&) = delete;

    // What was written to it so far.
    QString text() const;

private:
    std::FILE* m_file;
    int m_saved;
};

}  // namespace pelko::platform::testing
