// The updater tests reach loopback servers only, so their sessions connect
// directly: GIO's own direct resolver instead of the desktop's proxy
// settings. Those would be looked up on threads of GLib's own (libproxy, the
// dconf worker), whose hand-overs ThreadSanitizer cannot see and reads as
// races; with none of them, the transport's own callbacks are checked with
// nothing suppressed. Set before main, so before GIO picks its default.
#include <cstdlib>

namespace {
[[maybe_unused]] const bool direct_connections = ::setenv("GIO_USE_PROXY_RESOLVER", "dummy", 1) == 0;
}  // namespace
