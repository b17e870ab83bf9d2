#pragma once
// The outbox: the folder of files waiting for upload (Paths::Outbox).
#include <string>

namespace Orvena::Common {

// Moves the file at `path` into the outbox under its own name, replacing a file of that name
// there. A rename: `path` must lie on the outbox's file system (the agent's data folder does).
// False, with the reason logged, when the file cannot be moved; it then stays where it was.
bool MoveToOutbox(const std::string& path);

}  // namespace Orvena::Common
