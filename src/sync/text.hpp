// Small text helpers of the sync client: Unicode white space, HTTP reason phrases.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane::sync_text {

// Splits valid UTF-8 text at runs of Unicode white space; no empty pieces.
std::vector<std::string_view> split_white(std::string_view text);
// "404 Not Found"; a code without a standard phrase gives "599 <unknown status code>".
std::string status_text(long status);

}  // namespace corvane::sync_text
