// The two answers the listener sends, byte for byte.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "oauth/sign_in_callback.hpp"

namespace zentrova::oauth {
namespace {

// This body is 304 bytes, and that figure appears in both Content-Length and the total below, so
// any change to the text must update all of them.
const std::string page =
    "<!doctype html><meta charset=utf-8><title>Zentrova</title>"
    "<body style=\"font:15px -apple-system,system-ui;display:grid;place-items:center;height:90vh;color:#444\">"
    "<div style=\"text-align:center\">"
    "<h2 style=\"margin:0 0 6px\">You're signed in</h2>"
    "<p>Return to the Zentrova app. You can close this tab.</p></div>";

TEST(Answers, SignedInPageIsExact) {
  EXPECT_EQ(page.size(), 304u);
  EXPECT_EQ(signed_in_page,
            "HTTP/1.1 200 OK\r\n"
            "Content-Type: text/html; charset=utf-8\r\n"
            "Content-Length: 304\r\n"
            "Connection: close\r\n"
            "\r\n" +
                page);
  // 403 is the 99-byte head (17 + 40 + 21 + 19 + 2 bytes for its lines) plus the 304-byte body.
  EXPECT_EQ(signed_in_page.size(), 403u);
}

TEST(Answers, SignedInContentLengthIsTheBodySize) {
  // The check reads Content-Length out of the head itself, so it still holds if the page text
  // changes.
  const auto head_end = signed_in_page.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string_view::npos);
  const std::string_view body = signed_in_page.substr(head_end + 4);
  constexpr std::string_view field = "\r\nContent-Length: ";
  const auto at = signed_in_page.find(field);
  ASSERT_LT(at, head_end);
  const auto value_start = at + field.size();
  const auto value = signed_in_page.substr(value_start, signed_in_page.find("\r\n", value_start) - value_start);
  EXPECT_EQ(value, std::to_string(body.size()));
  EXPECT_EQ(body, page);
}

TEST(Answers, NotFoundIsExact) {
  EXPECT_EQ(not_found_response, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  // 64 is 24 for the status line, 19 for each of the two header lines, and 2 for the blank line.
  EXPECT_EQ(not_found_response.size(), 64u);
}

}  // namespace
}  // namespace zentrova::oauth
