#pragma once
// A process that carries many connections at once (each forwarded or tunnelled connection holds
// several descriptors) takes the most descriptors it may: the usual soft limit of 1,024 would cap
// it at a few hundred connections.

namespace pelko::platform {

// Raises this process's soft limit on open descriptors to its hard limit; false when the limit
// cannot be read or set (the process then goes on with what it has).
bool raiseDescriptorLimitToMaximum();

}  // namespace pelko::platform
