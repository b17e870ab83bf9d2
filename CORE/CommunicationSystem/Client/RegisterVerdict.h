#pragma once
// What one registration attempt came to, as the agent core hears it.

namespace Orvena::CORE {

enum class RegisterVerdict {
    // The node answered and accepted the agent.
    Accepted,
    // The node answered and did not accept the agent.
    Refused,
    // No node answer could be read: the node was not reached, failed, or sent something else.
    Unanswered,
};

}  // namespace Orvena::CORE
