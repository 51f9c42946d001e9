#pragma once
// Both ends of a loopback connection as the sign-in tests need them: the
// listener the shell opens and a client that can misbehave in the usual ways.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zentrova::oauth::loopback {

struct Listener {
  int fd = -1;  // -1 when it could not be opened
  std::uint16_t port = 0;
};

// Opened as the shell opens it: 127.0.0.1, any port, non-blocking.
Listener open_listener();

// True when nothing listens on the port any more.
bool connect_refused(std::uint16_t port);

class Client {
 public:
  explicit Client(std::uint16_t port);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  bool connected() const { return fd_ >= 0; }
  // Failures are ignored: some tests expect the server to hang up mid-way.
  void send(std::string_view bytes);
  void half_close();
  // Closes with a reset instead of an orderly end.
  void abort();
  void close();
  // Everything until the server ends the stream, resets it or stays silent
  // past the client's own time-out.
  std::string read_all();

 private:
  int fd_ = -1;
};

// Clients that each send one byte of a request line at the end of every
// interval, never the line feed, until this goes. With an interval longer
// than the test they are silent.
class Tricklers {
 public:
  Tricklers(std::uint16_t port, int count, std::chrono::milliseconds interval);
  Tricklers(const Tricklers&) = delete;
  Tricklers& operator=(const Tricklers&) = delete;
  ~Tricklers();

  bool all_connected() const;
  // Waits until the server has closed every one of them.
  void read_all_until_closed();

 private:
  std::vector<std::unique_ptr<Client>> clients_;
  std::jthread sender_;
};

// Raises the soft limit on open descriptors to at least n, within the hard
// limit; false when the hard limit is lower.
bool allow_open_descriptors(unsigned long n);

enum class Leave {
  after_reading,             // reads the whole answer
  half_close_then_read,      // ends its side first, then reads
  close_without_reading,     // closes as soon as the request is out
  // Ends its side and then resets: the server reads the request but its
  // answer fails with EPIPE, which raises SIGPIPE unless it is suppressed.
  reset_without_reading,
};

// Sends the bytes on a fresh connection and leaves as said; returns the
// answer, which is empty when the client did not read.
std::string exchange(std::uint16_t port, std::string_view bytes, Leave leave = Leave::after_reading);

}  // namespace zentrova::oauth::loopback
