/*
 * Holds one error code per thread, zero until that thread sets one.
 */
#include "LastError.h"

namespace Platform {
namespace {
thread_local std::uint32_t t_lastError = 0;
}

std::uint32_t GetLastError() { return t_lastError; }
void SetLastError(std::uint32_t error) { t_lastError = error; }

}  // namespace Platform
