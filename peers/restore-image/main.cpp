// pelkovm-restore-image: writes a restore image of the simulated machine, for
// tests, a first run, and anyone trying the system without a real one. Every
// field has a default, so the output path alone makes a usable image.
#include "kit/bundle/ByteSize.h"
#include "kit/bundle/VMError.h"
#include "platform/text/TerminalText.h"
#include "platform/virt/RestoreImageFile.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

using pelko::platform::OperatingSystemVersion;
using pelko::platform::RestoreImageFile;
using pelko::platform::RestoreImageSpec;
using pelko::platform::terminalSafeText;

namespace {

// Goes to standard output for --help and to standard error after a usage error. The tests compare
// its first line word for word, and the final line break is needed because neither caller adds
// one.
constexpr char kUsage[] =
    "usage: pelkovm-restore-image OUT.ipsw [--os-version 15.1.0] [--build 24B83] [--min-cpus N]\n"
    "                             [--min-memory SIZE] [--payload SIZE]\n"
    "       pelkovm-restore-image --version\n"
    "SIZE is a number of bytes, or a number followed by K, M, G or T (64M, 4G).\n";

constexpr int kUsageExitCode = 2;

// Not derived from std::exception, so only the first handler in main catches it. It must therefore
// be thrown while the command line is read, not during the writing.
struct UsageError {
    std::string message;
};

// Takes decimal digits alone: an empty text, a sign, a space or a value beyond 64 bits gives
// nullopt, and the caller words the refusal.
std::optional<std::uint64_t> parseNumber(const std::string& text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        const unsigned digit = unsigned(c - '0');
        // Tests before multiplying, since unsigned arithmetic would wrap silently. With
        // 1844674407370955161 read so far, a next digit 5 reaches exactly the largest value and
        // passes, while 6 lowers the limit to 1844674407370955160 and is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Turns the kit's error into a usage error, so that a bad size ends with status 2 and the usage
// instead of status 1.
std::uint64_t parseSize(const std::string& text) {
    try {
        return pelko::kit::parseBytes(text, 1);
    } catch (const pelko::kit::VMError& error) {
        throw UsageError{error.message()};
    }
}

// Absent parts stay 0: "15.1" gives 15.1.0. An empty part, as in "15..1" or "15.1.", fails in
// parseNumber.
OperatingSystemVersion parseVersion(const std::string& text) {
    int parts[3] = {0, 0, 0};
    std::size_t start = 0;
    for (int index = 0; index < 3; ++index) {
        const std::size_t end = text.find('.', start);
        const auto number = parseNumber(text.substr(start, end == std::string::npos ? end : end - start));
        // The bound also keeps the conversion to int below from losing anything.
        if (!number || *number > 65535)
            throw UsageError{"--os-version expects up to three numbers joined by dots, not '" + text + "'."};
        parts[index] = int(*number);
        if (end == std::string::npos)
            return {parts[0], parts[1], parts[2]};
        // After a final dot this equals the text's length, which substr still accepts and answers
        // with an empty part.
        start = end + 1;
    }
    throw UsageError{"--os-version expects up to three numbers joined by dots, not '" + text + "'."};
}

// Uses the largest unit that divides the size evenly, so nothing is rounded: 2147483648 is "2
// GiB", 1610612736 is "1536 MiB" and 1000 is "1000 bytes".
std::string describeSize(std::uint64_t bytes) {
    if (bytes % (1ull << 30) == 0)
        return std::to_string(bytes >> 30) + " GiB";
    if (bytes % (1ull << 20) == 0)
        return std::to_string(bytes >> 20) + " MiB";
    return std::to_string(bytes) + " bytes";
}

// Overwrites only the fields whose option was given; the others keep the defaults of
// RestoreImageSpec. The first bad value throws, and no partly filled spec reaches the caller.
RestoreImageSpec readSpec(const QCommandLineParser& parser) {
    RestoreImageSpec spec;
    if (parser.isSet("os-version"))
        spec.operatingSystemVersion = parseVersion(parser.value("os-version").toStdString());
    if (parser.isSet("build"))
        spec.buildVersion = parser.value("build").toStdString();
    if (parser.isSet("min-cpus")) {
        const std::string value = parser.value("min-cpus").toStdString();
        const auto count = parseNumber(value);
        // The upper limit is checked on the 64-bit value, before the conversion: 2147483648 would
        // not fit the int field.
        if (!count || *count < 1 || *count > std::uint64_t(std::numeric_limits<int>::max()))
            throw UsageError{"--min-cpus expects a whole number of at least 1, not '" + value + "'."};
        spec.minimumSupportedCPUCount = int(*count);
    }
    if (parser.isSet("min-memory"))
        spec.minimumSupportedMemorySize = parseSize(parser.value("min-memory").toStdString());
    if (parser.isSet("payload"))
        spec.payloadSize = parseSize(parser.value("payload").toStdString());
    return spec;
}

}  // namespace

// Works in two stages with a handler each: reading the command line, where a refusal gives status
// 2, then touching the disk, where a failure gives status 1.
int main(int argc, char** argv) {
    const QCoreApplication application(argc, argv);
    QCommandLineParser parser;
    // The value name is what makes the parser demand a value, so that a bare "--payload" at the
    // end is a parse error.
    const auto valued = [](const char* name, const char* valueName) {
        return QCommandLineOption(QString::fromLatin1(name), QString(), QString::fromLatin1(valueName));
    };
    parser.addOptions({QCommandLineOption(QStringList{"h", "help"}), QCommandLineOption("version"),
                       valued("os-version", "VERSION"), valued("build", "BUILD"), valued("min-cpus", "N"),
                       valued("min-memory", "SIZE"), valued("payload", "SIZE")});
    RestoreImageSpec spec;
    std::string output;
    try {
        // parse() only reports a failure; process() would print and end the program by itself,
        // bypassing this tool's wording and status.
        if (!parser.parse(QCoreApplication::arguments()))
            throw UsageError{parser.errorText().toStdString()};
        // Answered before the output path is looked at, so --help and --version work without one.
        if (parser.isSet("help")) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (parser.isSet("version")) {
            std::printf("pelkovm-restore-image %s\n", PELKO_VERSION);
            return 0;
        }
        const QStringList outputs = parser.positionalArguments();
        if (outputs.size() > 1)
            throw UsageError{"Only one output path may be given."};
        // An empty word counts as no path at all.
        if (outputs.empty() || outputs.front().isEmpty())
            throw UsageError{"The output path is missing."};
        output = outputs.front().toStdString();
        // Every value is checked before the first folder is made, so a usage error leaves the disk
        // as it was.
        spec = readSpec(parser);
    } catch (const UsageError& error) {
        std::fprintf(stderr, "pelkovm-restore-image: %s\n%s", terminalSafeText(error.message).c_str(), kUsage);
        return kUsageExitCode;
    }

    try {
        // A fresh home has no Downloads folder yet.
        const std::filesystem::path folder = std::filesystem::absolute(output).parent_path();
        // The path was made absolute because a bare "a.ipsw" has an empty parent, which cannot be
        // created. Folders that already exist are no error.
        std::filesystem::create_directories(folder);
        RestoreImageFile::write(output, spec);
    } catch (const std::filesystem::filesystem_error& error) {
        // This handler must precede the one for std::exception, its base class, which would
        // otherwise take these errors too.
        std::fprintf(stderr, "pelkovm-restore-image: The folder %s could not be made: %s.\n",
                     terminalSafeText(error.path1().string()).c_str(), error.code().message().c_str());
        return 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "pelkovm-restore-image: %s\n", terminalSafeText(error.what()).c_str());
        return 1;
    }
    // Printed from the spec, not from the arguments, so the sentence also shows the defaults that
    // were used.
    const OperatingSystemVersion& os = spec.operatingSystemVersion;
    std::printf("Wrote %s: macOS %d.%d.%d (%s), at least %d CPUs and %s of memory, %s payload.\n",
                terminalSafeText(output).c_str(), os.majorVersion, os.minorVersion, os.patchVersion,
                spec.buildVersion.c_str(), spec.minimumSupportedCPUCount,
                describeSize(spec.minimumSupportedMemorySize).c_str(),
                describeSize(spec.payloadSize).c_str());
    return 0;
}
