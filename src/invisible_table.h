// Made by scripts/make-invisible-table from the Unicode Character Database
// 15.0.0: every Default_Ignorable_Code_Point, the line and paragraph
// separators, the interlinear annotation characters and the Hangul
// fillers, as ranges of code points in order. Do not edit; run the script.
#ifndef FACEMATCH_INVISIBLE_TABLE_H
#define FACEMATCH_INVISIBLE_TABLE_H

constexpr char unicode_version[] = "15.0.0";

constexpr char32_t invisible_ranges[][2] = {
    {0x00AD, 0x00AD},
    {0x034F, 0x034F},
    {0x061C, 0x061C},
    {0x115F, 0x1160},
    {0x17B4, 0x17B5},
    {0x180B, 0x180F},
    {0x200B, 0x200F},
    {0x2028, 0x202E},
    {0x2060, 0x206F},
    {0x3164, 0x3164},
    {0xFE00, 0xFE0F},
    {0xFEFF, 0xFEFF},
    {0xFFA0, 0xFFA0},
    {0xFFF0, 0xFFFB},
    {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A},
    {0xE0000, 0xE0FFF},
};

#endif
