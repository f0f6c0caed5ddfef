// The two named checks of the code generation, run by the check executable in this order:
// TestGenerate16CharSecure, then TestBuildUniqueCodesSkipsDuplicatesAndExisting.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/check/check.h"

namespace service {

// True when the code point `target` occurs in `value` (walked as UTF-8).
bool containsRune(std::string_view value, char32_t target);

// 100 codes from Generate16CharSecure: each 16 bytes long and made of alphabet characters.
void TestGenerate16CharSecure(check::T& t);
// buildUniqueCodes against a scripted generator and existence test.
void TestBuildUniqueCodesSkipsDuplicatesAndExisting(check::T& t);

// The body of the first check over any code source (tests feed it broken generators).
void checkSixteenCharCodes(check::T& t, const std::function<std::string()>& generate);

}  // namespace service
