#include "platform/updater/utf8_names.hpp"

namespace zentrova::platform::updater {
namespace {
constexpr const char* utf8_ctype = "C.UTF-8";
}  // namespace

Utf8NamesOnThisThread::Utf8NamesOnThisThread() {
  // Only the character set changes: messages, numbers and the rest keep the
  // thread's own locale.
  locale_t base = ::duplocale(::uselocale(locale_t{}));
  if (base == locale_t{}) return;
  utf8_ = ::newlocale(LC_CTYPE_MASK, utf8_ctype, base);
  if (utf8_ == locale_t{}) {
    ::freelocale(base);
    return;
  }
  previous_ = ::uselocale(utf8_);
}

Utf8NamesOnThisThread::~Utf8NamesOnThisThread() {
  if (!active()) return;
  ::uselocale(previous_);
  ::freelocale(utf8_);
}

}  // namespace zentrova::platform::updater
