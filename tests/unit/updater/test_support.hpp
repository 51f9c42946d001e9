#pragma once
// Shared pieces of the updater tests: a temporary folder, minisign keys made
// with the real tool, gzip tar archives built in memory, a fake bundle and a
// loopback HTTP server on port 0.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zentrova::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& content, bool executable = false);

// Runs a program with arguments; its exit status.
int run(const std::vector<std::string>& argv);

// A key pair made by `minisign -G`, and signatures made by `minisign -S`.
struct MinisignKey {
  std::filesystem::path public_file, secret_file;
  std::string public_setting() const;  // base64 of the public-key file
  // base64 of the signature file
  std::string sign(const std::string& data, const std::string& trusted_comment, bool legacy = false) const;
};
MinisignKey make_key(const std::filesystem::path& folder, const std::string& name);

// Two key pairs made once per test binary with the real tool, never stored
// anywhere else: the one a test signs with, and another.
struct TestKeys {
  TempDir dir;
  MinisignKey ours = make_key(dir.path(), "ours");
  MinisignKey other = make_key(dir.path(), "other");
};
TestKeys& test_keys();

// Names are given, and packed, as UTF-8 whatever the locale.
struct ArchiveEntry {
  enum Kind { file, folder, symlink, hardlink, fifo, sparse } kind = file;
  std::string path;
  std::string content;  // file data (a sparse file's, at offset 0), or the link target
  bool executable = false;
  std::uint64_t sparse_size = 0;  // a sparse file's declared size
};
// A pax tar, and the same gzip-compressed: the form of an update package.
std::string make_tar(const std::vector<ArchiveEntry>& entries);
std::string make_archive(const std::vector<ArchiveEntry>& entries);
std::string gzip(const std::string& data);

// Entries of a bundle "Zentrova.app" whose executable prints its marker.
std::vector<ArchiveEntry> bundle_entries(const std::string& marker, const std::string& executable = "zentrova-desktop");
// A release package: those entries, the Info.plist also naming `version`,
// followed by `extra`.
std::vector<ArchiveEntry> release_entries(const std::string& marker, const std::string& version,
                                          std::vector<ArchiveEntry> extra = {});
std::string release_package(const std::string& marker, const std::string& version,
                            std::vector<ArchiveEntry> extra = {});
// The same bundle on disk.
void make_bundle(const std::filesystem::path& bundle, const std::string& marker);

// The names in a folder, sorted.
std::vector<std::string> names_in(const std::filesystem::path& folder);

// A bundle "old" at <temp>/apps/Zentrova.app for an install to replace, and
// what a refused install must leave: the bundle as it was and nothing beside
// it, no staging folder either.
class BundleTest : public ::testing::Test {
 protected:
  void SetUp() override;
  std::vector<std::string> beside_bundle() const { return names_in(apps); }
  void expect_untouched() const;

  TempDir dir;
  std::filesystem::path apps = dir.path() / "apps";
  std::filesystem::path bundle = apps / "Zentrova.app";
  std::map<std::string, std::string> before;  // the bundle after SetUp
};

// Every file under a folder with its content, for before/after comparisons.
std::map<std::string, std::string> snapshot(const std::filesystem::path& folder);

struct Route {
  int status = 200;
  std::string body{};
  bool stall = false;  // send the headers and a byte, then nothing more
  // When set, the body goes out drip_bytes at a time, one piece per drip_every.
  std::size_t drip_bytes = 0;
  std::chrono::milliseconds drip_every{0};
  std::string location{};                      // a Location header
  std::optional<std::size_t> claimed_length{}; // a Content-Length that differs from the body's
  std::string length_text{};                   // a Content-Length written as it stands, even "-5"
  bool no_length = false;                      // no Content-Length: the body ends with the connection
};

struct SeenRequest {
  std::string path, accept, user_agent;
};

class LoopbackServer {
 public:
  LoopbackServer();
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  void route(const std::string& path, Route r);
  std::string url(const std::string& path) const;
  std::vector<SeenRequest> requests();

 private:
  void serve();
  void answer(int fd);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::map<std::string, Route> routes_;
  std::vector<SeenRequest> seen_;
  std::vector<std::thread> connections_;
  std::thread thread_;
};

}  // namespace zentrova::testing
