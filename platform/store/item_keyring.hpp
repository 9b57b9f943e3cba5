#pragma once

// Where the key of the per-user secure items is kept, outside their files: the
// desktop's keyring (the Secret Service) on Linux, a fake in tests.

#include <string>

#include "platform/core/bytes.hpp"

namespace qm {

// A keyring holds small secrets under names of ours. Implementations never
// ask the user anything (no unlock or confirmation dialog): a keyring that
// would have to ask answers `locked` or `refused`. Calls may come from any
// thread; implementations serialise them.
class ItemKeyring {
public:
    enum class Status {
        ok,         // found (lookup) or stored (store)
        notFound,   // the keyring runs but holds no secret of that name
        noService,  // no keyring runs in this session, or none keeps secrets
        locked,     // the secret, or the collection that would keep it, is locked
        refused,    // the keyring answered with an error or did not answer
    };
    struct Answer {
        Status status = Status::ok;
        Bytes secret;        // the secret, for a lookup that found it
        std::string detail;  // the keyring's own words, for `refused`
    };

    virtual ~ItemKeyring() = default;

    // The secret stored under `name`.
    virtual Answer lookup(const std::string& name) = 0;
    // Stores `secret` under `name` in the keyring's default collection,
    // replacing a secret of that name.
    virtual Answer store(const std::string& name, const Bytes& secret) = 0;
};

}  // namespace qm
