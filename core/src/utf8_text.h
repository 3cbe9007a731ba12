// UTF-8 checks for file names, which on Linux are bytes chosen by whoever named the file.
#pragma once

#include <string>
#include <string_view>

namespace quenvor {

bool is_valid_utf8(std::string_view text);

// The text with every invalid sequence replaced by U+FFFD, for messages shown to the user.
std::string lossy_utf8(std::string_view text);

}  // namespace quenvor
