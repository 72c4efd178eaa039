// Tests of the file callback table and the file handle wrappers.
#include "mirelo_internal.h"

#include <gtest/gtest.h>

namespace {

// Checks the file callback table and the handle wrappers against fake callbacks that count their
// calls and return fixed results. The counter, the handle Open returns and the installed table are
// global and outlast a test, so each test installs its table first and sets the globals it depends
// on.
int g_calls = 0;
void *g_result = nullptr;
void *Open(const char *) { g_calls++; return g_result; }
void Close(void *) { g_calls++; }
// Reports a full read without writing to the buffer, so tests may check the returned size but not
// the contents.
int32_t Read(void *, int32_t size, void *) { g_calls++; return size; }
int32_t Seek(void *, int32_t, uint8_t) { g_calls++; return 0; }
int32_t Tell(void *) { g_calls++; return 42; }

bool AllNull()
{
    return !VOXLER_File_OpenCallback && !VOXLER_File_CloseCallback && !VOXLER_File_ReadCallback &&
           !VOXLER_File_SeekCallback && !VOXLER_File_TellCallback;
}

TEST(FileTable, OneNullCallbackClearsTheWholeTable)
{
    VOXLER_File_SetCallbacks(Open, Close, Read, Seek, Tell);
    ASSERT_FALSE(AllNull());
    // Only the last callback is null, yet the four valid ones before it must go too.
    VOXLER_File_SetCallbacks(Open, Close, Read, Seek, nullptr);
    EXPECT_TRUE(AllNull());
    VOXLER_File_SetCallbacks(Open, Close, Read, Seek, Tell);
    EXPECT_EQ(VOXLER_File_OpenCallback, &Open);
    EXPECT_EQ(VOXLER_File_TellCallback, &Tell);
}

TEST(FileTable, FailedOpenLeavesNothingAndNullFilesCallNothing)
{
    VOXLER_File_SetCallbacks(Open, Close, Read, Seek, Tell);
    g_result = nullptr;
    EXPECT_EQ(VOXLER_File_Open("x", 0, 0), nullptr);
    // The failed open above has already called Open, so the count restarts here to cover the
    // null-file calls alone.
    g_calls = 0;
    char buffer[4];
    VOXLER_File_Close(nullptr);
    VOXLER_File_Seek(nullptr, 1, 0);
    EXPECT_EQ(VOXLER_File_Read(buffer, 4, nullptr), 0);
    EXPECT_EQ(VOXLER_File_Tell(nullptr), 0);
    EXPECT_EQ(g_calls, 0);
}

TEST(FileTable, OpenRecordsItsArgumentsAndWrappersPassTheHandle)
{
    // Only the address matters, as a non-null handle that nothing else shares.
    static int token;
    VOXLER_File_SetCallbacks(Open, Close, Read, Seek, Tell);
    g_result = &token;
    VOXLER_FILE *f = VOXLER_File_Open("song", 7, -3);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->userhandle, &token);
    EXPECT_EQ(f->openflag, 7);
    EXPECT_EQ(f->openvalue, -3);
    char buffer[8];
    EXPECT_EQ(VOXLER_File_Read(buffer, 8, f), 8);
    EXPECT_EQ(VOXLER_File_Tell(f), 42);
    VOXLER_File_Close(f);
}

TEST(FileTable, OpenWithoutATableRefuses)
{
    VOXLER_File_SetCallbacks(nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(VOXLER_File_Open("x", 0, 0), nullptr);
}

}  // namespace
