// Options may come before, between or after the arguments; "--" ends the options, so a VM name
// that starts with "-" can still be given.
#include "peers/quenby/CommandLine.h"

namespace pelko::quenby {

// The parser sits behind a unique_ptr because QCommandLineParser cannot be copied or moved, while
// a CommandLine can then be moved.
CommandLine::CommandLine(const QString& command, const QStringList& words,
                         const std::vector<QCommandLineOption>& options, std::size_t minArguments,
                         std::size_t maxArguments)
    : m_parser(std::make_unique<QCommandLineParser>()) {
    m_parser->addOption(QCommandLineOption(QStringList{QStringLiteral("h"), QStringLiteral("help")}));
    for (const auto& option : options)
        m_parser->addOption(option);
    // QCommandLineParser skips the first word as the program's name, so "quenby" is put in front;
    // without it the first real word would be lost.
    if (!m_parser->parse(QStringList{QStringLiteral("quenby")} + words))
        throw UsageError{m_parser->errorText().toStdString()};
    m_arguments = m_parser->positionalArguments();
    // Help leaves before the count, so "create --help" works without a NAME.
    if (helpRequested())
        return;
    const auto count = std::size_t(m_arguments.size());
    if (count < minArguments || count > maxArguments)
        throw UsageError{"Wrong number of arguments for '" + command.toStdString() + "'."};
}

QCommandLineOption valuedOption(const char* name, const char* valueName) {
    return QCommandLineOption(QString::fromLatin1(name), QString(), QString::fromLatin1(valueName));
}

std::pair<std::string, bool> sharedFolderArgument(const QString& text) {
    std::string folder = platform::bytesOfText(text);
    constexpr std::string_view readOnlySuffix = ":ro";
    // The strict comparison leaves at least one byte of path: "/srv:ro" gives "/srv" and true,
    // while ":ro" alone stays a folder of that name and gives false.
    const bool readOnly = folder.size() > readOnlySuffix.size() && folder.ends_with(readOnlySuffix);
    if (readOnly)
        folder.resize(folder.size() - readOnlySuffix.size());
    if (folder.empty())
        throw UsageError{"--shared-folder expects a folder path."};
    return {folder, readOnly};
}

}  // namespace pelko::quenby
