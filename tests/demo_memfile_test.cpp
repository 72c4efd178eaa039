// Tests of the demo's in-memory module file (demo/memfile.cpp) and of the
// embedded module being exactly what the generator writes.
#include "memfile.h"
#include "music.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

// One call on a handle and what it must give: the result (reads only) and the
// position afterwards.
struct Step {
    enum Op { READ, SEEK } op;
    int32_t amount;  // read: size; seek: offset
    uint8_t mode;    // seek only
    int32_t result;  // read only: bytes copied
    int32_t position;
};

struct MemfileCase {
    const char *name;
    std::vector<Step> steps;
};

constexpr int32_t L = music_size;

Step Read(int32_t size, int32_t result, int32_t position)
{
    return {Step::READ, size, 0, result, position};
}
Step Seek(int32_t offset, uint8_t mode, int32_t position)
{
    return {Step::SEEK, offset, mode, 0, position};
}

// Runs the steps on a fresh handle. Every read must copy exactly the module's
// bytes at the position it started from and leave the rest of the buffer
// untouched.
void Check(const MemfileCase &c)
{
    SCOPED_TRACE(c.name);
    void *handle = memopen("ignored");
    ASSERT_NE(handle, nullptr);
    for (size_t i = 0; i < c.steps.size(); i++) {
        const Step &s = c.steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        const int32_t before = memtell(handle);
        if (s.op == Step::READ) {
            std::vector<uint8_t> buffer(size_t(std::max(s.amount, 0)) + 8, 0xa5);
            EXPECT_EQ(memread(buffer.data(), s.amount, handle), s.result);
            EXPECT_EQ(memcmp(buffer.data(), music + before, size_t(s.result)), 0);
            for (size_t k = size_t(s.result); k < buffer.size(); k++) ASSERT_EQ(buffer[k], 0xa5);
        } else {
            memseek(handle, s.amount, s.mode);
        }
        EXPECT_EQ(memtell(handle), s.position);
    }
    memclose(handle);
}

class Memfile : public ::testing::TestWithParam<MemfileCase> {};

TEST_P(Memfile, PositionAndCopies) { Check(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    EdgeCases, Memfile,
    ::testing::Values(
        MemfileCase{"reads from the start", {Read(17, 17, 17), Read(3, 3, 20)}},
        MemfileCase{"a read at the end copies nothing", {Seek(0, 2, L), Read(16, 0, L)}},
        MemfileCase{"a read across the end copies what remains",
                    {Seek(L - 10, 0, L - 10), Read(64, 10, L), Read(1, 0, L)}},
        MemfileCase{"a read of exactly the rest", {Seek(L - 4, 0, L - 4), Read(4, 4, L)}},
        MemfileCase{"reads of size 0 and below copy nothing",
                    {Seek(5, 0, 5), Read(0, 0, 5), Read(-3, 0, 5)}},
        MemfileCase{"a seek beyond the end stops at the end",
                    {Seek(L + 100, 0, L), Seek(5, 0, 5), Seek(L, 1, L), Seek(1, 2, L)}},
        MemfileCase{"mode 2 counts from the end", {Seek(0, 2, L), Seek(-17, 2, L - 17)}},
        MemfileCase{"mode 1 counts from the position",
                    {Seek(10, 0, 10), Seek(5, 1, 15), Seek(-3, 1, 12), Read(4, 4, 16)}},
        MemfileCase{"an unknown mode does not move",
                    {Seek(100, 0, 100), Seek(5, 3, 100), Seek(-50, 255, 100)}},
        MemfileCase{"a negative seek clamps to 0, and the next read starts there",
                    {Seek(-5, 0, 0), Seek(10, 0, 10), Seek(-50, 1, 0), Seek(-L - 1, 2, 0),
                     Read(4, 4, 4)}},
        MemfileCase{"huge offsets do not wrap",
                    {Seek(L - 1, 0, L - 1), Seek(INT32_MAX, 1, L), Seek(INT32_MIN, 1, 0),
                     Seek(INT32_MIN, 2, 0)}}),
    [](const ::testing::TestParamInfo<MemfileCase> &info) {
        std::string name;
        for (const char *p = info.param.name; *p; p++)
            if (isalnum(static_cast<unsigned char>(*p))) name += *p;
        return name;
    });

TEST(MemfileOpen, EachHandleHasItsOwnCopyAndPosition)
{
    MEMFILE *a = static_cast<MEMFILE *>(memopen(nullptr));
    MEMFILE *b = static_cast<MEMFILE *>(memopen("another name"));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->length, music_size);
    EXPECT_EQ(b->length, music_size);
    EXPECT_NE(a->data, b->data);
    EXPECT_NE(a->data, music);
    EXPECT_EQ(memcmp(a->data, music, size_t(music_size)), 0);
    EXPECT_EQ(memcmp(b->data, music, size_t(music_size)), 0);

    uint8_t buffer[100];
    EXPECT_EQ(memread(buffer, 100, a), 100);
    EXPECT_EQ(memtell(a), 100);
    EXPECT_EQ(memtell(b), 0);
    a->data[0] ^= 0xff;  // a write through one copy is not seen through the other
    EXPECT_EQ(memread(buffer, 1, b), 1);
    EXPECT_EQ(buffer[0], music[0]);
    memclose(a);
    memclose(b);
}

// The embedded array is the generator's output, and the generator writes the
// same bytes on every run (fixed seeds, no clock).
TEST(DemoModule, GeneratorRunAgainWritesTheEmbeddedBytes)
{
    const std::string path = ::testing::TempDir() + "/mirelo_demo_again.xm";
    const std::string command = std::string("'") + MIRELO_GEN_DEMO_MODULE_BIN + "' '" + path + "'";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
    FILE *f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> again(size_t(music_size) + 1);
    const size_t got = std::fread(again.data(), 1, again.size(), f);
    std::fclose(f);
    std::remove(path.c_str());
    ASSERT_EQ(got, size_t(music_size));
    EXPECT_EQ(memcmp(again.data(), music, size_t(music_size)), 0);
}

TEST(DemoModule, SizeIsAboutThirtyKilobytes)
{
    EXPECT_GE(music_size, 28 * 1024);
    EXPECT_LE(music_size, 32 * 1024);
    EXPECT_EQ(memcmp(music, "Extended Module: ", 17), 0);
}

}  // namespace
