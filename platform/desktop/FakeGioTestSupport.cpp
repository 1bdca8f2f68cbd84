/*
 * Writes a shell script named gio into a folder of its own and builds a PATH that finds it first,
 * so that code which runs gio meets a chosen answer. The script and FakeGio talk through files in
 * that folder: each run adds its arguments to one file when it begins and to another when it ends,
 * and a held run waits between them until a third file appears. Separately, standard error can be
 * sent to a temporary file for as long as a capture object lives, and read back meanwhile.
 */
#include "platform/desktop/FakeGioTestSupport.h"

#include "platform/testing/MainLoop.h"

#include <QFile>

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace pelko::platform::testing {

namespace {

// A file not there yet, as before the first run, counts as no lines. Splitting "a\nb\n" leaves an
// empty piece at the end, which is removed.
QStringList linesOf(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    lines.removeAll(QString());
    return lines;
}

}  // namespace

FakeGio::FakeGio(Answer answer, bool held) {
    const QString folder = m_folder.path();
    const char* pathBefore = std::getenv("PATH");
    // PATH becomes the empty folder alone, so that a gio installed on the host is not found
    // either.
    if (answer == Answer::absent) {
        m_path.emplace("PATH", folder.toStdString());
        return;
    }
    QString script = QStringLiteral("#!/bin/sh\necho \"$*\" >> '%1/begun'\n").arg(folder);
    // 2000 waits of 0.01 s end a held run after some 20 seconds, so a test that fails before
    // release leaves no process waiting for good.
    if (held)
        script += QStringLiteral(
                      "n=0\nwhile [ ! -e '%1/release' ] && [ $n -lt 2000 ]; do sleep 0.01; "
                      "n=$((n+1)); done\n")
                      .arg(folder);
    if (answer == Answer::refusesForWantOfMetadata)
        script += QStringLiteral("echo 'gio: Setting attribute metadata::custom-icon not supported' >&2\n");
    // $2 is filled in by the shell at run time: the message names the second argument of that
    // call.
    if (answer == Answer::fails)
        script += QStringLiteral("echo \"gio: $2: No such file or directory\" >&2\n");
    script += QStringLiteral("echo \"$*\" >> '%1/ended'\nexit %2\n")
                  .arg(folder, answer == Answer::sets ? QStringLiteral("0") : QStringLiteral("1"));
    QFile gio(folder + QStringLiteral("/gio"));
    if (!gio.open(QIODevice::WriteOnly) || gio.write(script.toUtf8()) < 0)
        throw std::runtime_error("Cannot write the test's gio.");
    // Closing puts the whole script on disk; Linux also refuses to execute a file that is open for
    // writing.
    gio.close();
    gio.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // The former PATH stays behind the folder, as the script itself needs sleep from it.
    m_path.emplace("PATH", folder.toStdString() + ":" + (pathBefore ? pathBefore : "/usr/bin:/bin"));
}

QStringList FakeGio::begun() const {
    return linesOf(m_folder.filePath(QStringLiteral("begun")));
}

QStringList FakeGio::ended() const {
    return linesOf(m_folder.filePath(QStringLiteral("ended")));
}

void FakeGio::release() const {
    // The script tests only that the file exists, so creating it empty is enough.
    QFile(m_folder.filePath(QStringLiteral("release"))).open(QIODevice::WriteOnly);
}

bool FakeGio::waitForEnded(int count, std::chrono::milliseconds timeout) const {
    // Runs the main loop while waiting, so events are still handled. The count is of all runs
    // ended since construction.
    return pelko::testing::runMainLoopUntil([&] { return ended().size() >= count; }, timeout);
}

StandardErrorCapture::StandardErrorCapture() : m_file(std::tmpfile()), m_saved(::dup(STDERR_FILENO)) {
    if (!m_file || m_saved < 0)
        throw std::runtime_error("Cannot catch standard error.");
    // Text buffered earlier goes out to the old standard error first, or it would land in the
    // capture.
    std::fflush(stderr);
    ::dup2(::fileno(m_file), STDERR_FILENO);
}

StandardErrorCapture::~StandardErrorCapture() {
    // Flushed while the descriptor still points at the file, so late text does not reach the
    // restored standard error.
    std::fflush(stderr);
    ::dup2(m_saved, STDERR_FILENO);
    ::close(m_saved);
    std::fclose(m_file);
}

QString StandardErrorCapture::text() const {
    std::fflush(stderr);
    // The descriptor is shared with the writers: read from the start without moving their offset.
    QByteArray bytes;
    char buffer[4096];
    // With 5000 bytes written, the reads give 4096, then 904, then 0, which ends the loop; an
    // error ends it too.
    for (off_t offset = 0;;) {
        const ssize_t count = ::pread(::fileno(m_file), buffer, sizeof buffer, offset);
        if (count <= 0)
            break;
        bytes.append(buffer, count);
        offset += count;
    }
    return QString::fromLocal8Bit(bytes);
}

}  // namespace pelko::platform::testing
