/*
 * Helpers for the updater tests. They provide a self-removing temporary folder, file reading and
 * writing, child-process runs, and minisign keys and signatures made with the installed tool. They
 * also write tar and gzip archives in memory through libarchive, lay out a fake bundle on disk
 * with snapshot comparison, and run a loopback HTTP server. The server's constructor binds a
 * kernel-chosen port and starts an accept thread. Each connection gets its own thread, which reads
 * the request head, records it, and answers as the route registered for its path describes. Routes
 * and recorded requests are shared with test code under mutex_, and stopping_ tells every server
 * thread to finish.
 */
#include "test_support.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/updater/base64.hpp"
#include "platform/updater/utf8_names.hpp"

// posix_spawnp gets this, so children inherit the test's environment, PATH included.
extern char** environ;

namespace zentrova::testing {
namespace fs = std::filesystem;

TempDir::TempDir() {
  // mkdtemp rewrites the trailing XXXXXX in place, so after the call the pattern holds the created
  // folder's path.
  std::string pattern = (fs::temp_directory_path() / "zentrova-updater-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave folders without write or search permission, which would stop remove_all. Owner
  // rights are restored on the root and every subfolder first, and errors land in ec so the
  // destructor never throws.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  for (auto& e : fs::recursive_directory_iterator(path_, ec))
    if (e.is_directory(ec)) fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

std::string read_file(const fs::path& p) {
  // A missing file leaves the stream failed and yields an empty string rather than an error.
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, const std::string& content, bool executable) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
  // Adds owner execute to whatever bits the new file already has.
  if (executable) fs::permissions(p, fs::perms::owner_exec, fs::perm_options::add);
}

int run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // The C API takes char*; the strings in argv outlive the spawn, so the pointers stay valid.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output goes to /dev/null; standard error is left as is.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Returns -1 when the spawn failed or the child ended by a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The whole public-key file, base64-encoded.
std::string MinisignKey::public_setting() const { return platform::updater::base64_encode(read_file(public_file)); }

std::string MinisignKey::sign(const std::string& data, const std::string& trusted_comment, bool legacy) const {
  TempDir dir;
  auto file = dir.path() / "package", sig = dir.path() / "package.sig";
  write_file(file, data);
  std::vector<std::string> argv{"minisign", "-S", "-s", secret_file.string(), "-m", file.string(), "-x", sig.string()};
  // Without -t, minisign writes its own default trusted comment; -l asks for a legacy signature.
  if (!trusted_comment.empty()) argv.insert(argv.end(), {"-t", trusted_comment});
  if (legacy) argv.push_back("-l");
  if (run(argv) != 0) throw std::runtime_error("minisign -S failed");
  return platform::updater::base64_encode(read_file(sig));
}

MinisignKey make_key(const fs::path& folder, const std::string& name) {
  MinisignKey key{folder / (name + ".pub"), folder / (name + ".key")};
  // -W makes a secret key without a password, so signing needs no prompt.
  if (run({"minisign", "-G", "-W", "-p", key.public_file.string(), "-s", key.secret_file.string()}) != 0)
    throw std::runtime_error("minisign -G failed: is minisign installed (scripts/install-deps)?");
  return key;
}

namespace {
// Writes an archive into a string: `setup` picks the format and filters.
template <class Setup, class Fill>
std::string write_archive(Setup setup, Fill fill) {
  std::string out;
  archive* a = archive_write_new();
  // Format and filters must be set before archive_write_open.
  setup(a);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
        // libarchive hands over each written block; appending them builds the archive in out.
        static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  fill(a);
  // Close flushes the last blocks into out, so it must come before out is returned.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

void add_entry(archive* a, const ArchiveEntry& e) {
  archive_entry* entry = archive_entry_new();
  archive_entry_set_pathname(entry, e.path.c_str());
  switch (e.kind) {
    case ArchiveEntry::file:
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_perm(entry, e.executable ? 0755 : 0644);
      // The size goes in the header before the data that follows it.
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
      break;
    case ArchiveEntry::sparse:
      // The content at offset 0, a hole up to the declared size.
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_perm(entry, 0644);
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.sparse_size));
      archive_entry_sparse_add_entry(entry, 0, static_cast<la_int64_t>(e.content.size()));
      // A zero-length region at the declared size ends the file in a hole. For example, content
      // "abc" with sparse_size 4096 gives data 0..3 and zeros to 4096.
      archive_entry_sparse_add_entry(entry, static_cast<la_int64_t>(e.sparse_size), 0);
      break;
    case ArchiveEntry::folder:
      archive_entry_set_filetype(entry, AE_IFDIR);
      archive_entry_set_perm(entry, 0755);
      break;
    case ArchiveEntry::symlink:
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_perm(entry, 0777);
      archive_entry_set_symlink(entry, e.content.c_str());
      break;
    case ArchiveEntry::hardlink:
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_perm(entry, 0644);
      // The target path is in content; a hardlink entry carries no data.
      archive_entry_set_hardlink(entry, e.content.c_str());
      break;
    case ArchiveEntry::fifo:
      archive_entry_set_filetype(entry, AE_IFIFO);
      archive_entry_set_perm(entry, 0644);
      break;
  }
  archive_write_header(a, entry);
  // Only these kinds carry data; folders, links and fifos are header only.
  if (e.kind == ArchiveEntry::file || e.kind == ArchiveEntry::sparse)
    archive_write_data(a, e.content.data(), e.content.size());
  archive_entry_free(entry);
}
}  // namespace

std::string make_tar(const std::vector<ArchiveEntry>& entries) {
  // In the C locale libarchive cannot write a name outside ASCII.
  platform::updater::Utf8NamesOnThisThread utf8_names;
  return write_archive([](archive* a) { archive_write_set_format_pax_restricted(a); },
                       [&](archive* a) {
                         for (const auto& e : entries) add_entry(a, e);
                       });
}

// Writes the tar first, then compresses it as a separate pass.
std::string make_archive(const std::vector<ArchiveEntry>& entries) { return gzip(make_tar(entries)); }

std::string gzip(const std::string& data) {
  return write_archive(
      [](archive* a) {
        archive_write_add_filter_gzip(a);
        archive_write_set_format_raw(a);
        // Raw output with one byte per last block adds no padding after the gzip stream.
        archive_write_set_bytes_in_last_block(a, 1);
      },
      [&](archive* a) {
        // The raw format takes a single unnamed entry whose data is the input.
        archive_entry* entry = archive_entry_new();
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(data.size()));
        archive_write_header(a, entry);
        archive_write_data(a, data.data(), data.size());
        archive_entry_free(entry);
      });
}

namespace {
std::string info_plist(const std::string& executable) {
  // Names only the executable; release_entries adds a version.
  return "<?xml version=\"1.0\"?>\n<plist version=\"1.0\">\n<dict>\n  <key>CFBundleExecutable</key>\n  <string>" +
         executable + "</string>\n</dict>\n</plist>\n";
}
}  // namespace

std::vector<ArchiveEntry> bundle_entries(const std::string& marker, const std::string& executable) {
  // Folders precede their files. The executable is a shell script echoing marker, so running the
  // installed bundle shows which one it is.
  return {
      {ArchiveEntry::folder, "Zentrova.app/", "", false},
      {ArchiveEntry::folder, "Zentrova.app/Contents/", "", false},
      {ArchiveEntry::file, "Zentrova.app/Contents/Info.plist", info_plist(executable), false},
      {ArchiveEntry::file, "Zentrova.app/Contents/MacOS/" + executable, "#!/bin/sh\necho " + marker + "\n", true},
      {ArchiveEntry::file, "Zentrova.app/Contents/Resources/marker", marker, false},
  };
}

std::vector<ArchiveEntry> release_entries(const std::string& marker, const std::string& version,
                                          std::vector<ArchiveEntry> extra) {
  auto entries = bundle_entries(marker);
  // Replaces the Info.plist content with one that also carries CFBundleShortVersionString; the
  // executable name matches the bundle_entries default.
  for (auto& e : entries)
    if (e.path == "Zentrova.app/Contents/Info.plist")
      e.content = "<plist><dict><key>CFBundleExecutable</key><string>zentrova-desktop</string>"
                  "<key>CFBundleShortVersionString</key><string>" + version + "</string></dict></plist>";
  // extra comes after the bundle in the archive.
  entries.insert(entries.end(), extra.begin(), extra.end());
  return entries;
}

std::string release_package(const std::string& marker, const std::string& version, std::vector<ArchiveEntry> extra) {
  return make_archive(release_entries(marker, version, std::move(extra)));
}

void make_bundle(const fs::path& bundle, const std::string& marker) {
  // The same three files as bundle_entries, with no version in Info.plist; write_file creates the
  // folders.
  write_file(bundle / "Contents" / "Info.plist", info_plist("zentrova-desktop"));
  write_file(bundle / "Contents" / "MacOS" / "zentrova-desktop", "#!/bin/sh\necho " + marker + "\n", true);
  write_file(bundle / "Contents" / "Resources" / "marker", marker);
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  // Sorted, so comparisons do not depend on directory order.
  std::sort(names.begin(), names.end());
  return names;
}

void BundleTest::SetUp() {
  make_bundle(bundle, "old");
  before = snapshot(bundle);
}

void BundleTest::expect_untouched() const {
  // Besides an unchanged bundle, apps must hold only the bundle itself.
  EXPECT_EQ(snapshot(bundle), before);
  EXPECT_EQ(beside_bundle(), std::vector<std::string>{"Zentrova.app"});
}

std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (auto& e : fs::recursive_directory_iterator(folder, ec))
    files[fs::relative(e.path(), folder).string()] = e.is_regular_file() ? read_file(e.path()) : "<folder>";
  return files;
}

LoopbackServer::LoopbackServer() {
  // With a zeroed address the port is 0, so the kernel picks one; getsockname reads it back.
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0)
    throw std::runtime_error("cannot listen on loopback");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, once the socket listens and port_ is known.
  thread_ = std::thread([this] { serve(); });
}

LoopbackServer::~LoopbackServer() {
  // Server loops poll every 50 ms and check stopping_. The accept thread is joined before
  // connections_, since only it appends to that vector.
  stopping_ = true;
  thread_.join();
  for (auto& t : connections_) t.join();
  ::close(listen_fd_);
}

void LoopbackServer::route(const std::string& path, Route r) {
  std::lock_guard lock(mutex_);
  // Replaces any route for the same path; later requests use the new one.
  routes_[path] = std::move(r);
}

std::string LoopbackServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<SeenRequest> LoopbackServer::requests() {
  std::lock_guard lock(mutex_);
  // A copy, taken under the lock, since connection threads keep appending.
  return seen_;
}

void LoopbackServer::serve() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The timeout lets the loop notice stopping_ within about 50 ms.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    connections_.emplace_back([this, fd] {
      answer(fd);
      ::close(fd);
    });
  }
}

namespace {
bool send_all(int fd, std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE; the loop resends
    // after partial sends.
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Waits up to `wait` for the client to hang up; the client sends nothing more.
bool closed_by_peer(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  char byte;
  // True only when the socket becomes readable and recv reports end of stream or an error. A
  // timeout, or a byte from the client, gives false.
  return ::poll(&p, 1, static_cast<int>(wait.count())) > 0 && ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

std::string header_value(const std::string& head, const std::string& name) {
  // Matching "\r\nName: " finds only a header that starts a line, case-sensitive; a missing header
  // gives "".
  auto at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  at += name.size() + 4;
  return head.substr(at, head.find("\r\n", at) - at);
}
}  // namespace

void LoopbackServer::answer(int fd) {
  std::string head;
  char buf[4096];
  // Reads until the blank line ending the head; any request body is ignored. A client that hangs
  // up first is neither recorded nor answered.
  while (head.find("\r\n\r\n") == std::string::npos && !stopping_) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, static_cast<std::size_t>(n));
  }
  auto first = head.substr(0, head.find("\r\n"));
  // The path runs between the first two spaces. For example, "GET /u?x=1 HTTP/1.1" gives "/u?x=1",
  // so a query is part of the route key.
  auto path = first.substr(first.find(' ') + 1);
  path = path.substr(0, path.find(' '));
  // Any path without a registered route gets 404.
  Route route{404, "not found"};
  {
    std::lock_guard lock(mutex_);
    // Recorded before routing, so unmatched requests are seen too.
    seen_.push_back({path, header_value(head, "Accept"), header_value(head, "User-Agent")});
    if (auto it = routes_.find(path); it != routes_.end()) route = it->second;
  }
  std::ostringstream out;
  out << "HTTP/1.1 " << route.status << " X\r\n";
  // length_text wins, then no_length omits the header, then claimed_length. A stall claims 1000
  // bytes but sends one, so the client waits for more.
  if (!route.length_text.empty())
    out << "Content-Length: " << route.length_text << "\r\n";
  else if (!route.no_length)
    out << "Content-Length: " << route.claimed_length.value_or(route.stall ? 1000 : route.body.size()) << "\r\n";
  if (!route.location.empty()) out << "Location: " << route.location << "\r\n";
  out << "Connection: close\r\n\r\n";
  std::string head_out = out.str();
  if (!send_all(fd, head_out)) return;
  if (route.stall) {
    if (!send_all(fd, "x")) return;
    // Holds the connection until the client hangs up or the server stops.
    while (!stopping_ && !closed_by_peer(fd, std::chrono::milliseconds(50))) {
    }
    return;
  }
  if (route.drip_bytes == 0) {
    send_all(fd, route.body);
    return;
  }
  // For example, a 10-byte body with drip_bytes 4 goes out as 4, 4 and 2 bytes. Before each piece
  // after the first it waits drip_every and stops if the client has closed.
  for (std::size_t at = 0; at < route.body.size() && !stopping_; at += route.drip_bytes) {
    if (at > 0 && closed_by_peer(fd, route.drip_every)) return;
    if (!send_all(fd, std::string_view(route.body).substr(at, route.drip_bytes))) return;
  }
}

TestKeys& test_keys() {
  // Built on first use, running minisign twice; it lives until the program ends.
  static TestKeys keys;
  return keys;
}

}  // namespace zentrova::testing
