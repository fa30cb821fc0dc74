#pragma once

// clang-format off
#include <windows.h>
#include <objbase.h>
// clang-format on

namespace launcher::platform {

// The shell may run extensions that need COM on the calling thread, in a single-threaded apartment and
// without the old DDE way of talking to programs. A thread that already has COM keeps what it has.
class ShellComApartment {
public:
    ShellComApartment()
        : initialised_(
              SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) {}
    ~ShellComApartment() {
        if (initialised_) {
            CoUninitialize();
        }
    }
    ShellComApartment(const ShellComApartment&) = delete;
    ShellComApartment& operator=(const ShellComApartment&) = delete;

private:
    bool initialised_;
};

} // namespace launcher::platform
