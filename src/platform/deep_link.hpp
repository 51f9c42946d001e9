#pragma once
// The deep-link service: the application's URL schemes come from its
// configuration; links arrive as arguments, at launch and in the hand-over of
// a later launch, and those of a later launch are announced to listeners.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.hpp"
#include "url/url.hpp"

namespace zentrova::platform {

// Announces the links of one open, as a JSON array of URL strings.
inline constexpr std::string_view deep_link_event = "deep-link://new-url";

// The schemes listed in the "deep-link" settings under desktop.schemes.
std::vector<std::string> deep_link_schemes(const AppConfiguration& config);

// The arguments that parse as absolute URLs on one of the schemes, in order.
std::vector<url::Url> deep_links_in(const std::vector<std::string>& args,
                                    const std::vector<std::string>& schemes);

std::string deep_link_payload(const std::vector<url::Url>& links);

// The URLs of a payload; nothing unless it is a JSON array of strings that
// all parse as absolute URLs.
std::optional<std::vector<url::Url>> read_deep_link_payload(std::string_view payload);

}  // namespace zentrova::platform
