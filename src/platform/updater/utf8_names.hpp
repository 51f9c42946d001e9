#pragma once
// libarchive turns entry names into the current locale's character set. The
// install mode runs with no locale set (C), where every name outside ASCII is
// refused ("Pathname can't be converted from UTF-8 to current locale"), and
// under another character set the names on disk would differ. While one of
// these lives, the calling thread reads and writes names as UTF-8; the
// process's locale, which the other threads of the application share, stays
// as it is.

#include <locale.h>

namespace zentrova::platform::updater {

class Utf8NamesOnThisThread {
 public:
  Utf8NamesOnThisThread();
  ~Utf8NamesOnThisThread();
  Utf8NamesOnThisThread(const Utf8NamesOnThisThread&) = delete;
  Utf8NamesOnThisThread& operator=(const Utf8NamesOnThisThread&) = delete;

  // False where the system has no UTF-8 locale: names stay in the locale
  // the thread had.
  bool active() const { return utf8_ != locale_t{}; }

 private:
  locale_t utf8_{};
  locale_t previous_{};
};

}  // namespace zentrova::platform::updater
