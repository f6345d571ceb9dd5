// The kernel's answer about a socket's owner, read from whatever bytes arrive: never read past
// them, an owner only from an answer long enough to hold one socket message, and a reason for
// everything else.

#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_check.hpp"
#include "platform/socket_owner_linux.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span bytes(reinterpret_cast<const std::byte*>(data), size);
    for (const std::uint32_t sequence : {0u, 1u, 7u}) {
        const auto owner = ostrel::platform::sock_diag::read_answer(bytes, sequence);
        if (owner)
            FUZZ_CHECK(size >= sizeof(nlmsghdr) + sizeof(inet_diag_msg) &&
                       ostrel::platform::sock_diag::answers(bytes, sequence));
        else
            FUZZ_CHECK(!owner.error().text.empty());
    }
    return 0;
}
