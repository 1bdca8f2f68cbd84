// pelkovm-restore-image: writes a restore image of the simulated machine, for
// tests, a first run, and anyone trying the system without a real one. Every
// field has a default, so the output path alone makes a usable image.
#include "platform/virt/RestoreImageFile.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <optional>
#include <string>

using pelko::platform::OperatingSystemVersion;
using pelko::platform::RestoreImageFile;
using pelko::platform::RestoreImageSpec;

namespace {

constexpr char kUsage[] =
    "usage: pelkovm-restore-image OUT.ipsw [--os-version 15.1.0] [--build 24B83] [--min-cpus N]\n"
    "                             [--min-memory SIZE] [--payload SIZE]\n"
    "SIZE is a number of bytes, or a number followed by K, M, G or T (64M, 4G).\n";

struct UsageError {
    std::string message;
};

std::optional<std::uint64_t> parseNumber(const std::string& text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        const unsigned digit = unsigned(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::uint64_t parseSize(const std::string& option, const std::string& text) {
    std::string digits = text;
    std::uint64_t unit = 1;
    if (!digits.empty()) {
        switch (digits.back()) {
            case 'k':
            case 'K':
                unit = 1ull << 10;
                break;
            case 'm':
            case 'M':
                unit = 1ull << 20;
                break;
            case 'g':
            case 'G':
                unit = 1ull << 30;
                break;
            case 't':
            case 'T':
                unit = 1ull << 40;
                break;
            default:
                break;
        }
        if (unit != 1)
            digits.pop_back();
    }
    const auto number = parseNumber(digits);
    if (!number || *number > std::numeric_limits<std::uint64_t>::max() / unit)
        throw UsageError{option + " expects a size such as 64M or 4G, not '" + text + "'."};
    return *number * unit;
}

OperatingSystemVersion parseVersion(const std::string& text) {
    int parts[3] = {0, 0, 0};
    std::size_t start = 0;
    for (int index = 0; index < 3; ++index) {
        const std::size_t end = text.find('.', start);
        const auto number = parseNumber(text.substr(start, end == std::string::npos ? end : end - start));
        if (!number || *number > 65535)
            throw UsageError{"--os-version expects up to three numbers joined by dots, not '" + text + "'."};
        parts[index] = int(*number);
        if (end == std::string::npos)
            return {parts[0], parts[1], parts[2]};
        start = end + 1;
    }
    throw UsageError{"--os-version expects up to three numbers joined by dots, not '" + text + "'."};
}

std::string describeSize(std::uint64_t bytes) {
    if (bytes % (1ull << 30) == 0)
        return std::to_string(bytes >> 30) + " GiB";
    if (bytes % (1ull << 20) == 0)
        return std::to_string(bytes >> 20) + " MiB";
    return std::to_string(bytes) + " bytes";
}

}  // namespace

int main(int argc, char** argv) {
    RestoreImageSpec spec;
    std::string output;
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string argument = argv[i];
            if (argument == "-h" || argument == "--help") {
                std::fputs(kUsage, stdout);
                return 0;
            }
            if (argument.rfind("--", 0) != 0) {
                if (!output.empty())
                    throw UsageError{"Only one output path may be given."};
                output = argument;
                continue;
            }
            if (i + 1 >= argc)
                throw UsageError{argument + " needs a value."};
            const std::string value = argv[++i];
            if (argument == "--os-version") {
                spec.operatingSystemVersion = parseVersion(value);
            } else if (argument == "--build") {
                spec.buildVersion = value;
            } else if (argument == "--min-cpus") {
                const auto count = parseNumber(value);
                if (!count || *count < 1 || *count > std::uint64_t(std::numeric_limits<int>::max()))
                    throw UsageError{"--min-cpus expects a whole number of at least 1, not '" + value + "'."};
                spec.minimumSupportedCPUCount = int(*count);
            } else if (argument == "--min-memory") {
                spec.minimumSupportedMemorySize = parseSize(argument, value);
            } else if (argument == "--payload") {
                spec.payloadSize = parseSize(argument, value);
            } else {
                throw UsageError{"Unknown option " + argument + "."};
            }
        }
        if (output.empty())
            throw UsageError{"The output path is missing."};
    } catch (const UsageError& error) {
        std::fprintf(stderr, "pelkovm-restore-image: %s\n%s", error.message.c_str(), kUsage);
        return 2;
    }

    try {
        RestoreImageFile::write(output, spec);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "pelkovm-restore-image: %s\n", error.what());
        return 1;
    }
    const OperatingSystemVersion& os = spec.operatingSystemVersion;
    std::printf("Wrote %s: macOS %d.%d.%d (%s), at least %d CPUs and %s of memory, %s payload.\n",
                output.c_str(), os.majorVersion, os.minorVersion, os.patchVersion, spec.buildVersion.c_str(),
                spec.minimumSupportedCPUCount, describeSize(spec.minimumSupportedMemorySize).c_str(),
                describeSize(spec.payloadSize).c_str());
    return 0;
}
