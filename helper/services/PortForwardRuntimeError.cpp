/*
 * Maps failure phases to fixed names and back through a single table, so a name given by one
 * direction is understood by the other.
 */
#include "helper/services/PortForwardRuntimeError.h"

#include <array>
#include <utility>

namespace pelko::helper {

namespace {

using Phase = PortForwardRuntimeError::Phase;

// A new phase needs its own row and a larger array size; without the row, rawText returns an empty
// view for it.
constexpr std::array<std::pair<Phase, std::string_view>, 5> phaseNames{{
    {Phase::connectToGuest, "connectToGuest"},
    {Phase::handshakeWrite, "handshakeWrite"},
    {Phase::handshakeRead, "handshakeRead"},
    {Phase::handshakeProtocol, "handshakeProtocol"},
    {Phase::bridge, "bridge"},
}};

}  // namespace

std::string_view PortForwardRuntimeError::rawText(Phase phase) {
    for (const auto& [candidate, name] : phaseNames)
        if (candidate == phase)
            return name;
    return {};
}

std::optional<PortForwardRuntimeError::Phase> PortForwardRuntimeError::phaseFromRawText(
    std::string_view text) {
    for (const auto& [phase, name] : phaseNames)
        if (name == text)
            return phase;
    return std::nullopt;
}

}  // namespace pelko::helper
