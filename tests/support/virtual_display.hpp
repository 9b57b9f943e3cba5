#pragma once

// An X server of the test's own (Xvfb), for the few tests that need a real
// display (the tray): it picks a free display number itself (-displayfd), so
// runs never meet, and ends with the object.

#include <string>

namespace qm::test {

class VirtualDisplay {
public:
    // Starts Xvfb with one 1280 x 800 screen; `available()` is false when it
    // cannot be run here.
    VirtualDisplay();
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    bool available() const noexcept { return !name_.empty(); }
    // ":<number>", for DISPLAY.
    const std::string& name() const noexcept { return name_; }

private:
    int server_ = -1;  // Xvfb's process id
    std::string name_;
};

}  // namespace qm::test
