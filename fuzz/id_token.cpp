// The ID token of the token answer: cloud::ReadIdTokenClaims, which yields nothing for a token it
// cannot read.

#include "FuzzSupport.h"
#include "cloud/CloudModels.h"

#include <string>

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    launcher::fuzz::SilenceStandardErrorStream();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string token(launcher::fuzz::AsText(data, size));
    if (const auto claims = launcher::cloud::ReadIdTokenClaims(token)) {
        static_cast<void>(claims->UserName());
    }
    return 0;
}
