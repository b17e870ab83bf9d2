#pragma once
// Asks a communication node which push channel the agent should use: the node's enrollment
// endpoint answers with the channel's settings, or 404 when messaging is not configured there.
#include <optional>
#include <string>

namespace Orvena::Common {

// A node's answer: the HTTP status and the body as received.
struct EnrollmentResponse {
    long status = 0;
    std::string body;
};

class EnrollmentManager {
public:
    // POSTs {"deviceId": guid, "product": product} to "<url>/api/device/enrollment" over the
    // agent's TLS trust. Nothing when no answer came (no connection, TLS refused, time limit).
    static std::optional<EnrollmentResponse> Enroll(const std::string& url, const std::string& guid,
                                                    const std::string& product);

    // The node has no messaging configured for this agent: it answered 404.
    static bool CheckIfMessagingIsNotConfigured(const EnrollmentResponse& response);

    static constexpr const char* kEnrollmentPath = "/api/device/enrollment";
    // A node that takes longer is treated like one that did not answer: the caller falls back to
    // the WebSocket channel and asks again later.
    static constexpr long kConnectTimeoutSeconds = 30;
    static constexpr long kTotalTimeoutSeconds = 60;
    // An enrollment answer is a small record; more than this is not one.
    static constexpr std::size_t kBodyLimit = 1024 * 1024;
};

}  // namespace Orvena::Common
