// Version-4 UUIDs from the kernel's random source, lower-case hyphenated.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace session_core::uuid {

// A fresh random version-4 UUID ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx").
std::string new_v4();

// Formats 16 bytes as a lower-case hyphenated UUID text, bytes unchanged.
std::string format(const std::array<std::uint8_t, 16>& bytes);

// Lower-case hyphenated UUID of version 4 and the RFC variant.
bool is_lower_v4(std::string_view text);
// Lower-case hyphenated UUID of any version.
bool is_lower_hyphenated(std::string_view text);

// Parses a hyphenated UUID text (8-4-4-4-12 hexadecimal digits, either
// letter case) into its 16 bytes; any other text gives nothing.
std::optional<std::array<std::uint8_t, 16>> parse(std::string_view text);

// Fills `out` from getrandom(2); aborts only if the kernel refuses entropy.
void random_bytes(void* out, std::size_t size);

}  // namespace session_core::uuid
