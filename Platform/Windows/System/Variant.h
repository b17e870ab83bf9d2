#pragma once
// COM automation values with the shape of the Windows calls: BSTR texts, VARIANT and its
// C++ wrapper _variant_t, and one-dimensional SAFEARRAYs of texts, as WMI delivers property
// values. Only the types WMI hands to the inventory collectors are known; any other type in a
// conversion gives DISP_E_TYPEMISMATCH.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/Windows/System/ComBase.h"

namespace Platform {

using VARTYPE = std::uint16_t;
using VARIANT_BOOL = std::int16_t;
using BSTR = wchar_t*;

inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;

inline constexpr VARTYPE VT_EMPTY = 0;
inline constexpr VARTYPE VT_NULL = 1;
inline constexpr VARTYPE VT_I2 = 2;
inline constexpr VARTYPE VT_I4 = 3;
inline constexpr VARTYPE VT_BSTR = 8;
inline constexpr VARTYPE VT_BOOL = 11;
inline constexpr VARTYPE VT_UI1 = 17;
inline constexpr VARTYPE VT_UI2 = 18;
inline constexpr VARTYPE VT_UI4 = 19;
inline constexpr VARTYPE VT_I8 = 20;
inline constexpr VARTYPE VT_UI8 = 21;
inline constexpr VARTYPE VT_INT = 22;
inline constexpr VARTYPE VT_UINT = 23;
inline constexpr VARTYPE VT_ARRAY = 0x2000;

inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
inline constexpr HRESULT DISP_E_TYPEMISMATCH = static_cast<HRESULT>(0x80020005u);
inline constexpr HRESULT DISP_E_BADINDEX = static_cast<HRESULT>(0x8002000Bu);
inline constexpr HRESULT DISP_E_OVERFLOW = static_cast<HRESULT>(0x8002000Au);

// A length-prefixed wide text; null stands for the empty text.
BSTR SysAllocString(const wchar_t* text);
BSTR SysAllocStringLen(const wchar_t* text, UINT length);
void SysFreeString(BSTR text);
UINT SysStringLen(BSTR text);

// A one-dimensional array with lower bound 0; here only of texts (VT_BSTR).
struct SAFEARRAY {
    VARTYPE elementType = VT_BSTR;
    std::vector<std::wstring> texts;
};
SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lowerBound, ULONG count);
HRESULT SafeArrayDestroy(SAFEARRAY* array);
HRESULT SafeArrayGetVartype(SAFEARRAY* array, VARTYPE* vt);
HRESULT SafeArrayGetLBound(SAFEARRAY* array, UINT dimension, LONG* bound);
HRESULT SafeArrayGetUBound(SAFEARRAY* array, UINT dimension, LONG* bound);
// Copies element `*index` into `*value` (for texts a new BSTR the caller frees).
HRESULT SafeArrayGetElement(SAFEARRAY* array, const LONG* index, void* value);
HRESULT SafeArrayPutElement(SAFEARRAY* array, const LONG* index, void* value);

struct VARIANT {
    VARTYPE vt;
    union {
        std::int16_t iVal;
        std::int32_t lVal;
        std::uint8_t bVal;
        std::uint16_t uiVal;
        std::uint32_t ulVal;
        std::int64_t llVal;
        std::uint64_t ullVal;
        std::int32_t intVal;
        std::uint32_t uintVal;
        VARIANT_BOOL boolVal;
        BSTR bstrVal;
        SAFEARRAY* parray;
    };
};

void VariantInit(VARIANT* variant);
HRESULT VariantClear(VARIANT* variant);
HRESULT VariantCopy(VARIANT* destination, const VARIANT* source);
// Converts to VT_BOOL, VT_INT, VT_I4, VT_UI4, VT_I8, VT_UI8 or VT_BSTR; `flags` are ignored.
HRESULT VariantChangeType(VARIANT* destination, const VARIANT* source, std::uint16_t flags, VARTYPE vt);

// A failed conversion of _variant_t, with its result code.
class ComError : public std::runtime_error {
public:
    explicit ComError(HRESULT result);
    HRESULT Error() const { return _result; }

private:
    HRESULT _result;
};

// A VARIANT that owns its contents.
class _variant_t : public VARIANT {
public:
    _variant_t();
    _variant_t(const _variant_t& other);
    explicit _variant_t(const wchar_t* text);
    explicit _variant_t(bool value);
    explicit _variant_t(std::int32_t value);
    ~_variant_t();
    _variant_t& operator=(const _variant_t& other);

    void Clear();
    // Converts in place; throws ComError when the value cannot be converted.
    void ChangeType(VARTYPE vt);
};

}  // namespace Platform
