// Whether a text can be a CDK code at all: exactly 16 characters of the code alphabet. A text
// that cannot is refused before any database query, so that guesses cost the database nothing.
// Pure; thread-safe.
#pragma once

#include <string_view>

namespace redeem {

bool IsCodeText(std::string_view text);

}  // namespace redeem
