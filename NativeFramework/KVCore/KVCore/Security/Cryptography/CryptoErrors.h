#pragma once
// How the cryptography classes report a failing platform call: CWin32Exception whose code is
// the returned status (CNG, key storage) or the thread's last error (certificates, messages,
// memory protection).
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"

#define KV_THROW_STATUS(status) KV_THROW(::KVWin32::CWin32Exception, static_cast<::KVWin32::DWORD>(status), nullptr)
