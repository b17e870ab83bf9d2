#pragma once
// The orchestrator's exception family. Every failure of the framework, and of the code built on
// it, is thrown by value as one of these and caught by reference to its class or to
// KVCore::CException. The family does not derive from std::exception: code that must catch
// everything catches KVCore::CException and the standard exceptions separately.
//
// Throw with KV_THROW, which captures the stack and the source position:
//     KV_THROW(KVCore::CArgumentNullException, L"value", nullptr);
#include <cstdint>
#include <string>
#include <string_view>

#include "NativeFramework/KVCore/KVCore/Diagnostics/StackTrace.h"

namespace KVCore {

// A wide text argument that may be null (a null text counts as empty unless an operation
// says otherwise). Takes both terminated texts and string objects.
class CTextRef {
public:
    CTextRef(std::nullptr_t) {}
    CTextRef(const wchar_t* text) : m_text(text) {}
    CTextRef(const std::wstring& text) : m_text(text.c_str()), m_size(text.size()), m_sized(true) {}

    bool IsNull() const { return m_text == nullptr; }
    bool IsEmpty() const { return View().empty(); }
    std::wstring_view View() const {
        if (m_text == nullptr) return {};
        return m_sized ? std::wstring_view(m_text, m_size) : std::wstring_view(m_text);
    }
    std::wstring String() const { return std::wstring(View()); }
    // The text as a terminated pointer; null stays null.
    const wchar_t* Get() const { return m_text; }

private:
    const wchar_t* m_text = nullptr;
    std::size_t m_size = 0;
    bool m_sized = false;
};

// Every concrete exception class implements Clone and Throw with its own exact class, so that
// a kept copy can be raised again and still be caught by its class.
#define KVCORE_EXCEPTION_COPY_OPERATIONS(Class)                        \
    Class* Clone() const override { return new Class(*this); }         \
    [[noreturn]] void Throw() const override { throw Class(*this); }

class CException {
public:
    virtual ~CException();

    // A new heap copy with the exact dynamic class, owned by the caller.
    virtual CException* Clone() const = 0;
    // Throws a copy by value with the exact dynamic class.
    [[noreturn]] virtual void Throw() const = 0;
    virtual std::wstring GetMessage() const;
    // "<class> at <file>:<line>: <message>" followed by the stack lines; computed once.
    virtual std::wstring ToString() const;

    std::int32_t GetCode() const { return m_code; }
    const std::wstring& GetFunction() const { return m_function; }
    const std::wstring& GetFileName() const { return m_fileName; }
    std::int32_t GetLine() const { return m_line; }
    const Diagnostics::CStackTrace& GetStackTrace() const { return m_stackTrace; }

protected:
    CException(std::int32_t code, std::wstring message, Diagnostics::CStackTrace&& stackTrace,
               CTextRef function, CTextRef file, std::int32_t line);
    CException(const CException&) = default;
    CException& operator=(const CException&) = default;

    // The message as the constructor stored it.
    const std::wstring& GetStoredMessage() const { return m_message; }

private:
    std::int32_t m_code;
    std::wstring m_message;
    Diagnostics::CStackTrace m_stackTrace;
    std::wstring m_function;
    std::wstring m_fileName;
    std::int32_t m_line;
    mutable std::wstring m_description;
};

class CInvalidOperationException : public CException {
public:
    static constexpr std::int32_t kCode = static_cast<std::int32_t>(0x80131509u);
    CInvalidOperationException(CTextRef message, Diagnostics::CStackTrace&& stackTrace, CTextRef function,
                               CTextRef file, std::int32_t line);
    KVCORE_EXCEPTION_COPY_OPERATIONS(CInvalidOperationException)
};

class CArgumentException : public CException {
public:
    static constexpr std::int32_t kCode = static_cast<std::int32_t>(0x80070057u);  // E_INVALIDARG
    CArgumentException(CTextRef paramName, CTextRef message, Diagnostics::CStackTrace&& stackTrace,
                       CTextRef function, CTextRef file, std::int32_t line);
    KVCORE_EXCEPTION_COPY_OPERATIONS(CArgumentException)

    // The message, joined with the parameter name when there is one.
    std::wstring GetMessage() const override;
    const std::wstring& GetParamName() const { return m_paramName; }

private:
    std::wstring m_paramName;
    mutable std::wstring m_messageCache;
};

class CArgumentNullException : public CArgumentException {
public:
    // An empty message becomes "Argument cannot be null".
    CArgumentNullException(CTextRef paramName, CTextRef message, Diagnostics::CStackTrace&& stackTrace,
                           CTextRef function, CTextRef file, std::int32_t line);
    KVCORE_EXCEPTION_COPY_OPERATIONS(CArgumentNullException)
};

class CArgumentOutOfRangeException : public CArgumentException {
public:
    // The message becomes "<message>: argument is out of range, actual value was <value>".
    CArgumentOutOfRangeException(CTextRef paramName, CTextRef actualValue, CTextRef message,
                                 Diagnostics::CStackTrace&& stackTrace, CTextRef function, CTextRef file,
                                 std::int32_t line);
    KVCORE_EXCEPTION_COPY_OPERATIONS(CArgumentOutOfRangeException)

    const std::wstring& GetActualValue() const { return m_actualValue; }

private:
    std::wstring m_actualValue;
};

class CTimeoutException : public CException {
public:
    static constexpr std::int32_t kCode = static_cast<std::int32_t>(0x80131906u);
    CTimeoutException(CTextRef message, Diagnostics::CStackTrace&& stackTrace, CTextRef function, CTextRef file,
                      std::int32_t line);
    KVCORE_EXCEPTION_COPY_OPERATIONS(CTimeoutException)
};

class CNotSupportedException : public CException {
public:
    static constexpr std::int32_t kCode = static_cast<std::int32_t>(0xF3351BB6u);
    CNotSupportedException(CTextRef message, Diagnostics::CStackTrace&& stackTrace, CTextRef function,
                           CTextRef file, std::int32_t line);
    KVCORE_EXCEPTION_COPY_OPERATIONS(CNotSupportedException)
};

class CNotImplementedException : public CException {
public:
    static constexpr std::int32_t kCode = static_cast<std::int32_t>(0x80004001u);  // E_NOTIMPL
    // The message becomes "'<name>': the method '<function>' is not implemented".
    CNotImplementedException(CTextRef name, Diagnostics::CStackTrace&& stackTrace, CTextRef function,
                             CTextRef file, std::int32_t line);
    KVCORE_EXCEPTION_COPY_OPERATIONS(CNotImplementedException)
};

class CFormatException : public CException {
public:
    static constexpr std::int32_t kCode = static_cast<std::int32_t>(0x80131537u);
    CFormatException(CTextRef message, Diagnostics::CStackTrace&& stackTrace, CTextRef function, CTextRef file,
                     std::int32_t line);
    KVCORE_EXCEPTION_COPY_OPERATIONS(CFormatException)
};

// Why `e` failed, in words, for a line an operator reads: its message, or for an exception
// raised without one, what kind of failure it is. The class name, source position and stack
// that ToString adds belong in a detailed trace, not in that line.
std::wstring GetReason(const CException& e);

}  // namespace KVCore

// The qualified name of the enclosing function, as the exceptions record it.
#define KV_FUNCTION_NAME() (::KVCore::Diagnostics::QualifiedFunctionName(__PRETTY_FUNCTION__))
#define KV_WIDEN_(text) L##text
#define KV_WIDEN(text) KV_WIDEN_(text)

// Builds an exception at the throw site (stack, function, file, line) and throws it. The
// arguments are the class's own, before the stack trace.
#define KV_THROW(ExceptionClass, ...)                                                              \
    throw ExceptionClass(__VA_ARGS__ __VA_OPT__(, )::KVCore::Diagnostics::CStackTrace(),           \
                         ::KVCore::CTextRef(KV_FUNCTION_NAME()), KV_WIDEN(__FILE__), __LINE__)
