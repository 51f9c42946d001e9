// Our own cases: the ways the shell uses the library, and corners that the WPT
// rows do not state directly (record accessors, joins, query updates).

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>

#include "url/url.hpp"

namespace zentrova::url {
namespace {

// Turns a case name into a valid gtest parameter name, which may hold only letters, digits and
// underscores, so "a.b" becomes "a_b". The cast keeps isalnum defined for bytes above 127.
std::string name_of_case(std::string name) {
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

template <class Case>
std::string case_name(const testing::TestParamInfo<Case>& info) {
  return name_of_case(info.param.name);
}

// --- url_join -------------------------------------------------------------

struct JoinCase {
  const char* name;
  const char* base;
  const char* reference;
  std::optional<std::string> href;  // nullopt: the join must fail
};

// Lets gtest print a failing case as "base + reference" instead of its raw bytes.
void PrintTo(const JoinCase& c, std::ostream* os) { *os << c.base << " + " << c.reference; }

class UrlJoin : public testing::TestWithParam<JoinCase> {};

TEST_P(UrlJoin, ResolvesOrFails) {
  const JoinCase& c = GetParam();
  auto base = parse(c.base);
  // A base that fails to parse is a broken case, not a join result, so the test stops here.
  ASSERT_TRUE(base) << base.error().message;
  auto joined = url_join(*base, c.reference);
  // An empty href demands a failure of kind invalid_input, not just any error.
  if (!c.href) {
    ASSERT_FALSE(joined) << "joined to " << joined->href();
    EXPECT_EQ(joined.error().kind, ErrorKind::invalid_input);
    return;
  }
  ASSERT_TRUE(joined) << joined.error().message;
  EXPECT_EQ(joined->href(), *c.href);
}

// Worked examples: in dot_segments the merged path is /a/b/../../d/./e, where each ".." drops one
// segment, giving /d/e. In scheme_relative only the base scheme is kept, and host, port and path
// come from the reference. In query_only_keeps_path the base path stays, the query is swapped and
// the fragment is lost. An empty reference gives the base without its fragment. An absolute
// reference ignores even an opaque-path base.
INSTANTIATE_TEST_SUITE_P(
    Cases, UrlJoin,
    testing::Values(
        // An opaque-path base serves a fragment and nothing else.
        JoinCase{"mailto_absolute_path", "mailto:x", "/app", std::nullopt},
        JoinCase{"mailto_relative_path", "mailto:x", "app", std::nullopt},
        JoinCase{"mailto_query", "mailto:x", "?q", std::nullopt},
        JoinCase{"data_absolute_path", "data:text/plain,hi", "/app", std::nullopt},
        JoinCase{"data_empty_reference", "data:text/plain,hi", "", std::nullopt},
        JoinCase{"mailto_fragment", "mailto:x?s", "#top", "mailto:x?s#top"},
        JoinCase{"data_absolute_reference", "data:text/plain,hi", "https://a.test/", "https://a.test/"},
        JoinCase{"dot_segments", "http://h/a/b/c", "../../d/./e", "http://h/d/e"},
        JoinCase{"scheme_relative", "https://h/a", "//other:8080/x", "https://other:8080/x"},
        JoinCase{"query_only_keeps_path", "http://h/a/b?x#f", "?y", "http://h/a/b?y"},
        JoinCase{"empty_reference_drops_fragment", "http://h/a?x#f", "", "http://h/a?x"},
        JoinCase{"app_origin_path", "zentrova://localhost/index.html", "/app/main.js",
                 "zentrova://localhost/app/main.js"},
        JoinCase{"file_drive_letter_kept", "file:///C:/dir/x", "/y", "file:///C:/y"}),
    case_name<JoinCase>);

// --- record accessors -----------------------------------------------------

struct ComponentCase {
  const char* name;
  std::string input;
  std::string scheme;
  // nullopt means no host at all, which is distinct from an empty host.
  std::optional<std::string> host;
  // nullopt when the port is absent or equals the scheme's default.
  std::optional<std::uint16_t> port;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
  bool opaque_path;
  // The serialised origin; these cases expect "null" for file and for the non-special schemes.
  std::string origin;
};

void PrintTo(const ComponentCase& c, std::ostream* os) { *os << c.input; }

class UrlComponents : public testing::TestWithParam<ComponentCase> {};

TEST_P(UrlComponents, AccessorsReadTheRecord) {
  const ComponentCase& c = GetParam();
  auto url = parse(c.input);
  ASSERT_TRUE(url) << url.error().message;
  EXPECT_EQ(url->scheme(), c.scheme);
  EXPECT_EQ(url->host(), c.host);
  EXPECT_EQ(url->port(), c.port);
  EXPECT_EQ(url->path(), c.path);
  EXPECT_EQ(url->query(), c.query);
  EXPECT_EQ(url->fragment(), c.fragment);
  EXPECT_EQ(url->has_opaque_path(), c.opaque_path);
  EXPECT_EQ(url->origin(), c.origin);
  // is_special must agree with the scheme table for whatever scheme was parsed.
  EXPECT_EQ(url->is_special(), is_special_scheme(c.scheme));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UrlComponents,
    testing::Values(
        // Empty host versus no host at all.
        ComponentCase{"file_empty_host", "file:///x", "file", "", std::nullopt, "/x", std::nullopt,
                      std::nullopt, false, "null"},
        ComponentCase{"file_localhost_is_empty", "file://localhost/x", "file", "", std::nullopt, "/x",
                      std::nullopt, std::nullopt, false, "null"},
        ComponentCase{"mailto_no_host", "mailto:a@b", "mailto", std::nullopt, std::nullopt, "a@b",
                      std::nullopt, std::nullopt, true, "null"},
        ComponentCase{"non_special_empty_host", "foo:///x", "foo", "", std::nullopt, "/x",
                      std::nullopt, std::nullopt, false, "null"},
        // Special hosts are lower-cased, opaque ones kept as written.
        ComponentCase{"special_host_lowered", "HTTP://EXAMPLE.COM/", "http", "example.com",
                      std::nullopt, "/", std::nullopt, std::nullopt, false, "http://example.com"},
        ComponentCase{"opaque_host_as_written", "foo://EXAMPLE.com/", "foo", "EXAMPLE.com",
                      std::nullopt, "/", std::nullopt, std::nullopt, false, "null"},
        // Default ports vanish; other ports, and any port of a non-special scheme, stay.
        ComponentCase{"default_port_removed", "https://h:443/", "https", "h", std::nullopt, "/",
                      std::nullopt, std::nullopt, false, "https://h"},
        ComponentCase{"other_port_kept", "ws://h:0443/", "ws", "h", 443, "/", std::nullopt,
                      std::nullopt, false, "ws://h:443"},
        ComponentCase{"non_special_port_kept", "foo://h:80/", "foo", "h", 80, "/", std::nullopt,
                      std::nullopt, false, "null"},
        // A bare "?" or "#" gives an empty component, not none.
        ComponentCase{"empty_query_and_fragment", "http://h/p?#", "http", "h", std::nullopt, "/p", "",
                      "", false, "http://h"},
        ComponentCase{"hosts_ipv4_forms", "http://0x7f.1/", "http", "127.0.0.1", std::nullopt, "/",
                      std::nullopt, std::nullopt, false, "http://127.0.0.1"},
        ComponentCase{"hosts_ipv6_compressed", "http://[0:0:1:0:0:0:0:1]:8080/", "http",
                      "[0:0:1::1]", 8080, "/", std::nullopt, std::nullopt, false,
                      "http://[0:0:1::1]:8080"},
        ComponentCase{"idna_host", "https://B\xC3\xBC" "cher.example/", "https",
                      "xn--bcher-kva.example", std::nullopt, "/", std::nullopt, std::nullopt, false,
                      "https://xn--bcher-kva.example"},
        // IDNA checks that belong to options the URL Standard turns off.
        ComponentCase{"hyphens_allowed", "http://-a-.ab--c.example/", "http", "-a-.ab--c.example",
                      std::nullopt, "/", std::nullopt, std::nullopt, false, "http://-a-.ab--c.example"},
        ComponentCase{"empty_label_allowed", "http://a..b/", "http", "a..b", std::nullopt, "/",
                      std::nullopt, std::nullopt, false, "http://a..b"},
        ComponentCase{"long_label_allowed", "http://" + std::string(64, 'x') + ".example/", "http",
                      std::string(64, 'x') + ".example", std::nullopt, "/", std::nullopt, std::nullopt,
                      false, "http://" + std::string(64, 'x') + ".example"},
        ComponentCase{"app_scheme", "zentrova://localhost/index.html#x", "zentrova", "localhost",
                      std::nullopt, "/index.html", std::nullopt, "x", false, "null"}),
    case_name<ComponentCase>);

// --- failures our callers rely on -----------------------------------------

struct RejectCase {
  const char* name;
  const char* input;
};

void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.input; }

class UrlRejects : public testing::TestWithParam<RejectCase> {};

// Each input must be rejected with kind invalid_input rather than with some other error.
TEST_P(UrlRejects, FailsWithInvalidInput) {
  auto url = parse(GetParam().input);
  ASSERT_FALSE(url) << "parsed as " << url->href();
  EXPECT_EQ(url.error().kind, ErrorKind::invalid_input);
}

INSTANTIATE_TEST_SUITE_P(Cases, UrlRejects,
                         testing::Values(RejectCase{"relative_without_base", "/app"},
                                         RejectCase{"empty", ""},
                                         RejectCase{"port_overflow", "http://h:65536/"},
                                         RejectCase{"port_not_digits", "http://h:8o/"},
                                         RejectCase{"special_without_host", "https://"},
                                         RejectCase{"credentials_without_host", "http://u@/x"},
                                         RejectCase{"ipv4_out_of_range", "http://1.2.3.256/"},
                                         RejectCase{"ipv6_unclosed", "http://[::1/"},
                                         RejectCase{"forbidden_domain_code_point", "http://a%25b/"},
                                         RejectCase{"forbidden_opaque_host", "foo://a<b/"},
                                         // CheckJoiners: a lone ZWJ; CheckBidi: Latin then Hebrew.
                                         RejectCase{"idna_joiner", "http://a\xE2\x80\x8D" "b/"},
                                         RejectCase{"idna_bidi", "http://a\xD7\x90/"},
                                         RejectCase{"idna_bad_punycode", "http://xn--ls8h-/"}),
                         case_name<RejectCase>);

// --- append_query_pair and set_query --------------------------------------

struct AppendCase {
  const char* name;
  const char* url;
  const char* key;
  const char* value;
  std::string href;
};

// Prints the case as "url + key=value".
void PrintTo(const AppendCase& c, std::ostream* os) { *os << c.url << " + " << c.key << "=" << c.value; }

class AppendQueryPair : public testing::TestWithParam<AppendCase> {};

TEST_P(AppendQueryPair, ReserialisesTheWholeQuery) {
  const AppendCase& c = GetParam();
  auto url = parse(c.url);
  ASSERT_TRUE(url) << url.error().message;
  // append_query_pair writes the whole query again through the form serialiser, not just the new
  // pair.
  append_query_pair(*url, c.key, c.value);
  EXPECT_EQ(url->href(), c.href);
  // The result must read back as the same URL.
  auto reparsed = parse(url->href());
  ASSERT_TRUE(reparsed) << reparsed.error().message;
  EXPECT_EQ(reparsed->href(), c.href);
}

// Worked examples: in existing_query_reserialised, %20 decodes to a space and is written back as
// "+", and %7e decodes to "~" and comes back as %7E. In empty_sequences_dropped, the empty pieces
// between "&" vanish, a lone "a" becomes "a=" and the empty value gives "k=". The new query goes
// in before the fragment. The opaque mailto path still takes a query, with its space written as
// "+".
INSTANTIATE_TEST_SUITE_P(
    Cases, AppendQueryPair,
    testing::Values(
        AppendCase{"app_target", "zentrova://localhost/index.html", "target",
                   "http://localhost:4310/app",
                   "zentrova://localhost/index.html?target=http%3A%2F%2Flocalhost%3A4310%2Fapp"},
        // URLSearchParams writes the old pairs back in its own form.
        AppendCase{"existing_query_reserialised", "http://h/?a=b%20c&d=%7e", "k", "v",
                   "http://h/?a=b+c&d=%7E&k=v"},
        AppendCase{"existing_empty_query", "http://h/?", "k", "v", "http://h/?k=v"},
        AppendCase{"empty_sequences_dropped", "http://h/?&&a&", "k", "", "http://h/?a=&k="},
        AppendCase{"fragment_kept", "http://h/p#frag", "k", "v", "http://h/p?k=v#frag"},
        AppendCase{"space_plus_and_unicode", "http://h/", "a b", "1+1=\xC3\xA9", "http://h/?a+b=1%2B1%3D%C3%A9"},
        AppendCase{"empty_pair", "http://h/", "", "", "http://h/?="},
        AppendCase{"opaque_path", "mailto:x", "subject", "hi there", "mailto:x?subject=hi+there"}),
    case_name<AppendCase>);

struct SetQueryCase {
  const char* name;
  const char* url;
  // nullopt removes the query together with its "?"; an empty string keeps a bare "?".
  std::optional<std::string> query;
  std::string href;
};

void PrintTo(const SetQueryCase& c, std::ostream* os) { *os << c.url; }

class SetQuery : public testing::TestWithParam<SetQueryCase> {};

TEST_P(SetQuery, EncodesWhatTheQueryCannotHold) {
  const SetQueryCase& c = GetParam();
  auto url = parse(c.url);
  ASSERT_TRUE(url) << url.error().message;
  // set_query percent-encodes the given text itself rather than form-encoding it, so a space
  // becomes %20, not "+".
  url->set_query(c.query);
  EXPECT_EQ(url->href(), c.href);
}

// In special_encodes_apostrophe the space, the apostrophe and the "#" are encoded while the
// existing %41 stays as written. foo is not special, so its apostrophe is left alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetQuery,
    testing::Values(SetQueryCase{"removed", "http://h/?a#f", std::nullopt, "http://h/#f"},
                    SetQueryCase{"empty_is_kept", "http://h/", "", "http://h/?"},
                    SetQueryCase{"special_encodes_apostrophe", "http://h/", "a b'#%41", "http://h/?a%20b%27%23%41"},
                    SetQueryCase{"non_special_keeps_apostrophe", "foo://h/", "a'b", "foo://h/?a'b"}),
    case_name<SetQueryCase>);

// --- form serialiser ------------------------------------------------------

struct SerializeCase {
  const char* name;
  FormPairs pairs;
  std::string encoded;
};

void PrintTo(const SerializeCase& c, std::ostream* os) { *os << c.encoded; }

class FormSerialize : public testing::TestWithParam<SerializeCase> {};

TEST_P(FormSerialize, EncodesAndReadsBack) {
  const SerializeCase& c = GetParam();
  // Both directions are checked, so each encoded string must also parse back to exactly the same
  // pairs, duplicates and empty pairs included.
  EXPECT_EQ(form_urlencoded_serialize(c.pairs), c.encoded);
  EXPECT_EQ(form_urlencoded_parse(c.encoded), c.pairs);
}

// Worked examples: a space becomes "+" and "+" becomes %2B. The characters "~" and !'() are
// encoded with upper-case hex, while * - . _ are kept as they are. No pairs serialise to the empty
// string, which parses back to no pairs.
INSTANTIATE_TEST_SUITE_P(
    Cases, FormSerialize,
    testing::Values(SerializeCase{"kept_as_is", {{"aZ09*-._", "x"}}, "aZ09*-._=x"},
                    SerializeCase{"space_and_plus", {{"a b", "+"}}, "a+b=%2B"},
                    SerializeCase{"upper_case_hex", {{"~!'()", "&=%"}}, "%7E%21%27%28%29=%26%3D%25"},
                    SerializeCase{"utf8", {{"\xE2\x80\xA0", "\xF0\x9F\x98\x80"}}, "%E2%80%A0=%F0%9F%98%80"},
                    SerializeCase{"several_pairs", {{"a", "1"}, {"a", "2"}, {"", ""}}, "a=1&a=2&="},
                    SerializeCase{"no_pairs", {}, ""}),
    case_name<SerializeCase>);

// --- default_port ---------------------------------------------------------

struct PortCase {
  const char* scheme;
  std::optional<std::uint16_t> port;
};

void PrintTo(const PortCase& c, std::ostream* os) { *os << c.scheme; }

class DefaultPort : public testing::TestWithParam<PortCase> {};

// Only the exact lower-case schemes are in the table; HTTP, file and the empty scheme have no
// default port.
TEST_P(DefaultPort, MatchesTheKnownTable) { EXPECT_EQ(default_port(GetParam().scheme), GetParam().port); }

INSTANTIATE_TEST_SUITE_P(Cases, DefaultPort,
                         testing::Values(PortCase{"http", 80}, PortCase{"https", 443},
                                         PortCase{"ws", 80}, PortCase{"wss", 443},
                                         PortCase{"ftp", 21}, PortCase{"file", std::nullopt},
                                         PortCase{"zentrova", std::nullopt},
                                         PortCase{"HTTP", std::nullopt},
                                         PortCase{"", std::nullopt}),
                         [](const testing::TestParamInfo<PortCase>& info) {
                           // gtest rejects an empty test name, and name_of_case would return one
                           // for the empty scheme, so that case is named "empty".
                           return info.param.scheme[0] == '\0' ? std::string("empty")
                                                               : name_of_case(info.param.scheme);
                         });

}  // namespace
}  // namespace zentrova::url
