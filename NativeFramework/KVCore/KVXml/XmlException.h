#pragma once
#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVWin32/WinTypes.h"

namespace KVXml {

class CXmlException : public KVCore::CException {
public:
    CXmlException(KVWin32::HRESULT hr, KVCore::CTextRef message, KVCore::Diagnostics::CStackTrace&& stackTrace,
                  KVCore::CTextRef function, KVCore::CTextRef file, std::int32_t line);
    KVCORE_EXCEPTION_COPY_OPERATIONS(CXmlException)

    // The error text of the HRESULT alone for an empty message, else "<message>: <error text>".
    std::wstring GetMessage() const override;

private:
    mutable std::wstring m_messageCache;
};

}  // namespace KVXml
