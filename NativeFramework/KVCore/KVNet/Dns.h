#pragma once
// The machine's own names and addresses, and whether a name or address designates this
// machine.
#include <string>

#include "NativeFramework/KVCore/KVNet/IPAddress.h"

namespace KVNet {

class CDns {
public:
    // True for this machine's DNS host name, fully qualified name or NetBIOS name (ignoring
    // case), for "localhost", a loopback address (127.x.x.x, ::1) and the machine's own
    // addresses. Names are never looked up: another machine's name is simply false. A null
    // argument throws CArgumentNullException, an empty one CArgumentException ("Cannot be
    // empty"), both for "machineNameOrIPAddress".
    static bool IsLocalMachine(const wchar_t* machineNameOrIPAddress);
    // The addresses of a host name; the empty name gives this machine's own. A failed lookup
    // throws CSocketException with the resolver's code.
    static CIPHostEntry GetHostByName(const wchar_t* hostName);
};

// The sockets library started (version 2.2) for the object's lifetime. A failed start throws
// CSocketException.
class CWsaStartupGuard {
public:
    CWsaStartupGuard();
    ~CWsaStartupGuard();
    CWsaStartupGuard(const CWsaStartupGuard&) = delete;
    CWsaStartupGuard& operator=(const CWsaStartupGuard&) = delete;
};

}  // namespace KVNet
