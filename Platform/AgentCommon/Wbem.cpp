/*
 * Counts references for WbemClass: construction adopts the caller's reference, copying adds one,
 * and destruction gives one back.
 */
#include "Platform/AgentCommon/Wbem.h"

namespace Orvena::Common {

WbemClass::WbemClass(IUnknown* pointer) : pointer(pointer) {}

WbemClass::WbemClass(const WbemClass& other) : pointer(other.pointer) {
    if (pointer != nullptr) pointer->AddRef();
}

WbemClass::~WbemClass() {
    if (pointer != nullptr) pointer->Release();
}

WbemClass& WbemClass::operator=(const WbemClass& other) {
    // Equal pointers need no calls, as each side already holds its own reference.
    if (pointer != other.pointer) {
        if (other.pointer != nullptr) other.pointer->AddRef();
        if (pointer != nullptr) pointer->Release();
        pointer = other.pointer;
    }
    return *this;
}

}  // namespace Orvena::Common
