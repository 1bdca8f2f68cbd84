#pragma once
// Where one transfer stands, as the transfer list shows it: moving with its progress, done with
// the path the file got, failed with its message, or not yet under way.

#include <string>

namespace pelko::helper {

class FileTransferState {
public:
    enum class Kind { transferring, completed, failed, idle, preparing };

    static FileTransferState transferring(double progress) { return {Kind::transferring, progress, {}}; }
    static FileTransferState completed(std::string path) { return {Kind::completed, 0, std::move(path)}; }
    static FileTransferState failed(std::string error) { return {Kind::failed, 0, std::move(error)}; }
    static FileTransferState idle() { return {Kind::idle, 0, {}}; }
    static FileTransferState preparing() { return {Kind::preparing, 0, {}}; }

    Kind kind() const { return m_kind; }
    // The fraction done (0 to 1) of a transferring state; 0 otherwise.
    double progress() const { return m_progress; }
    // The path of a completed state, the message of a failed one; empty otherwise.
    const std::string& text() const { return m_text; }

    bool isActive() const { return m_kind == Kind::preparing || m_kind == Kind::transferring; }
    // The case and its labelled value: transferring(progress: 0.5), completed(path: "/a"), idle.
    std::string description() const;

    bool operator==(const FileTransferState& other) const;

private:
    FileTransferState(Kind kind, double progress, std::string text)
        : m_kind(kind), m_progress(progress), m_text(std::move(text)) {}

    Kind m_kind;
    double m_progress;
    std::string m_text;
};

}  // namespace pelko::helper
