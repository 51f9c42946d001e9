// placeholder until the server lands
#include "oauth/sign_in_callback.hpp"
namespace zentrova::oauth {
const std::string_view signed_in_page = "";
const std::string_view not_found_response = "";
void serve_sign_in_callback(SignInSession) {}
}
