#pragma once
// Starting an executable only once its signature is checked, with the file held so that it
// cannot be replaced between the check and the start.
#include "Lib/SignatureVerifier/Authenticode.h"
#include "Platform/Windows/System/WinTypes.h"

namespace SignatureVerifier {

// Checks the executable (both lists empty: any trusted signer; else one of them) and starts it
// as "\"path\" parameters" without a window, without waiting. With a handle slot, a handle
// already in it is closed and the new process's handle stored there; without one the handle
// is closed. Every refusal throws (KVCore::CInvalidOperationException for a missing, unsigned,
// corrupt or unexaminable file; KVWin32::CWin32Exception when the start fails) and nothing is
// started.
void RunSignedExe(KVCore::CTextRef executablePath, KVCore::CTextRef parameters, authenticode::NameList subjects,
                  authenticode::NameList issuers, Platform::HANDLE* processHandle);

}  // namespace SignatureVerifier
