/*
 * Table-driven tests for verify_package, which takes a public key setting, a base64 signature
 * setting, the package bytes and the version the update endpoint offered. Each Case builds its
 * Inputs lazily through make. Most rows sign the package with one of the shared test keys and then
 * corrupt a single input. A row names either no error or the exact message it expects, and the one
 * parameterized test compares that text verbatim, so rewording a message breaks its row.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "platform/updater/base64.hpp"
#include "platform/updater/minisign.hpp"
#include "test_support.hpp"

namespace zentrova::platform::updater {
namespace {

using testing::MinisignKey;

// The trailing non-printable bytes keep the package from being plain text, and the tampering rows
// flip a bit in its first or last byte.
const std::string package = "the update package\x01\x02";

testing::TestKeys& keys() { return testing::test_keys(); }

// Decodes a signature setting, lets the case edit its text, encodes it again.
std::string edited(const std::string& setting, const std::function<void(std::string&)>& edit) {
  // The setting must decode, because the result is dereferenced without a check; signatures made
  // by signed_by meet this.
  auto text = *base64_decode(setting);
  edit(text);
  return base64_encode(text);
}

struct Inputs {
  std::string key, signature, data, offered;
};

struct Case {
  const char* name;
  std::function<Inputs()> make;
  const char* error;  // null when accepted
};

Inputs signed_by(const MinisignKey& k, const std::string& comment, bool legacy = false) {
  return {keys().ours.public_setting(), k.sign(package, comment, legacy), package, "0.1.12"};
}

std::string_view version_error =
    "The update was signed for version 0.1.13 but the update endpoint announced version 0.1.12. The endpoint "
    "response may have been tampered with to force installing a different release.";

// Accepted rows show that the trusted comment may hold tab-separated fields, that a missing
// version field passes, and that "v0.1.12" still matches the offered 0.1.12.
const Case cases[] = {
    {"prehashed", [] { return signed_by(keys().ours, "version:0.1.12"); }, nullptr},
    {"legacy", [] { return signed_by(keys().ours, "version:0.1.12", true); }, nullptr},
    {"no_version_field", [] { return signed_by(keys().ours, "timestamp:1700000000\tfile:zentrova.tar.gz"); }, nullptr},
    {"version_among_fields", [] { return signed_by(keys().ours, "timestamp:1\tversion:v0.1.12\tfile:x"); }, nullptr},
    {"version_mismatch", [] { return signed_by(keys().ours, "timestamp:1\tversion:0.1.13"); }, version_error.data()},
    {"other_key", [] { return signed_by(keys().other, "version:0.1.12"); }, different_key_text.data()},
    {"tampered_package",
     [] {
       auto in = signed_by(keys().ours, "version:0.1.12");
       // Changing the data after signing must break the signature itself, not any version or key
       // check.
       in.data.back() ^= 1;
       return in;
     },
     verification_failed_text.data()},
    {"tampered_legacy_package",
     [] {
       auto in = signed_by(keys().ours, "version:0.1.12", true);
       in.data.front() ^= 1;
       return in;
     },
     verification_failed_text.data()},
    {"tampered_trusted_comment",
     [] {
       auto in = signed_by(keys().ours, "version:0.1.12");
       in.signature = edited(in.signature, [](std::string& t) {
         // 14 is the length of "version:0.1.12", so the replacement keeps the decoded text the
         // same length.
         auto at = t.find("version:0.1.12");
         t.replace(at, 14, "version:0.1.99");
       });
       // Offering 0.1.99 as well means the version check would pass, so only the signature over
       // the trusted comment can reject this row.
       in.offered = "0.1.99";
       return in;
     },
     verification_failed_text.data()},
    {"signature_not_base64",
     [] {
       auto in = signed_by(keys().ours, "version:0.1.12");
       // '*' is symbol 42 and is inserted at offset 4, which is what the expected message quotes.
       in.signature.insert(4, "*");
       return in;
     },
     "Invalid symbol 42, offset 4."},
    {"signature_not_text",
     [] {
       auto in = signed_by(keys().ours, "version:0.1.12");
       in.signature = base64_encode("\xff\xfe\n\n\n");
       return in;
     },
     signature_not_text.data()},
    {"signature_too_short",
     [] {
       auto in = signed_by(keys().ours, "version:0.1.12");
       // Keeps the two-line layout, but its second line decodes to far fewer bytes than a
       // signature holds.
       in.signature = base64_encode("untrusted comment: x\nRWQ=\n");
       return in;
     },
     invalid_encoding_text.data()},
    {"signature_unknown_algorithm",
     [] {
       auto in = signed_by(keys().ours, "version:0.1.12");
       in.signature = edited(in.signature, [](std::string& t) {
         // The second line of the decoded text is itself base64; it is decoded, its first byte
         // changed, and it is encoded again so that only that byte differs.
         auto line = t.find('\n') + 1;
         auto end = t.find('\n', line);
         auto bin = *base64_decode(t.substr(line, end - line));
         bin[0] = 'X';
         t.replace(line, end - line, base64_encode(bin));
       });
       return in;
     },
     unsupported_algorithm_text.data()},
    {"key_garbage",
     [] {
       auto in = signed_by(keys().ours, "version:0.1.12");
       // A single line with no further lines cannot be a key setting.
       in.key = base64_encode("just one line");
       return in;
     },
     invalid_encoding_text.data()},
    {"key_empty",
     [] {
       auto in = signed_by(keys().ours, "version:0.1.12");
       // An empty key setting gives the same invalid-encoding text as garbage.
       in.key.clear();
       return in;
     },
     invalid_encoding_text.data()},
};

class Verify : public ::testing::TestWithParam<Case> {};

TEST_P(Verify, AcceptsOrGivesTheErrorText) {
  auto in = GetParam().make();
  auto r = verify_package(in.key, in.signature, in.data, in.offered);
  if (!GetParam().error) {
    // The streamed message is only evaluated when the check fails, which is when r holds an error.
    EXPECT_TRUE(r) << r.error().message;
  } else {
    // ASSERT stops the test here, so r.error() is never read from an accepted result.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, GetParam().error);
  }
}

// Test names come from each row's name, so names must be unique and usable as identifiers.
INSTANTIATE_TEST_SUITE_P(Table, Verify, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zentrova::platform::updater
