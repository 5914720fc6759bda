#pragma once
// The texts of the browser sign-in: the pages the redirect listener shows in the browser, the decoding of the
// redirect's query values, and the trimmed reading of its configuration from the environment.

#include <string>
#include <string_view>

namespace orvek::api {

// The HTML of a result page with its title and body text (inserted unescaped: they are fixed texts).
std::string result_page_html(std::string_view title, std::string_view body_text);
// The page shown once the browser has handed the sign-in back.
std::string signed_in_page();
// The page shown when the redirect carries an error or belongs to another attempt.
std::string sign_in_failed_page();

// A query value of the redirect: "+" gives a space, "%XX" the byte; a "%" without two hexadecimal digits is
// kept; the result is read as UTF-8 with each invalid sequence replaced by U+FFFD.
std::string decode_query_value(std::string_view raw);

// The variable's value without leading and trailing Unicode white space; empty when unset, not UTF-8 or blank.
std::string env_trimmed(const char* name);

}  // namespace orvek::api
