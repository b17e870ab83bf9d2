/*
 * Builds the exception objects and the texts shown for them. Each concrete constructor settles its
 * code and stored message and hands them to CException together with the stack and source
 * position. Message and description are then composed on request: ToString calls the virtual
 * GetMessage, so an argument exception's description includes its parameter name. GetReason is the
 * shorter route, with fixed wording for exceptions that carry no message.
 */
#include "NativeFramework/KVCore/KVCore/Exception.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "NativeFramework/KVCore/KVCore/Resources.h"
#include "NativeFramework/KVCore/KVCore/String.h"

namespace KVCore {
namespace {

// The last element of a source path: everything up to the last separator is dropped.
std::wstring LastPathElement(std::wstring_view path) {
    // Both separators count, so "a/b\c.cpp" gives "c.cpp". A path without one is kept whole.
    std::size_t cut = path.find_last_of(L"/\\");
    return std::wstring(cut == std::wstring_view::npos ? path : path.substr(cut + 1));
}

// "class " and the qualified name of the object's dynamic class, as the log lines show it.
std::string ClassName(const std::type_info& type) {
    int status = 0;
    // __cxa_demangle returns a malloc'ed buffer, hence std::free as the deleter. If demangling
    // fails, the mangled name is shown instead.
    std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                          &std::free);
    return std::string("class ") + (status == 0 && demangled ? demangled.get() : type.name());
}

// Null arguments are spelled out rather than left blank. CDuration's throw for -2.5 seconds passes
// no message, so "(null)" and "-2.5" go into the resource text.
std::wstring OutOfRangeMessage(CTextRef message, CTextRef actualValue) {
    return CString::Format(CResources::GetString(ResourceId::ArgumentOutOfRange).c_str(),
                           message.IsNull() ? L"(null)" : message.String(),
                           actualValue.IsNull() ? std::wstring(L"<null>") : actualValue.String());
}

}  // namespace

std::wstring GetReason(const CException& e) {
    std::wstring message = e.GetMessage();
    if (!message.empty()) return message;
    // dynamic_cast also matches derived classes, so wording for a more specific class has to be
    // tested before that of its base.
    if (dynamic_cast<const CInvalidOperationException*>(&e) != nullptr) {
        return L"The operation is not valid in the current state.";
    }
    if (dynamic_cast<const CNotSupportedException*>(&e) != nullptr) return L"The operation is not supported.";
    if (dynamic_cast<const CTimeoutException*>(&e) != nullptr) return L"The operation timed out.";
    if (dynamic_cast<const CFormatException*>(&e) != nullptr) return L"A text is not in the expected format.";
    if (dynamic_cast<const CArgumentException*>(&e) != nullptr) return L"An argument is not valid.";
    return L"An unexpected failure occurred.";
}

// The text arguments are only views of what the throw site built, often temporaries, so each one
// is copied into a string the exception owns.
CException::CException(std::int32_t code, std::wstring message, Diagnostics::CStackTrace&& stackTrace,
                       CTextRef function, CTextRef file, std::int32_t line)
    : m_code(code),
      m_message(std::move(message)),
      m_stackTrace(std::move(stackTrace)),
      m_function(function.String()),
      m_fileName(LastPathElement(file.View())),
      m_line(line) {}

// Virtual, so that a copy from Clone can be deleted through a CException pointer.
CException::~CException() = default;

std::wstring CException::GetMessage() const { return m_message; }

std::wstring CException::ToString() const {
    if (m_description.empty()) {
        // typeid has to be asked here and not in the constructor, where the object would still
        // count as a plain CException. Copies take the cached text along, which stays right
        // because Clone and Throw keep the exact class.
        m_description = CString::Format(CResources::GetString(ResourceId::ExceptionToString).c_str(),
                                        ClassName(typeid(*this)), m_fileName, m_line, GetMessage(),
                                        m_stackTrace.ToString());
    }
    return m_description;
}

// A null message is stored as empty, and GetReason then supplies the words.
CInvalidOperationException::CInvalidOperationException(CTextRef message, Diagnostics::CStackTrace&& stackTrace,
                                                       CTextRef function, CTextRef file, std::int32_t line)
    : CException(kCode, message.String(), std::move(stackTrace), function, file, line) {}

CArgumentException::CArgumentException(CTextRef paramName, CTextRef message, Diagnostics::CStackTrace&& stackTrace,
                                       CTextRef function, CTextRef file, std::int32_t line)
    : CException(kCode, message.String(), std::move(stackTrace), function, file, line),
      m_paramName(paramName.String()) {}

std::wstring CArgumentException::GetMessage() const {
    if (m_messageCache.empty()) {
        m_messageCache = GetStoredMessage();
        if (!m_paramName.empty()) {
            // Reads the stored message, because calling GetMessage here would re-enter this
            // method. With neither message nor parameter name the result stays empty.
            m_messageCache = CString::Format(CResources::GetString(ResourceId::ParameterName).c_str(),
                                             GetStoredMessage(), m_paramName);
        }
    }
    return m_messageCache;
}

CArgumentNullException::CArgumentNullException(CTextRef paramName, CTextRef message,
                                               Diagnostics::CStackTrace&& stackTrace, CTextRef function,
                                               CTextRef file, std::int32_t line)
    : CArgumentException(paramName,
                         message.IsEmpty() ? CResources::GetString(ResourceId::ArgumentNull) : message.String(),
                         std::move(stackTrace), function, file, line) {}

CArgumentOutOfRangeException::CArgumentOutOfRangeException(CTextRef paramName, CTextRef actualValue,
                                                           CTextRef message, Diagnostics::CStackTrace&& stackTrace,
                                                           CTextRef function, CTextRef file, std::int32_t line)
    : CArgumentException(paramName, OutOfRangeMessage(message, actualValue), std::move(stackTrace), function,
                         file, line),
      m_actualValue(actualValue.String()) {}

CTimeoutException::CTimeoutException(CTextRef message, Diagnostics::CStackTrace&& stackTrace, CTextRef function,
                                     CTextRef file, std::int32_t line)
    : CException(kCode, message.String(), std::move(stackTrace), function, file, line) {}

CNotSupportedException::CNotSupportedException(CTextRef message, Diagnostics::CStackTrace&& stackTrace,
                                               CTextRef function, CTextRef file, std::int32_t line)
    : CException(kCode, message.String(), std::move(stackTrace), function, file, line) {}

CNotImplementedException::CNotImplementedException(CTextRef name, Diagnostics::CStackTrace&& stackTrace,
                                                   CTextRef function, CTextRef file, std::int32_t line)
    : CException(kCode,
                 CString::Format(CResources::GetString(ResourceId::NotImplemented).c_str(), name.Get(),
                                 function.Get()),
                 std::move(stackTrace), function, file, line) {}

// Derives directly from CException, so a handler for CArgumentException does not catch it.
CFormatException::CFormatException(CTextRef message, Diagnostics::CStackTrace&& stackTrace, CTextRef function,
                                   CTextRef file, std::int32_t line)
    : CException(kCode, message.String(), std::move(stackTrace), function, file, line) {}

}  // namespace KVCore
