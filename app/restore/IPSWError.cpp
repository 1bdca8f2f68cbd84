/*
 * Turns restore failures into exceptions: a code picks its fixed sentence unless the caller
 * supplies one, and a failed network reply becomes either a time-out sentence or Qt's own error
 * text.
 */
#include "app/restore/IPSWError.h"

#include <QNetworkReply>

namespace pelko::app {

namespace {

const char* messageFor(IPSWError::Code code) {
    switch (code) {
        case IPSWError::invalidFeedURL:
            return "Enter a valid HTTP or HTTPS URL for the IPSW feed.";
        case IPSWError::invalidFeedResponse:
            return "Received an invalid response from the IPSW feed.";
        case IPSWError::unableToCreateFile:
            return "Unable to create file.";
        case IPSWError::onlyIPSWImport:
            return "Only .ipsw files can be imported.";
    }
    // Reached when the value matches no case above; an empty text still gives std::runtime_error a
    // valid string to copy, which a null pointer would not.
    return "";
}

}  // namespace

IPSWError::IPSWError(Code code) : std::runtime_error(messageFor(code)), m_code(code) {}

IPSWError::IPSWError(Code code, const char* message) : std::runtime_error(message), m_code(code) {}

IPSWTransferError transferErrorOf(const QNetworkReply& reply) {
    switch (reply.error()) {
        case QNetworkReply::OperationCanceledError:
        case QNetworkReply::TimeoutError:
            return IPSWTransferError("The server did not answer in time.");
        default:
            return IPSWTransferError(reply.errorString().toStdString());
    }
}

}  // namespace pelko::app
