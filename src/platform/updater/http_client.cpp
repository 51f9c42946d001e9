/*
 * Performs one blocking HTTP GET with libsoup and follows redirects by hand. It enforces a
 * body-size cap, an overall deadline, a connect timeout and a minimum transfer rate. http_get
 * gives each call its own GMainContext, pushed as the thread default, and an Exchange drives the
 * request by iterating that context until a callback sets finished_. The callbacks chain: send
 * starts a request, sent either follows a redirect or starts reading, and each read schedules the
 * next until the stream ends. The first failure is recorded and the shared GCancellable is
 * cancelled, so the callback of whatever is under way ends the loop.
 */
#include "platform/updater/http_client.hpp"

#include <libsoup/soup.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <optional>
#include <sstream>
#include <utility>

#include "platform/glib_ptr.hpp"
#include "url/url.hpp"

namespace zentrova::platform::updater {
namespace {

using Clock = std::chrono::steady_clock;

// Counted per exchange. Ten redirects are followed, and the eleventh fails.
constexpr int max_redirects = 10;
// Size of each asynchronous read. buffer_ is embedded in the Exchange, which http_get keeps on its
// stack.
constexpr std::size_t read_chunk_bytes = 64 * 1024;

struct ContextUnref {
  void operator()(GMainContext* c) const { g_main_context_unref(c); }
};
struct SourceDestroy {
  // Destroying the source detaches it from the context, so its callback cannot fire into a dead
  // Exchange; the unref drops the reference taken at creation.
  void operator()(GSource* s) const {
    g_source_destroy(s);
    g_source_unref(s);
  }
};
using ContextPtr = std::unique_ptr<GMainContext, ContextUnref>;
using SourcePtr = std::unique_ptr<GSource, SourceDestroy>;

// The request's own main context is the thread default while it runs, so
// the session and every callback stay on this thread.
class ThreadDefault {
 public:
  explicit ThreadDefault(GMainContext* context) : context_(context) { g_main_context_push_thread_default(context); }
  // ThreadDefault is destroyed after the Exchange, so this drains what the aborted session queued
  // before the context stops being the thread default.
  ~ThreadDefault() {
    // Let what the session left behind (connections closing) run down.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
  }
  ThreadDefault(const ThreadDefault&) = delete;
  ThreadDefault& operator=(const ThreadDefault&) = delete;

 private:
  GMainContext* context_;
};

// Only these statuses are followed, and only when a Location header is present. 300 and 304 are
// returned as ordinary answers.
bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool is_http(const url::Url& u) { return u.scheme() == "http" || u.scheme() == "https"; }

std::string duration_text(std::chrono::milliseconds d) {
  std::ostringstream out;
  out << static_cast<double>(d.count()) / 1000.0 << " s";
  return out.str();
}

SourcePtr attach_timer(GMainContext* context, std::chrono::milliseconds interval, GSourceFunc call, void* data) {
  // The GLib timeout takes whole milliseconds as a guint.
  SourcePtr source(g_timeout_source_new(static_cast<guint>(interval.count())));
  g_source_set_callback(source.get(), call, data, nullptr);
  g_source_attach(source.get(), context);
  return source;
}

// A Content-Length is one or more decimal digits and nothing else; libsoup
// reads "-5" as a huge number and warns on it.
bool valid_content_length(std::string_view text) {
  // Rejects empty, signed or padded values such as "-5" or " 12".
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// One GET with its redirects, driven by callbacks on the thread's context.
// GLib calls the static trampolines below; each one catches at the boundary,
// so an exception ends the exchange with a failure instead of unwinding
// through GLib.
class Exchange {
 public:
  // The request is held by reference, so it must outlive the exchange.
  Exchange(const HttpRequest& request, GMainContext* context)
      : request_(request), context_(context), cancel_(g_cancellable_new()), url_(request.url) {}

  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // The timers go first so that neither fires during teardown. The message's signal handler is
  // disconnected before the message is released.
  ~Exchange() {
    deadline_.reset();
    ticker_.reset();
    // Aborting first closes an unfinished body at once instead of reading it out.
    if (session_) soup_session_abort(session_.get());
    body_.reset();
    drop_message();
  }

  Result<HttpResponse> run() {
    session_.reset(soup_session_new());
    // The bytes as the server sent them: the signature covers those.
    soup_session_remove_feature_by_type(session_.get(), SOUP_TYPE_CONTENT_DECODER);
    soup_session_set_user_agent(session_.get(), request_.user_agent.c_str());
    const auto& limits = request_.limits;
    // libsoup takes this timeout in whole seconds, so it is rounded up: 1500 ms becomes 2 s. With
    // zero, the session keeps its own default.
    if (limits.connect_timeout.count() > 0)
      soup_session_set_timeout(session_.get(),
                               static_cast<guint>(std::ceil(static_cast<double>(limits.connect_timeout.count()) / 1000)));
    const auto start = Clock::now();
    if (limits.deadline.count() > 0)
      deadline_ = attach_timer(context_, limits.deadline, &Exchange::on_deadline, this);
    // The rate check runs only when both a minimum and a window are set. The first sample records
    // zero bytes at the start, before connecting.
    if (limits.min_bytes_per_second > 0 && limits.rate_window.count() > 0) {
      samples_.emplace_back(start, 0);
      // Ticks about thirty times per window, but no more often than every 10 ms. A 3 s window
      // ticks every 100 ms; a 150 ms window ticks every 10 ms.
      auto tick = std::max(limits.rate_window / 30, std::chrono::milliseconds(10));
      ticker_ = attach_timer(context_, tick, &Exchange::on_tick, this);
    }
    // send() only starts the request. The loop below blocks on this context, dispatching one ready
    // source at a time, until a callback sets finished_.
    send();
    while (!finished_) g_main_context_iteration(context_, TRUE);
    // A recorded failure wins over any body already collected.
    if (failure_) return std::move(*failure_);
    if (failure_lost_) return make_error(ErrorKind::platform, "error sending request for url (" + request_.url + ")");
    return std::move(response_);
  }

 private:
  // Fires once. It does not end the loop itself; the cancelled operation's callback does.
  static gboolean on_deadline(void* self) noexcept {
    auto* e = static_cast<Exchange*>(self);
    e->guarded([e] {
      e->fail(ErrorKind::platform, "no complete answer within " + duration_text(e->request_.limits.deadline));
    });
    return G_SOURCE_REMOVE;
  }

  // Keeps firing until the destructor destroys the source.
  static gboolean on_tick(void* self) noexcept {
    auto* e = static_cast<Exchange*>(self);
    e->guarded([e] { e->check_rate(); });
    return G_SOURCE_CONTINUE;
  }

  static void on_got_headers(SoupMessage*, void* self) noexcept {
    auto* e = static_cast<Exchange*>(self);
    e->guarded([e] { e->got_headers(); });
  }

  static void on_sent(GObject*, GAsyncResult* result, void* self) noexcept {
    auto* e = static_cast<Exchange*>(self);
    // Cleared before the step and set again only if the step starts another operation, so abandon
    // can tell whether a callback is still to come.
    e->pending_ = false;
    e->guarded([e, result] { e->sent(result); });
  }

  static void on_read(GObject*, GAsyncResult* result, void* self) noexcept {
    auto* e = static_cast<Exchange*>(self);
    e->pending_ = false;
    e->guarded([e, result] { e->got(result); });
  }

  template <class Step>
  void guarded(const Step& step) noexcept {
    try {
      step();
    } catch (const std::exception& error) {
      abandon(error.what());
    } catch (...) {
      abandon("an unknown failure");
    }
  }

  // Ends the exchange after a callback threw: at once when nothing is under
  // way, else from the callback of what is, once the cancel reaches it.
  void abandon(const char* what) noexcept {
    // If building the failure text throws, only the flag marks the failure, and the cancel is
    // still sent.
    try {
      fail(ErrorKind::platform, what);
    } catch (...) {
      failure_lost_ = true;
      g_cancellable_cancel(cancel_.get());
    }
    if (!pending_) finished_ = true;
  }

  // The pruning loop keeps as front the newest sample at or before the horizon, so front holds the
  // byte count from about one window ago. Only body bytes count, so time spent connecting or
  // following redirects adds zero bytes.
  void check_rate() {
    const auto& limits = request_.limits;
    auto now = Clock::now();
    samples_.emplace_back(now, response_.body.size());
    auto horizon = now - limits.rate_window;
    while (samples_.size() > 1 && samples_[1].first <= horizon) samples_.pop_front();
    // Until a sample at least one window old exists, there is nothing to measure.
    if (samples_.front().first > horizon) return;  // not a whole window yet
    double seconds = std::chrono::duration<double>(limits.rate_window).count();
    double needed = static_cast<double>(limits.min_bytes_per_second) * seconds;
    // Example: a minimum of 1000 B/s over a 5 s window needs 5000 bytes. If 4000 arrived since the
    // front sample, the transfer fails.
    if (static_cast<double>(response_.body.size() - samples_.front().second) >= needed) return;
    std::ostringstream out;
    out << "the transfer fell below " << limits.min_bytes_per_second << " bytes a second over "
        << duration_text(limits.rate_window);
    fail(ErrorKind::platform, out.str());
  }

  // Keeps the first failure and stops whatever runs; the pending callback
  // then ends the exchange.
  void fail(ErrorKind kind, const std::string& text) {
    // Only the first failure's text is kept. Later calls only cancel again.
    if (!failure_) {
      std::ostringstream out;
      out << "error sending request for url (" << request_.url << "): " << text;
      failure_ = make_error(kind, out.str());
    }
    g_cancellable_cancel(cancel_.get());
  }

  // Every caller runs with no operation under way, so nothing else would end the loop; finished_
  // is set here instead.
  void stop(ErrorKind kind, const std::string& text) {
    fail(kind, text);
    finished_ = true;
  }

  // A failure in the answer itself, not in sending the request.
  void refuse_answer(const std::string& why) {
    // Reported as invalid_input and worded as a fault of the answer, unlike the sending-error text
    // that fail builds.
    if (!failure_) failure_ = make_error(ErrorKind::invalid_input, "the answer of " + request_.url + " " + why);
    g_cancellable_cancel(cancel_.get());
  }

  void drop_message() {
    // Disconnecting first means no later signal on this message can reach the Exchange, whoever
    // still holds a reference to it.
    if (message_) g_signal_handlers_disconnect_by_data(message_.get(), this);
    message_.reset();
  }

  void send() {
    drop_message();
    // Each hop gets a fresh message, because redirects are followed by hand.
    message_.reset(soup_message_new(SOUP_METHOD_GET, url_.c_str()));
    if (!message_) {
      stop(ErrorKind::invalid_input, "not an address libsoup can fetch");
      return;
    }
    // libsoup must not follow redirects itself, so that every hop goes through redirect_target's
    // scheme checks and the redirect count.
    soup_message_set_flags(message_.get(), SOUP_MESSAGE_NO_REDIRECT);
    soup_message_headers_replace(soup_message_get_request_headers(message_.get()), "Accept",
                                 request_.accept.c_str());
    g_signal_connect(message_.get(), "got-headers", G_CALLBACK(&Exchange::on_got_headers), this);
    soup_session_send_async(session_.get(), message_.get(), G_PRIORITY_DEFAULT, cancel_.get(), &Exchange::on_sent,
                            this);
    // Set only once the send has started; on_sent clears it.
    pending_ = true;
  }

  // A length libsoup would misread ends the exchange as soon as the head is
  // in. (libsoup 3.2 still hands it to its body stream right after this
  // signal, which logs a GObject warning that no public call can prevent.)
  void got_headers() {
    // Runs from the got-headers signal before the send completes. Refusing here cancels the send,
    // and sent then ends the exchange either way.
    auto* headers = soup_message_get_response_headers(message_.get());
    const char* length = soup_message_headers_get_one(headers, "Content-Length");
    if (!length || valid_content_length(length)) return;
    refuse_answer("has an invalid Content-Length: " + std::string(length));
  }

  void sent(GAsyncResult* result) {
    GError* raw = nullptr;
    // From here on, body_ owns any stream returned. If the stream is null after an earlier
    // refusal, that refusal's text is kept, because fail keeps the first failure.
    GInputStream* stream = soup_session_send_finish(session_.get(), result, &raw);
    GErrorPtr error(raw);
    if (!stream) {
      stop(ErrorKind::platform, error ? error->message : "no answer");
      return;
    }
    body_.reset(stream);
    // A failure recorded while sending, such as the deadline or a bad Content-Length, ends the
    // exchange here; the stream is taken only so it can be closed.
    if (failure_) {
      finished_ = true;
      return;
    }
    auto status = static_cast<unsigned>(soup_message_get_status(message_.get()));
    auto* headers = soup_message_get_response_headers(message_.get());
    const char* location = soup_message_headers_get_one(headers, "Location");
    // A redirect status without a Location header falls through and is returned as the answer.
    if (is_redirect(status) && location) {
      follow(location);
      return;
    }
    response_.status = static_cast<long>(status);
    // An announced length over the cap fails before any body is read: with a cap of 1000, a
    // Content-Length of 1001 is refused. Answers without a length are checked chunk by chunk in
    // got.
    if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH &&
        static_cast<std::size_t>(soup_message_headers_get_content_length(headers)) > request_.max_body_bytes) {
      fail_too_large();
      return;
    }
    read_more();
  }

  void fail_too_large() {
    refuse_answer("is larger than " + std::to_string(request_.max_body_bytes) + " bytes");
    // Called only with no operation under way, so it ends the loop directly.
    finished_ = true;
  }

  void follow(const char* location) {
    // The target is checked before the count, so a refused target fails with its own reason.
    auto next = redirect_target(url_, location);
    if (!next) {
      stop(ErrorKind::invalid_input, next.error().message);
      return;
    }
    if (++redirects_ > max_redirects) {
      stop(ErrorKind::platform, "more than " + std::to_string(max_redirects) + " redirects");
      return;
    }
    soup_session_abort(session_.get());  // drops the redirect's own body unread
    body_.reset();
    url_ = std::move(*next);
    send();
  }

  void read_more() {
    // The same buffer serves every read, because got copies each chunk into the body before it
    // starts the next one.
    g_input_stream_read_async(body_.get(), buffer_, sizeof buffer_, G_PRIORITY_DEFAULT, cancel_.get(),
                              &Exchange::on_read, this);
    pending_ = true;
  }

  void got(GAsyncResult* result) {
    GError* raw = nullptr;
    gssize n = g_input_stream_read_finish(body_.get(), result, &raw);
    GErrorPtr error(raw);
    if (n < 0) {
      stop(ErrorKind::platform, error ? error->message : "the answer broke off");
      return;
    }
    // n == 0 is the end of the stream. A read that completes after a failure was recorded also
    // ends here, keeping that failure.
    if (n == 0 || failure_) {
      finished_ = true;
      return;
    }
    auto count = static_cast<std::size_t>(n);
    // Checked before appending, so the body never exceeds the cap. With a cap of 100 and 90 bytes
    // held, a 20-byte chunk fails.
    if (response_.body.size() + count > request_.max_body_bytes) {
      fail_too_large();
      return;
    }
    response_.body.append(buffer_, count);
    read_more();
  }

  const HttpRequest& request_;
  GMainContext* context_;
  GObjectPtr<GCancellable> cancel_;
  GObjectPtr<SoupSession> session_;
  GObjectPtr<SoupMessage> message_;
  GObjectPtr<GInputStream> body_;
  SourcePtr deadline_, ticker_;
  // The current hop's address. request_.url stays the first address, and it is the one error texts
  // quote.
  std::string url_;
  int redirects_ = 0;
  HttpResponse response_;
  std::optional<Error> failure_;
  bool failure_lost_ = false;  // a failure whose text could not be made
  bool pending_ = false;       // a send or a read is under way; its callback comes
  bool finished_ = false;
  std::deque<std::pair<Clock::time_point, std::size_t>> samples_;  // (when, bytes so far)
  char buffer_[read_chunk_bytes];
};

}  // namespace

// Only http and https addresses are tried; anything else fails before a context is created.
Result<HttpResponse> http_get(const HttpRequest& request) {
  auto parsed = url::parse(request.url);
  if (!parsed || !is_http(*parsed))
    return make_error(ErrorKind::invalid_input,
                      "error sending request for url (" + request.url + "): not an http or https address");
  ContextPtr context(g_main_context_new());
  // Declared before exchange, so it is destroyed after it: the context is drained and popped only
  // once the exchange has torn down.
  ThreadDefault scope(context.get());
  Exchange exchange(request, context.get());
  return exchange.run();
}

Result<std::string> redirect_target(std::string_view from, std::string_view location) {
  auto base = url::parse(from);
  if (!base) return make_error(ErrorKind::invalid_input, "the redirect starts from an invalid address");
  auto next = url::url_join(*base, location);
  std::string shown(location);
  if (!next) return make_error(ErrorKind::invalid_input, "the redirect to \"" + shown + "\" is not a valid address");
  if (!is_http(*next))
    return make_error(ErrorKind::invalid_input, "refused the redirect to " + next->href() + ": not http or https");
  if (base->scheme() == "https" && next->scheme() != "https")
    return make_error(ErrorKind::invalid_input, "refused the redirect to " + next->href() + ": it leaves https");
  return next->href();
}

// Formats the code followed by its reason phrase, so 404 gives "404 Not Found". A code missing
// from the table, such as 299, gives "299 <unknown status code>".
std::string status_text(long status) {
  struct Phrase {
    long code;
    const char* text;
  };
  static constexpr Phrase phrases[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"},
      {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"}, {304, "Not Modified"},
      {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"},
      {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
      {413, "Payload Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"}, {417, "Expectation Failed"}, {418, "I'm a teapot"},
      {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
      {424, "Failed Dependency"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"},
      {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
      {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  std::ostringstream out;
  out << status << ' ';
  for (const auto& p : phrases)
    if (p.code == status) {
      out << p.text;
      return out.str();
    }
  out << "<unknown status code>";
  return out.str();
}

}  // namespace zentrova::platform::updater
