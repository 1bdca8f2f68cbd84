#pragma once
// The hidden names under which the agent writes an entry before it gives it its place: a move's
// copy across volumes (".pelkovm-move-<pid>-<n>") and an upload (".NAME.partial-<pid>-<n>", NAME
// cut so that the whole fits in a file name). A writer killed midway (a guest stopped or
// suspended) leaves one behind; the name says which process wrote it, so what a process that has
// ended left is found and removed, never what one still writes.

#include "platform/files/OpenFolder.h"
#include "platform/files/WidenedMode.h"

#include <string>
#include <vector>

namespace pelko::guest {

class PartialName {
public:
    // A fresh name, counted as being written by this process for as long as this lives.
    static PartialName forMove();
    static PartialName forUpload(const std::string& fileName);

    PartialName(const PartialName&) = delete;
    PartialName& operator=(const PartialName&) = delete;
    ~PartialName();

    const std::string& name() const { return m_name; }
    const char* c_str() const { return m_name.c_str(); }

    // Removes from the folder each entry under one of these names that no process writes any
    // more: its process has ended, or it is this one and none of its writers holds the name. Only
    // the user's own entries, an upload's only when it is a file, each as it stands (a link is
    // never followed). The names removed. A folder shut to its owner that a removal opens is told
    // to `notes`, by its path from `folder`.
    static std::vector<std::string> removeLeftovers(const platform::OpenFolder& folder,
                                                    const platform::WideningNotes& notes = {});

private:
    explicit PartialName(std::string name);

    std::string m_name;
};

}  // namespace pelko::guest
