#include "Platform/AgentCommon/FileWatcher.h"

namespace Orvena::Common {

// Out of line so that the agent carries the one copy module libraries bind to.
FileWatcher::FileWatcher(const FileWatcher&) = default;
FileWatcher& FileWatcher::operator=(const FileWatcher&) = default;

}  // namespace Orvena::Common
