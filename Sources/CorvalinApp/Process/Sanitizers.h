// SPDX-License-Identifier: GPL-3.0-or-later
// Whether this build runs under AddressSanitizer (with its LeakSanitizer): what a child is given
// differs there, since the sanitizer reserves terabytes of address space for its shadow and stops
// the process's threads with ptrace when it ends.
#pragma once

namespace CorvalinApp {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool underAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool underAddressSanitizer = true;
#else
inline constexpr bool underAddressSanitizer = false;
#endif
#else
inline constexpr bool underAddressSanitizer = false;
#endif

}  // namespace CorvalinApp
