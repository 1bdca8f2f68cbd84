#pragma once
// One quenby command's words after the command name, read by QCommandLineParser: its options
// (with "-h"/"--help" always among them) and its arguments, counted against what it takes.

#include "platform/text/ByteText.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QStringList>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace pelko::quenby {

// Wrong options or arguments: the message is printed with the command's usage, and the exit
// status is 2.
struct UsageError {
    std::string message;
};

class CommandLine {
public:
    // UsageError for an unknown option, a missing value or a count of arguments outside
    // [minArguments, maxArguments] (not checked when help is asked for).
    CommandLine(const QString& command, const QStringList& words,
                const std::vector<QCommandLineOption>& options, std::size_t minArguments,
                std::size_t maxArguments);

    bool helpRequested() const { return m_parser->isSet(QStringLiteral("help")); }
    const QStringList& arguments() const { return m_arguments; }
    // The argument's bytes as given, UTF-8 or not.
    std::string argument(qsizetype index) const { return platform::bytesOfText(m_arguments.at(index)); }
    bool isSet(const QString& option) const { return m_parser->isSet(option); }
    QString value(const QString& option) const { return m_parser->value(option); }
    QStringList values(const QString& option) const { return m_parser->values(option); }

private:
    std::unique_ptr<QCommandLineParser> m_parser;
    QStringList m_arguments;
};

// An option that takes a value, such as "--cpus N".
QCommandLineOption valuedOption(const char* name, const char* valueName);

// "PATH" or "PATH:ro": the folder and whether it is read-only. UsageError for no path.
std::pair<std::string, bool> sharedFolderArgument(const QString& text);

}  // namespace pelko::quenby
