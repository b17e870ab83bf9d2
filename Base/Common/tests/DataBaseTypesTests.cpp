/*
 * Pins the order of the cell variant's alternatives, selected enumeration numbers and the column
 * order of a row.
 */
#include <gtest/gtest.h>

#include "Base/Common/DataBase/DataBaseTypes.h"

namespace Orvena::Common::Testing {
namespace {

// The numbering is shared with the module libraries and the stored data.
TEST(DataBaseTypesTest, CellTagsAndEnumerationNumbersAreFixed) {
    const DbCellValue cell;
    // A default cell is the first alternative, the integer 0, and not a null cell.
    EXPECT_EQ(cell.index(), 0u);
    EXPECT_EQ(std::get<std::int64_t>(cell), 0);
    EXPECT_EQ(DbCellValue(std::string("t")).index(), 1u);
    EXPECT_EQ(DbCellValue(LastInsertReference{"T"}).index(), 2u);
    EXPECT_EQ(DbCellValue(DbNull{}).index(), 3u);
    EXPECT_TRUE(DbNull{}.isNull);
    EXPECT_EQ(static_cast<int>(ComparisonOperator::NotLike), 9);
    EXPECT_EQ(static_cast<int>(LogicalOperator::Or), 1);
    EXPECT_EQ(static_cast<int>(ColumnType::Text), 1);
    EXPECT_EQ(static_cast<int>(ConstraintKind::ForeignKey), 2);
}

TEST(DataBaseTypesTest, RowValuesKeepByteOrderOfColumnNames) {
    RowValues row{{"b", DbCellValue(std::int64_t{1})}, {"B", DbCellValue(std::string("x"))}, {"a", DbCellValue()}};
    std::string order;
    // Joins the names in iteration order. "B" is byte 0x42, below "a" at 0x61 and "b" at 0x62,
    // which gives "Bab".
    for (const auto& [column, value] : row) order += column;
    EXPECT_EQ(order, "Bab");
}

}  // namespace
}  // namespace Orvena::Common::Testing
