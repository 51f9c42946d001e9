#pragma once
// Native notifications on request of the web content. Each one carries an
// identifier holding the page given with it, which a click reads back.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/app.hpp"

namespace zentrova::notifications {

inline constexpr char identifier_separator = '\x1f';

// The page, U+001F, and the decimal sequence number.
std::string notification_identifier(std::string_view url, std::uint64_t sequence);

// The value the next notification of this process takes.
std::uint64_t notification_sequence_value();

// Posts one notification at once when the program runs from a bundle;
// otherwise the texts are dropped. Nothing is reported either way.
void post_notification(const platform::AppHandle& app, std::string title, std::string body, std::string url,
                       std::string tag);

// The same, on a given centre and with the bundle test already passed.
void post_notification_to(platform::Notifier& centre, std::string title, std::string body,
                          std::string_view url, std::string tag);

}  // namespace zentrova::notifications
