/*
 * Exercises the BSTR, VARIANT and SAFEARRAY calls that Platform provides: text lengths, conversion
 * between variant types, and copying of arrays. Conversions run from a table, each row naming the
 * source, the target type and the expected result code. Texts taken from SysAllocString or
 * SafeArrayGetElement belong to the test, which frees them itself.
 */
#include <gtest/gtest.h>

#include "Platform/Windows/System/Variant.h"

namespace {

using namespace Platform;

TEST(VariantTest, TextsKeepTheirLength) {
    BSTR text = SysAllocString(L"abc");
    EXPECT_EQ(SysStringLen(text), 3u);
    EXPECT_STREQ(text, L"abc");
    SysFreeString(text);
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
}

struct ChangeCase {
    _variant_t source;
    VARTYPE target;
    HRESULT result;
    std::int64_t number;  // the converted value of an integer or boolean target
};

TEST(VariantTest, ChangeTypeConvertsWhatWmiDelivers) {
    // 4294967296 is 2^32, one more than 32 bits can hold, so it overflows, while text that is no
    // number is a type mismatch. VARIANT_TRUE is -1, which is why true becomes -1 as an integer.
    const std::vector<ChangeCase> cases{
        {_variant_t(L"12"), VT_INT, S_OK, 12},
        {_variant_t(L"-3"), VT_I4, S_OK, -3},
        {_variant_t(L"9223372036854775807"), VT_UI8, S_OK, INT64_MAX},
        {_variant_t(L"4294967296"), VT_I4, DISP_E_OVERFLOW, 0},
        {_variant_t(L"x1"), VT_INT, DISP_E_TYPEMISMATCH, 0},
        {_variant_t(L""), VT_BOOL, DISP_E_TYPEMISMATCH, 0},
        {_variant_t(L"True"), VT_BOOL, S_OK, VARIANT_TRUE},
        {_variant_t(5), VT_BOOL, S_OK, VARIANT_TRUE},
        {_variant_t(0), VT_BOOL, S_OK, VARIANT_FALSE},
        {_variant_t(true), VT_INT, S_OK, -1},
    };
    for (const auto& c : cases) {
        VARIANT result;
        // The target must be a valid variant before the call; starting as VT_EMPTY also lets the
        // failure branch see that nothing was written.
        VariantInit(&result);
        EXPECT_EQ(VariantChangeType(&result, &c.source, 0, c.target), c.result);
        if (c.result == S_OK) {
            EXPECT_EQ(result.vt, c.target);
            const std::int64_t value = c.target == VT_BOOL ? result.boolVal
                                       : c.target == VT_UI8 ? static_cast<std::int64_t>(result.ullVal)
                                                            : result.lVal;
            EXPECT_EQ(value, c.number);
        } else {
            EXPECT_EQ(result.vt, VT_EMPTY) << "a failed conversion leaves the target alone";
        }
        VariantClear(&result);
    }
    _variant_t number(42);
    number.ChangeType(VT_BSTR);
    EXPECT_STREQ(number.bstrVal, L"42");
    _variant_t text(L"nope");
    try {
        text.ChangeType(VT_INT);
        FAIL() << "no exception";
    } catch (const ComError& error) {
        EXPECT_EQ(error.Error(), DISP_E_TYPEMISMATCH);
    }
}

TEST(VariantTest, ArraysOfTextsAreCopiedWholeAndBoundsChecked) {
    _variant_t held;
    held.vt = VT_ARRAY | VT_BSTR;
    held.parray = SafeArrayCreateVector(VT_BSTR, 0, 2);
    LONG index = 0;
    BSTR first = SysAllocString(L"10.0.0.1");
    EXPECT_EQ(SafeArrayPutElement(held.parray, &index, first), S_OK);
    // The array holds its own copy of the text, so the original can go now.
    SysFreeString(first);
    const _variant_t copy(held);
    // Emptying the source first shows that the copy owns its array and texts instead of sharing
    // them.
    held.Clear();
    LONG low = -1, high = -1;
    EXPECT_EQ(SafeArrayGetLBound(copy.parray, 1, &low), S_OK);
    EXPECT_EQ(SafeArrayGetUBound(copy.parray, 1, &high), S_OK);
    EXPECT_EQ(low, 0);
    EXPECT_EQ(high, 1);
    BSTR element = nullptr;
    EXPECT_EQ(SafeArrayGetElement(copy.parray, &index, &element), S_OK);
    EXPECT_STREQ(element, L"10.0.0.1");
    SysFreeString(element);
    // Two elements from 0 have the indexes 0 and 1, so 2 is the first one outside.
    index = 2;
    EXPECT_EQ(SafeArrayGetElement(copy.parray, &index, &element), DISP_E_BADINDEX);
    VARTYPE type = VT_EMPTY;
    EXPECT_EQ(SafeArrayGetVartype(nullptr, &type), E_INVALIDARG);
}

}  // namespace
