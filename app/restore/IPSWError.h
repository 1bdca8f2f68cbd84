#pragma once
// Failures of the restore-image service. Its own carry the domain "App2IPSW" with a fixed code
// and message; transfer and file failures keep their own text; a cancelled job is told apart.

#include <QString>

#include <stdexcept>

class QNetworkReply;

namespace pelko::app {

class IPSWError : public std::runtime_error {
public:
    static constexpr const char* domainName = "App2IPSW";
    enum Code {
        invalidFeedURL = 1,
        invalidFeedResponse = 2,
        unableToCreateFile = 3,
        onlyIPSWImport = 10,
    };

    explicit IPSWError(Code code);
    // The same code with a sentence that says more about this case.
    IPSWError(Code code, const char* message);
    Code code() const { return m_code; }
    QString domain() const { return domainName; }
    QString message() const { return QString::fromUtf8(what()); }

private:
    Code m_code;
};

// A network request that failed: no connection, a time-out, a reply that is not what was asked.
class IPSWTransferError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The failure of a reply that ended without an answer. Qt's transfer time-out ends a reply as if
// it had been cancelled; that is told as what it is, since nobody cancelled it.
IPSWTransferError transferErrorOf(const QNetworkReply& reply);

// A feed body that is not a readable property list.
class PropertyListError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The job was cancelled by its caller.
class IPSWCancelledError : public std::runtime_error {
public:
    IPSWCancelledError() : std::runtime_error("The download was cancelled.") {}
};

}  // namespace pelko::app
