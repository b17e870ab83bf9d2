#pragma once
// The HRESULTs the XML services raise. Parser failures keep the reader's well-formedness codes,
// so callers that test a code (the end of input, a syntax error) see the same values whatever
// parser sits underneath.
#include "NativeFramework/KVCore/KVWin32/WinTypes.h"

namespace KVXml::XmlErrors {

using KVWin32::HRESULT;

// Not an HRESULT: the code of "Attribute '%s' not found", which callers tell apart from parser
// failures.
inline constexpr HRESULT AttributeNotFound = 1;

inline constexpr HRESULT MX_E_INPUTEND = static_cast<HRESULT>(0xC00CEE01u);            // input ended early
inline constexpr HRESULT MX_E_ENCODING = static_cast<HRESULT>(0xC00CEE02u);            // unknown or bad encoding
inline constexpr HRESULT WC_E_XMLCHARACTER = static_cast<HRESULT>(0xC00CEE2Bu);        // a character XML forbids
inline constexpr HRESULT WC_E_NAMECHARACTER = static_cast<HRESULT>(0xC00CEE2Cu);       // a bad character in a name
inline constexpr HRESULT WC_E_SYNTAX = static_cast<HRESULT>(0xC00CEE2Du);              // malformed input, a NUL included
inline constexpr HRESULT WC_E_ELEMENTMATCH = static_cast<HRESULT>(0xC00CEE3Bu);        // end tag does not match
inline constexpr HRESULT WC_E_UNIQUEATTRIBUTE = static_cast<HRESULT>(0xC00CEE3Cu);     // attribute given twice
inline constexpr HRESULT WC_E_UNDECLAREDENTITY = static_cast<HRESULT>(0xC00CEE47u);    // reference to no entity
inline constexpr HRESULT WC_E_DTDPROHIBITED = static_cast<HRESULT>(0xC00CEE4Fu);       // any document type declaration
inline constexpr HRESULT WR_E_DUPLICATEATTRIBUTE = static_cast<HRESULT>(0xC00CEF04u);  // writer: attribute given twice
inline constexpr HRESULT WR_E_INVALIDACTION = static_cast<HRESULT>(0xC00CEF0Bu);       // writer: call out of order

}  // namespace KVXml::XmlErrors
