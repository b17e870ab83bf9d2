#pragma once
// What one registration attempt came to, as the agent core hears it.

namespace Orvena::CORE {

enum class RegisterVerdict {
    // The node answered and accepted the agent.
    Accepted,
    // The node answered and did not accept the agent.
    Refused,
    // No answer came: the node was not reached, or dropped the exchange.
    Unanswered,
    // The node answered, but not with a registration answer: an HTTP error status (a 503 while
    // it is down, a 410), or a body that could not be taken. It said nothing about the agent.
    Failed,
};

}  // namespace Orvena::CORE
