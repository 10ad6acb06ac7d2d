/* The engine argument list: fixed options, the user's arguments, and the
 * developer credential option unscrambled from its table. */
#include "engine_arguments.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "credential_table.h"

namespace {

constexpr char developer_key_prefix[] = "--oru-developer-key=";
constexpr std::size_t prefix_length = sizeof developer_key_prefix - 1;
constexpr std::size_t credential_length = credential_table.size();

static_assert(prefix_length == 20);
static_assert(credential_length == 55);

/* Lives until the process exits; kept here so that it stays reachable. */
char *developer_key_option = nullptr;

} // namespace

int build_engine_arguments(int argc, char **argv, const char **list, char **credential_text)
{
    char *text = static_cast<char *>(std::malloc(credential_length + 1));
    if (text == nullptr)
        return -1;
    char *option = static_cast<char *>(std::malloc(prefix_length + credential_length + 1));
    if (option == nullptr) {
        std::free(text);
        return -1;
    }

    list[0] = "--no-ignore-config";
    list[1] = "--media-library";
    for (int i = 1; i < argc; ++i)
        list[i + 1] = argv[i];

    for (std::size_t j = 0; j < credential_length; ++j) {
        std::uint16_t entry = credential_table[j];
        /* The table and the loop are constant: without a barrier on each
         * entry the optimiser (LTO included) computes the plain key and
         * stores it in the executable. */
        asm("" : "+r"(entry));
        auto mask = static_cast<unsigned char>(credential_base - j);
        text[j] = static_cast<char>(static_cast<unsigned char>(entry & 0xff) ^ mask);
    }
    text[credential_length] = '\0';

    std::memcpy(option, developer_key_prefix, prefix_length);
    std::strcpy(option + prefix_length, text);
    developer_key_option = option;

    list[argc + 1] = option;
    list[argc + 2] = nullptr;
    *credential_text = text;
    return argc + 2;
}
