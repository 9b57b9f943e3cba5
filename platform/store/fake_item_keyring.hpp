#pragma once

// An in-memory keyring for tests: it keeps secrets by name and can be made
// absent, locked or refusing at any time.

#include <map>
#include <mutex>

#include "platform/store/item_keyring.hpp"

namespace qm {

class FakeItemKeyring final : public ItemKeyring {
public:
    // What every call answers; `ok` lets the keyring work.
    void setState(Status state);
    // The secrets it holds, by name.
    std::map<std::string, Bytes> secrets() const;
    void forget(const std::string& name);
    int lookups() const;
    int stores() const;

    Answer lookup(const std::string& name) override;
    Answer store(const std::string& name, const Bytes& secret) override;

private:
    mutable std::mutex lock_;
    Status state_ = Status::ok;
    std::map<std::string, Bytes> secrets_;
    int lookups_ = 0;
    int stores_ = 0;
};

}  // namespace qm
