// version.cpp - the library's version at run time, for programs that want to
// know which library they were linked with (the header's macros tell which
// one they were compiled against).
#include "mirelo.h"

#include <string_view>

namespace {

// "major.minor.patch", each number in plain decimal.
constexpr bool VersionTextMatches()
{
    const int numbers[3] = {MIRELO_VERSION_MAJOR, MIRELO_VERSION_MINOR, MIRELO_VERSION_PATCH};
    const std::string_view text = MIRELO_VERSION_STRING;
    size_t at = 0;
    for (int i = 0; i < 3; i++) {
        if (i > 0 && (at >= text.size() || text[at++] != '.')) return false;
        const size_t first = at;
        int read = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9')
            read = read * 10 + (text[at++] - '0');
        if (at == first || read != numbers[i]) return false;
    }
    return at == text.size();
}

static_assert(VersionTextMatches(), "MIRELO_VERSION_STRING must spell out the version numbers");
static_assert(MIRELO_VERSION_MINOR < 256 && MIRELO_VERSION_PATCH < 256,
              "MIRELO_GetVersion packs minor and patch into 8 bits each");

}  // namespace

uint32_t MIRELO_GetVersion(void)
{
    return uint32_t(MIRELO_VERSION);
}
