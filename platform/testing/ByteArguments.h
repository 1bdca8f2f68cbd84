#pragma once
// Test helper: a command line whose arguments are bytes that need not be UTF-8 (a path of another
// encoding). Qt encodes every argument of a process it starts as UTF-8, which replaces such bytes,
// so they reach a program unchanged only through a shell that makes them from plain ASCII.

#include <QString>
#include <QStringList>

#include <cstdio>
#include <string>
#include <vector>

namespace pelko::testing {

// The arguments of /bin/sh that run `program` with `arguments`, each byte as given (a trailing
// line break aside, which the shell's command substitution drops).
inline QStringList shellArgumentsKeepingBytes(const std::string& program,
                                              const std::vector<std::string>& arguments) {
    QString script = QStringLiteral("exec \"$0\"");
    QStringList words{QString::fromStdString(program)};
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        script += QStringLiteral(" \"$(printf '%b' \"${%1}\")\"").arg(i + 1);
        // Every byte that is not plain printable ASCII as a "%b" octal escape.
        std::string escaped;
        for (const char c : arguments[i]) {
            const auto byte = static_cast<unsigned char>(c);
            char octal[8];
            std::snprintf(octal, sizeof octal, "\\0%03o", byte);
            escaped += byte >= 0x20 && byte < 0x7f && byte != '\\' ? std::string(1, c) : std::string(octal);
        }
        words << QString::fromStdString(escaped);
    }
    return QStringList{QStringLiteral("-c"), script} + words;
}

}  // namespace pelko::testing
