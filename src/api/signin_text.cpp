/*
 * Builds the fixed result pages of the browser sign-in and cleans up text that arrives from the
 * redirect or the environment.
 */
#include "src/api/signin_text.hpp"

#include <cstdlib>

#include "src/encoding/percent.hpp"
#include "src/encoding/text.hpp"

namespace orvek::api {

std::string result_page_html(std::string_view title, std::string_view body_text) {
  // The escaped bytes are a dash in UTF-8, which the charset declaration makes the browser read
  // correctly.
  std::string html = "<!doctype html><meta charset=\"utf-8\"><title>Orvek \xE2\x80\x94 ";
  html += title;
  html +=
      "</title><body style=\"font:16px/1.5 -apple-system,Segoe UI,sans-serif;display:grid;place-items:center;"
      "height:100vh;margin:0;background:#0e0f12;color:#e9eaee\"><div style=\"text-align:center\"><h1 "
      "style=\"font-size:20px;margin:0 0 8px\">";
  html += title;
  html += "</h1><p style=\"margin:0;color:#9aa0aa\">";
  html += body_text;
  html += "</p></div>";
  return html;
}

std::string signed_in_page() { return result_page_html("Signed in", "You can close this tab and go back to Orvek."); }

std::string sign_in_failed_page() { return result_page_html("Sign-in failed", "Go back to Orvek and try again."); }

std::string decode_query_value(std::string_view raw) {
  // Percent decoding has to come first, because one character may span several escapes: "%C3%A9"
  // becomes two bytes and only then "é".
  return encoding::text::decode_lossy(encoding::form_decode(raw));
}

std::string env_trimmed(const char* name) {
  const char* value = std::getenv(name);
  // The null test must precede the UTF-8 check, which needs a real string.
  if (value == nullptr || !encoding::text::is_valid_utf8(value)) return {};
  return std::string(encoding::text::trim_white_space(value));
}

}  // namespace orvek::api
