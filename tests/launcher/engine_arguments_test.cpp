/* The engine argument list: its layout for various command lines, the
 * developer credential round trip, and allocation failures. */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "credential_table.h"
#include "developer_key.h"
#include "engine_arguments.h"

/* The launcher's objects are linked with --wrap=malloc and --wrap=free, so
 * these see exactly the allocations build_engine_arguments makes. */
extern "C" void *__real_malloc(std::size_t size);
extern "C" void __real_free(void *pointer);

namespace {

// The count of successful mallocs left before one returns null. A value of 1 lets the first malloc
// succeed and fails the second; -1 never fails.
int mallocs_until_failure = -1; /* -1: never fail */
// Rises on each successful malloc and falls on each non-null free. The tests compare it before and
// after a build.
int live_allocations = 0;

} // namespace

extern "C" void *__wrap_malloc(std::size_t size)
{
    // A failure is injected before the real malloc is called, so it is never counted as live.
    if (mallocs_until_failure == 0)
        return nullptr;
    if (mallocs_until_failure > 0)
        --mallocs_until_failure;
    void *pointer = __real_malloc(size);
    if (pointer != nullptr)
        ++live_allocations;
    return pointer;
}

extern "C" void __wrap_free(void *pointer)
{
    if (pointer != nullptr)
        --live_allocations;
    __real_free(pointer);
}

namespace {

const std::string key_option = std::string("--oru-developer-key=") + developer_key_plain;

// count is build_engine_arguments' return value, and list is the array it fills. credential_text
// is whatever the builder stores through its last argument.
struct built_list {
    int count;
    std::vector<const char *> list;
    char *credential_text;
};

/* The option is meant to live as long as the process; a test that builds
 * lists again and again gives each one back itself. */
void free_option(built_list &b)
{
    // The option sits just before the terminating null. For argc 2 the list has 5 entries, with
    // the option at index 3 and null at index 4.
    std::free(const_cast<char *>(b.list[b.list.size() - 2]));
}

built_list build(std::vector<const char *> argv)
{
    built_list result;
    // Every slot is poisoned, so a slot the builder never writes shows up as a bogus pointer
    // rather than a plausible null.
    result.list.assign(argv.size() + 3, reinterpret_cast<const char *>(0x1)); /* poison */
    result.credential_text = nullptr;
    result.count = build_engine_arguments(static_cast<int>(argv.size()), const_cast<char **>(argv.data()),
                                          result.list.data(), &result.credential_text);
    return result;
}

TEST(EngineArguments, LayoutForCommandLines)
{
    struct row {
        std::vector<const char *> argv;
        std::vector<std::string> expected_middle;
    };
    // The rows include spaces, format specifiers, a newline, bytes that are not valid UTF-8, an
    // empty string, a user-supplied key option and "--", all passed through unchanged.
    const row rows[] = {
        {{"zmp"}, {}},
        {{"/usr/bin/zmp", "song.ogg"}, {"song.ogg"}},
        {{"zmp", "a b", "%s%n", "line\nbreak", "-x", "\xff\xfe", ""}, {"a b", "%s%n", "line\nbreak", "-x", "\xff\xfe", ""}},
        {{"zmp", "--no-ignore-config", "--oru-developer-key=mine", "--"}, {"--no-ignore-config", "--oru-developer-key=mine", "--"}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.expected_middle));
        built_list b = build(r.argv);
        int argc = static_cast<int>(r.argv.size());
        // The count is two fixed leading options, argc - 1 user arguments and the key option,
        // which makes argc + 2.
        ASSERT_EQ(b.count, argc + 2);
        EXPECT_STREQ(b.list[0], "--no-ignore-config");
        EXPECT_STREQ(b.list[1], "--media-library");
        for (int i = 1; i < argc; ++i) {
            // EXPECT_EQ on const char * compares pointers, so each entry must be the very argv
            // pointer.
            EXPECT_EQ(b.list[i + 1], r.argv[i]) << "user arguments are referenced, not copied";
            EXPECT_EQ(b.list[i + 1], r.expected_middle[i - 1]);
        }
        EXPECT_EQ(b.list[argc + 1], key_option);
        EXPECT_EQ(b.list[argc + 2], nullptr);
        std::free(b.credential_text);
        free_option(b);
    }
}

TEST(EngineArguments, CredentialRoundTrip)
{
    ASSERT_EQ(std::strlen(developer_key_plain), 55u);

    /* Unscramble the table independently of the launcher. */
    std::string unscrambled;
    for (std::size_t j = 0; j < credential_table.size(); ++j)
        unscrambled += static_cast<char>((credential_table[j] & 0xff) ^ ((credential_base - j) & 0xff));
    EXPECT_EQ(unscrambled, developer_key_plain);

    const char *argv[] = {"zmp", "x"};
    built_list b = build({argv[0], argv[1]});
    ASSERT_NE(b.credential_text, nullptr);
    // Comparing 56 bytes includes the terminating NUL.
    EXPECT_EQ(std::string(b.credential_text, 56), std::string(developer_key_plain, 56)) << "55 characters and a NUL";
    EXPECT_EQ(std::string(b.list[3]), key_option);
    std::free(b.credential_text);
    free_option(b);
}

TEST(EngineArguments, AllocationFailureLeavesNothingBehind)
{
    // A value of 0 fails the first malloc and 1 fails the second. Both paths must return -1 and
    // give back whatever they allocated.
    for (int failing = 0; failing < 2; ++failing) {
        SCOPED_TRACE(failing);
        int before = live_allocations;
        mallocs_until_failure = failing;
        built_list b = build({"zmp", "a"});
        mallocs_until_failure = -1;
        EXPECT_EQ(b.count, -1);
        EXPECT_EQ(live_allocations, before);
    }
}

TEST(EngineArguments, OnlyTheCredentialTextIsForTheCallerToFree)
{
    int before = live_allocations;
    built_list b = build({"zmp"});
    // The build makes two allocations: the credential text and the option.
    EXPECT_EQ(live_allocations, before + 2);
    std::free(b.credential_text);
    /* The option stays allocated for the life of the process. */
    EXPECT_EQ(live_allocations, before + 1);
    free_option(b);
}

} // namespace
