/*
 * Implements the Updater interface as Service. check asks each configured endpoint in turn for a
 * release description and turns a strictly newer one into an UpdateOffer. fetch_and_install
 * downloads the offered package, verifies it against the configured public key and hands it to
 * install_package for the bundle found when the service was built. read_updater_settings reads the
 * configuration entry, and build_updater refuses a configuration without endpoints or without an
 * executable path inside a folder.
 */
#include "platform/updater/updater.hpp"

#include "platform/app_bundle.hpp"
#include "platform/updater/minisign.hpp"

namespace zentrova::platform::updater {
namespace {

constexpr std::string_view accept_json = "application/json";
constexpr std::string_view accept_package = "application/octet-stream";
constexpr std::string_view user_agent_name = "ZentrovaUpdater/";


class Service final : public platform::Updater {
 public:
  explicit Service(UpdaterConfig config) : config_(std::move(config)) {
    // The bundle is looked up once, from the executable path as it was at start; when none is
    // found, checks still work but installs are refused.
    bundle_ = bundle_of_executable(config_.executable);
  }

  Result<std::optional<UpdateOffer>> check() override {
    // Holds the latest failure, so that when no endpoint yields a release the caller gets that
    // error rather than the generic text.
    std::optional<Error> remembered;
    std::optional<Release> release;
    for (const auto& endpoint : config_.settings.endpoints) {
      auto url = endpoint_url(endpoint, config_.current_version, config_.platform);
      if (!url) {
        remembered = std::move(url).error();
        continue;
      }
      auto r = request(*url, accept_json, max_release_bytes);
      r.limits.deadline = config_.timeouts.release_deadline;
      auto answer = http_get(r);
      if (!answer) {
        remembered = std::move(answer).error();
        continue;
      }
      // 204 means the endpoint has no update, and the remaining endpoints are not asked.
      if (answer->status == 204) return std::optional<UpdateOffer>();
      // Other non-2xx statuses move on without being remembered; if every endpoint answers, say,
      // 500, the result is no_release_text.
      if (answer->status < 200 || answer->status > 299) continue;
      auto parsed = parse_release(answer->body);
      if (!parsed) {
        remembered = std::move(parsed).error();
        continue;
      }
      release = std::move(*parsed);
      break;
    }
    if (!release) return remembered ? std::move(*remembered) : invalid_input(no_release_text);

    // Only a strictly greater version is offered; an equal one such as 1.2.0 against 1.2.0 returns
    // no offer.
    if (compare_precedence(release->version, config_.current_version) != std::strong_ordering::greater)
      return std::optional<UpdateOffer>();
    // A newer release without a package for this platform is an error, not "no update".
    auto package = package_for(release->description, platform_keys(config_.platform));
    if (!package) return std::move(package).error();
    return std::optional<UpdateOffer>(UpdateOffer{release->version.to_string(), std::move(release->description),
                                                  std::move(package->url), std::move(package->signature)});
  }

  Result<void> fetch_and_install(const UpdateOffer& offer) override {
    // Without a bundle there is nothing this program could replace safely.
    if (!bundle_) return invalid_input(not_in_bundle_text);
    // The package has no overall deadline; the download is given up only when its rate drops below
    // the configured minimum over the window.
    auto r = request(offer.package_url, accept_package, max_package_bytes);
    r.limits.min_bytes_per_second = config_.timeouts.package_min_bytes_per_second;
    r.limits.rate_window = config_.timeouts.package_rate_window;
    auto answer = http_get(r);
    if (!answer) return std::move(answer).error();
    if (answer->status < 200 || answer->status > 299)
      return invalid_input("`Download request failed with status: " + status_text(answer->status) + "`");
    // The body is verified against the offered signature and version before anything is written; a
    // failed check returns its error and installs nothing.
    if (auto v = verify_package(config_.settings.pubkey, offer.signature, answer->body, offer.version); !v) return v;
    return install_package({answer->body, offer.signature, offer.version}, *bundle_, config_.install);
  }

 private:
  HttpRequest request(std::string url, std::string_view accept, std::size_t limit) const {
    HttpRequest r;
    r.url = std::move(url);
    r.accept = std::string(accept);
    // For version 1.4.0 the agent is "ZentrovaUpdater/1.4.0".
    r.user_agent = std::string(user_agent_name) + config_.current_version.to_string();
    r.max_body_bytes = limit;
    r.limits.connect_timeout = config_.timeouts.connect;
    return r;
  }

  UpdaterConfig config_;
  std::optional<std::filesystem::path> bundle_;
};

}  // namespace

Result<UpdaterSettings> read_updater_settings(const nlohmann::json& settings) {
  if (!settings.is_object()) return invalid_input("the updater settings are not an object");
  UpdaterSettings out;
  // Missing endpoints leave the list empty here; build_updater is what refuses an empty list.
  if (auto e = settings.find("endpoints"); e != settings.end()) {
    if (!e->is_array()) return invalid_input("the updater's `endpoints` is not a list");
    for (const auto& item : *e) {
      // A single non-string item rejects the whole settings object.
      if (!item.is_string()) return invalid_input("an updater endpoint is not a text");
      out.endpoints.push_back(item.get<std::string>());
    }
  }
  auto key = settings.find("pubkey");
  // The public key is required even though only installs use it.
  if (key == settings.end() || !key->is_string()) return invalid_input("the updater's `pubkey` is not set");
  out.pubkey = key->get<std::string>();
  return out;
}

Result<std::unique_ptr<platform::Updater>> build_updater(UpdaterConfig config) {
  if (config.settings.endpoints.empty()) return invalid_input(no_endpoints_text);
  // A bare name such as "zentrova" has no parent path and is refused; "/opt/app/zentrova" passes.
  if (config.executable.empty() || !config.executable.has_parent_path()) return invalid_input(no_extract_path_text);
  return std::unique_ptr<platform::Updater>(new Service(std::move(config)));
}

}  // namespace zentrova::platform::updater
