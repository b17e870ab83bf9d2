/*
 * Implements the automation value calls on heap memory: a BSTR carries its byte length in front of
 * its characters, and a VARIANT's `vt` tells which union member is live and whether it must be
 * freed. Conversions to numbers and booleans pass through one wide integer, which Widen or
 * ParseDecimal reads from the source and Store range-checks into the wanted type. VariantCopy and
 * VariantChangeType build the new value first and clear the destination last, so a failed result
 * leaves the destination as it was. _variant_t wraps these calls and turns failed copies and
 * conversions into ComError.
 */
#include "Platform/Windows/System/Variant.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <limits>
#include <new>

namespace Platform {
namespace {

// A BSTR points just past its length (in bytes, as on Windows), and its text ends with a zero.
constexpr std::size_t kPrefix = sizeof(std::uint64_t);

// The value of an integer or boolean variant, widened; false for other types.
bool Widen(const VARIANT& variant, __int128& value) {
    // The 128-bit result holds both the lowest signed and the highest unsigned 64-bit value, so no
    // case here loses anything.
    switch (variant.vt) {
        case VT_I2: value = variant.iVal; return true;
        case VT_I4: value = variant.lVal; return true;
        case VT_INT: value = variant.intVal; return true;
        case VT_UI1: value = variant.bVal; return true;
        case VT_UI2: value = variant.uiVal; return true;
        case VT_UI4: value = variant.ulVal; return true;
        case VT_UINT: value = variant.uintVal; return true;
        case VT_I8: value = variant.llVal; return true;
        case VT_UI8: value = variant.ullVal; return true;
        // True widens to -1, like VARIANT_TRUE: converted to VT_I4 it gives -1, and to VT_UI4 it
        // gives DISP_E_OVERFLOW.
        case VT_BOOL: value = variant.boolVal != 0 ? -1 : 0; return true;
        default: return false;
    }
}

// A decimal text, as WMI delivers 64-bit integers.
bool ParseDecimal(const wchar_t* text, __int128& value) {
    if (text == nullptr || *text == L'\0') return false;
    bool negative = *text == L'-';
    if (negative) ++text;
    value = 0;
    for (; *text != L'\0'; ++text) {
        if (*text < L'0' || *text > L'9') return false;
        value = value * 10 + (*text - L'0');
        // Tested after each digit, so `value` stays far below the 128-bit limit however long the
        // text is. The limit is on the magnitude before the sign; Store checks the range of the
        // wanted type.
        if (value > static_cast<__int128>(std::numeric_limits<std::uint64_t>::max())) return false;
    }
    if (negative) value = -value;
    return true;
}

// Writes the member and then `vt` only when the value fits, so an error leaves `destination`
// unchanged. For example, 4294967295 is stored as VT_UI4 but overflows as VT_I4.
HRESULT Store(VARIANT& destination, __int128 value, VARTYPE vt) {
    const auto within = [value](auto low, auto high) {
        // Both limits are widened before the comparison, so a signed 0 and an unsigned UINT64_MAX
        // can be used together without a sign conversion.
        return value >= static_cast<__int128>(low) && value <= static_cast<__int128>(high);
    };
    switch (vt) {
        // There is no range check for booleans: any nonzero value, such as 2, becomes
        // VARIANT_TRUE.
        case VT_BOOL: destination.boolVal = value != 0 ? VARIANT_TRUE : VARIANT_FALSE; break;
        // `lVal` and `intVal` are both signed 32-bit members of the same union, so one assignment
        // serves both types.
        case VT_INT:
        case VT_I4:
            if (!within(INT32_MIN, INT32_MAX)) return DISP_E_OVERFLOW;
            destination.lVal = static_cast<std::int32_t>(value);
            break;
        case VT_UI4:
            if (!within(0, UINT32_MAX)) return DISP_E_OVERFLOW;
            destination.ulVal = static_cast<std::uint32_t>(value);
            break;
        case VT_I8:
            if (!within(INT64_MIN, INT64_MAX)) return DISP_E_OVERFLOW;
            destination.llVal = static_cast<std::int64_t>(value);
            break;
        case VT_UI8:
            if (!within(0, UINT64_MAX)) return DISP_E_OVERFLOW;
            destination.ullVal = static_cast<std::uint64_t>(value);
            break;
        default: return DISP_E_TYPEMISMATCH;
    }
    destination.vt = vt;
    return S_OK;
}

}  // namespace

BSTR SysAllocStringLen(const wchar_t* text, UINT length) {
    // `length` is widened before the 1 is added, so the largest UINT cannot wrap to 0. With a
    // 4-byte wchar_t, three characters take 8 + 4 * 4 = 24 bytes, and the stored length is 12.
    auto* block = static_cast<char*>(std::malloc(kPrefix + (static_cast<std::size_t>(length) + 1) * sizeof(wchar_t)));
    if (block == nullptr) return nullptr;
    const std::uint64_t bytes = static_cast<std::uint64_t>(length) * sizeof(wchar_t);
    std::memcpy(block, &bytes, kPrefix);
    auto* characters = reinterpret_cast<wchar_t*>(block + kPrefix);
    // With a null `text` the characters stay uninitialized, apart from the terminating zero, for
    // the caller to fill.
    if (text != nullptr) std::wmemcpy(characters, text, length);
    characters[length] = L'\0';
    return characters;
}

BSTR SysAllocString(const wchar_t* text) {
    return text == nullptr ? nullptr : SysAllocStringLen(text, static_cast<UINT>(std::wcslen(text)));
}

void SysFreeString(BSTR text) {
    // The allocation starts at the prefix, so the pointer must be stepped back before it is freed.
    // Only pointers from the two SysAlloc functions fit here.
    if (text != nullptr) std::free(reinterpret_cast<char*>(text) - kPrefix);
}

UINT SysStringLen(BSTR text) {
    // The length comes from the prefix and not from a search for the zero, so zeros inside the
    // text are counted.
    if (text == nullptr) return 0;
    std::uint64_t bytes;
    std::memcpy(&bytes, reinterpret_cast<char*>(text) - kPrefix, kPrefix);
    return static_cast<UINT>(bytes / sizeof(wchar_t));
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lowerBound, ULONG count) {
    // Only text vectors starting at 0 can be made; their elements begin as empty texts.
    if (vt != VT_BSTR || lowerBound != 0) return nullptr;
    auto* array = new (std::nothrow) SAFEARRAY{vt, {}};
    if (array != nullptr) array->texts.resize(count);
    return array;
}

HRESULT SafeArrayDestroy(SAFEARRAY* array) {
    // Deleting null does nothing, so a null array also gives S_OK.
    delete array;
    return S_OK;
}

HRESULT SafeArrayGetVartype(SAFEARRAY* array, VARTYPE* vt) {
    if (array == nullptr || vt == nullptr) return E_INVALIDARG;
    *vt = array->elementType;
    return S_OK;
}

HRESULT SafeArrayGetLBound(SAFEARRAY* array, UINT dimension, LONG* bound) {
    if (array == nullptr || bound == nullptr) return E_INVALIDARG;
    // Dimensions count from 1.
    if (dimension != 1) return DISP_E_BADINDEX;
    *bound = 0;
    return S_OK;
}

// The upper bound is inclusive: three texts give 2, and an empty array gives -1, so a loop
// starting at the lower bound 0 does not run.
HRESULT SafeArrayGetUBound(SAFEARRAY* array, UINT dimension, LONG* bound) {
    if (array == nullptr || bound == nullptr) return E_INVALIDARG;
    if (dimension != 1) return DISP_E_BADINDEX;
    *bound = static_cast<LONG>(array->texts.size()) - 1;
    return S_OK;
}

HRESULT SafeArrayGetElement(SAFEARRAY* array, const LONG* index, void* value) {
    if (array == nullptr || index == nullptr || value == nullptr) return E_INVALIDARG;
    if (*index < 0 || static_cast<std::size_t>(*index) >= array->texts.size()) return DISP_E_BADINDEX;
    const std::wstring& text = array->texts[static_cast<std::size_t>(*index)];
    *static_cast<BSTR*>(value) = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return S_OK;
}

// Here `value` is the BSTR itself, while SafeArrayGetElement takes a pointer to one. The text is
// copied, so the caller still owns and frees its BSTR. It must be a real BSTR, because its length
// is read from the prefix; null stores an empty text.
HRESULT SafeArrayPutElement(SAFEARRAY* array, const LONG* index, void* value) {
    if (array == nullptr || index == nullptr) return E_INVALIDARG;
    if (*index < 0 || static_cast<std::size_t>(*index) >= array->texts.size()) return DISP_E_BADINDEX;
    const auto text = static_cast<BSTR>(value);
    array->texts[static_cast<std::size_t>(*index)].assign(text != nullptr ? text : L"", SysStringLen(text));
    return S_OK;
}

// Overwrites without freeing, so it is for raw storage or for contents already released; use
// VariantClear on a live value.
void VariantInit(VARIANT* variant) {
    variant->vt = VT_EMPTY;
    variant->ullVal = 0;
}

HRESULT VariantClear(VARIANT* variant) {
    if (variant == nullptr) return E_INVALIDARG;
    if (variant->vt == VT_BSTR) SysFreeString(variant->bstrVal);
    // An array of texts has VT_ARRAY | VT_BSTR (0x2008), which fails the equality test above and
    // is released here as an array.
    if (variant->vt & VT_ARRAY) SafeArrayDestroy(variant->parray);
    VariantInit(variant);
    return S_OK;
}

HRESULT VariantCopy(VARIANT* destination, const VARIANT* source) {
    if (destination == nullptr || source == nullptr) return E_INVALIDARG;
    if (destination == source) return S_OK;
    // The plain copy is enough for numbers, but a text or array pointer must be replaced by its
    // own duplicate, or both variants would free the same memory.
    VARIANT copy = *source;
    if (source->vt == VT_BSTR) {
        copy.bstrVal = SysAllocStringLen(source->bstrVal, SysStringLen(source->bstrVal));
        if (copy.bstrVal == nullptr && source->bstrVal != nullptr) return E_OUTOFMEMORY;
    } else if (source->vt & VT_ARRAY) {
        copy.parray = source->parray != nullptr ? new (std::nothrow) SAFEARRAY(*source->parray) : nullptr;
        if (copy.parray == nullptr && source->parray != nullptr) return E_OUTOFMEMORY;
    }
    // The old contents go only once the duplicate exists.
    VariantClear(destination);
    *destination = copy;
    return S_OK;
}

// Source and destination may be the same variant, as in _variant_t::ChangeType. The text
// "4294967296" converted to VT_UI8 passes through ParseDecimal and lands in `ullVal`; converted to
// VT_UI4 it gives DISP_E_OVERFLOW and changes nothing.
HRESULT VariantChangeType(VARIANT* destination, const VARIANT* source, std::uint16_t, VARTYPE vt) {
    if (destination == nullptr || source == nullptr) return E_INVALIDARG;
    VARIANT result;
    VariantInit(&result);
    __int128 value = 0;
    if (vt == VT_BSTR) {
        if (source->vt == VT_BSTR) return VariantCopy(destination, source);
        if (!Widen(*source, value)) return DISP_E_TYPEMISMATCH;
        // Booleans read as "True"/"False" in text, as in the automation conversion.
        const std::wstring text = source->vt == VT_BOOL ? (value != 0 ? L"True" : L"False")
                                                         : std::to_wstring(static_cast<long long>(value));
        result.vt = VT_BSTR;
        result.bstrVal = SysAllocString(text.c_str());
    } else {
        bool known = Widen(*source, value);
        if (!known && source->vt == VT_BSTR) {
            const std::wstring text = source->bstrVal != nullptr ? source->bstrVal : L"";
            // Only these spellings are known as words. Other text must be decimal, so "1" becomes
            // true while "TRUE" gives DISP_E_TYPEMISMATCH.
            if (vt == VT_BOOL && (text == L"True" || text == L"true")) {
                value = 1, known = true;
            } else if (vt == VT_BOOL && (text == L"False" || text == L"false")) {
                value = 0, known = true;
            } else {
                known = ParseDecimal(source->bstrVal, value);
            }
        }
        if (!known) return DISP_E_TYPEMISMATCH;
        if (const HRESULT stored = Store(result, value, vt); FAILED(stored)) return stored;
    }
    // Cleared only now, because `source` may be this same variant and its text was still needed
    // above.
    VariantClear(destination);
    *destination = result;
    return S_OK;
}

ComError::ComError(HRESULT result) : std::runtime_error("COM error " + std::to_string(result)), _result(result) {}

_variant_t::_variant_t() { VariantInit(this); }

_variant_t::_variant_t(const _variant_t& other) {
    // VariantCopy clears its destination, so the fields must be valid before the call, or it could
    // free a garbage pointer.
    VariantInit(this);
    if (const HRESULT result = VariantCopy(this, &other); FAILED(result)) throw ComError(result);
}

_variant_t::_variant_t(const wchar_t* text) {
    VariantInit(this);
    vt = VT_BSTR;
    bstrVal = SysAllocString(text != nullptr ? text : L"");
}

_variant_t::_variant_t(bool value) {
    VariantInit(this);
    vt = VT_BOOL;
    boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
}

_variant_t::_variant_t(std::int32_t value) {
    VariantInit(this);
    vt = VT_I4;
    lVal = value;
}

_variant_t::~_variant_t() { VariantClear(this); }

_variant_t& _variant_t::operator=(const _variant_t& other) {
    // VariantCopy releases the old contents and accepts self-assignment; when this throws, the old
    // value is still in place.
    if (const HRESULT result = VariantCopy(this, &other); FAILED(result)) throw ComError(result);
    return *this;
}

void _variant_t::Clear() { VariantClear(this); }

void _variant_t::ChangeType(VARTYPE type) {
    if (const HRESULT result = VariantChangeType(this, this, 0, type); FAILED(result)) throw ComError(result);
}

}  // namespace Platform
