#pragma once
// Boost.Interprocess message queues as the agent uses them. Every source that includes
// Boost.Interprocess includes it through this header, so that all of them agree on the two
// settings below (they change inline functions of the library).
//
// - The queues live as files in the agent's data folder, named exactly like the queues:
//   BOOST_INTERPROCESS_SHARED_DIR_FUNC makes the library ask get_shared_dir (defined in
//   MessageQueue.cpp) for its shared folder.
// - POSIX shared memory objects (/dev/shm) are switched off, so that the library keeps each
//   queue in a file of that folder, as it does on Windows: there the files carry the access
//   the agent gives them, and a removed queue is a removed file that the peers can notice.
//   The queue's mutex and conditions stay process-shared pthread objects inside the mapping.
#include <string>

#if defined(BOOST_INTERPROCESS_SHARED_MEMORY_OBJECT_HPP) || defined(BOOST_INTERPROCESS_DETAIL_SHARED_DIR_HELPERS_HPP)
#error "Boost.Interprocess was included before the agent's configuration of it"
#endif

#define BOOST_INTERPROCESS_SHARED_DIR_FUNC
#include <boost/interprocess/detail/workaround.hpp>
#undef BOOST_INTERPROCESS_POSIX_SHARED_MEMORY_OBJECTS

#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/ipc/message_queue.hpp>
#include <boost/interprocess/permissions.hpp>

namespace Orvena::CORE::IpcQueues {

// The folder that holds the queue files: the agent's data folder, created when missing.
std::string SharedFolder();

}  // namespace Orvena::CORE::IpcQueues
