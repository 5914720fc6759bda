/*
 * Tests package verification and download against signatures made by the real minisign command,
 * which must be on the PATH. The fixture creates two key pairs and a package, then passes keys and
 * signatures on as base64 of whole files. From there the tests alter one thing at a time, such as
 * the package bytes, algorithm, comment, key or size limit, and mostly compare the exact error
 * text, so a refusal for another reason does not pass. The download tests fetch from a fake HTTP
 * service and also check whether the destination file exists afterwards.
 */
#include "src/updater/minisign.hpp"
#include "src/updater/updater.hpp"

#include "support/fake_rest_service.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <array>
#include <cstdlib>

namespace orvek::updater {
namespace {

using orvek::testing::FakeRestService;
using orvek::testing::read_file;
using orvek::testing::Reply;
using orvek::testing::TempDir;
using orvek::testing::write_file;

// Standard base64 with padding: three bytes become one 24-bit number, read out as four 6-bit
// indexes. "ED" (0x45 0x44) gives indexes 17, 20 and 16 and one pad, so "RUQ=". Empty input gives
// an empty string.
std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size() because size() - 2 would wrap around for inputs shorter than two
  // bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts matter where char is signed: a byte of 0x80 or more would otherwise be
    // sign-extended and overwrite the bits of its neighbours.
    const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int s : {18, 12, 6, 0}) out += kAlphabet[(n >> s) & 63];
  }
  // One or two bytes are left over. The missing ones count as zero bits, and the output is padded
  // to four characters.
  if (i < bytes.size()) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// A key pair and signatures made by the minisign tool.
class Signing : public ::testing::Test {
 protected:
  // Runs before each test, so a test may overwrite the package or its signature without affecting
  // the next one. The package is 200,007 bytes long.
  void SetUp() override {
    make_key("key");
    make_key("other");
    write_file(dir_ / "package.AppImage", std::string(200'000, 'p') + "payload");
  }

  void make_key(const std::string& name) {
    // -W creates the secret key without a password, so neither this call nor the later signing has
    // to ask for one.
    run("minisign -G -W -p " + (dir_ / (name + ".pub")).string() + " -s " + (dir_ / (name + ".key")).string());
  }
  // ASSERT_EQ needs a void function and returns from this one only. After a failed command the
  // test is marked as failed, but the caller carries on. Input comes from /dev/null so that a
  // prompt cannot hang the run.
  static void run(const std::string& cmd) { ASSERT_EQ(std::system((cmd + " >/dev/null 2>&1 </dev/null").c_str()), 0) << cmd; }

  // The configured form of a public key: base64 of the two-line file.
  std::string pubkey(const std::string& name = "key") { return base64(read_file(dir_ / (name + ".pub"))); }

  // The signature as a manifest carries it: base64 of the signature file. The trusted comment names the release
  // the package belongs to, as the release steps write it.
  std::string sign(const std::filesystem::path& file, bool legacy = false, const std::string& key = "key",
                   const std::string& comment = kComment) {
    // Signing the same file again replaces this signature file. Signatures returned earlier stay
    // usable because callers hold the encoded text, not the path.
    const auto sig = file.string() + ".minisig";
    // -l selects the legacy algorithm and -t sets the trusted comment. The comment sits between
    // single quotes for the shell, which keeps its tabs, so it must not contain a single quote
    // itself.
    run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + (dir_ / (key + ".key")).string() + " -m " +
        file.string() + " -x " + sig + " -t '" + comment + "'");
    return base64(read_file(sig));
  }

  // Tokens are separated by tabs. The version token has to equal the version of the Update being
  // downloaded, which is 0.2.0 throughout these tests.
  static constexpr const char* kComment = "timestamp:1700000000\tfile:orvek.AppImage\tversion:0.2.0";

  TempDir dir_;
};

// The signature line of a signature file (base64) and the file with another signature line.
std::string signature_line(const std::string& sig) {
  // A signature file has four lines: an untrusted comment, the signature, the trusted comment and
  // the global signature. The second one is cut out between the first two newlines and decoded.
  // The input must be valid base64, since the result is dereferenced unchecked.
  const std::string text = *base64_decode(sig);
  const auto start = text.find('\n') + 1;
  return *base64_decode(text.substr(start, text.find('\n', start) - start));
}
// Swaps the second line alone. Both comments and the global signature keep their bytes, so a test
// can alter the signature line in isolation.
std::string with_signature_line(const std::string& sig, const std::string& line) {
  std::string text = *base64_decode(sig);
  const auto start = text.find('\n') + 1;
  text.replace(start, text.find('\n', start) - start, base64(line));
  return base64(text);
}

TEST_F(Signing, VerifiesPrehashedSignaturesOnly) {
  const auto key = parse_minisign_public_key(pubkey());
  ASSERT_TRUE(key) << key.error().message;
  // 152 characters are 38 groups of four, which means a key file of 112 to 114 bytes.
  EXPECT_EQ(pubkey().size(), 152u);
  const auto package = dir_ / "package.AppImage";

  const std::string sig = sign(package);
  EXPECT_EQ(signature_line(sig).substr(0, 2), "ED");  // prehashed: Ed25519 over the BLAKE2b-512 digest
  auto ok = verify_minisign(*key, sig, package);
  ASSERT_TRUE(ok) << ok.error().message;
  // On success the result carries the trusted comment, so a caller can go on to read what was
  // signed along with the package.
  EXPECT_EQ(*ok, kComment);

  // The legacy algorithm ("Ed", Ed25519 over the file itself) is refused even when genuine.
  const std::string legacy = sign(package, true);
  EXPECT_EQ(signature_line(legacy).substr(0, 2), "Ed");
  auto refused = verify_minisign(*key, legacy, package);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "invalid signature: unsupported algorithm");
}

TEST_F(Signing, ADigestPassedOffAsALegacyPackageIsRefused) {
  // The algorithm bytes are covered by no signature: a genuine prehashed signature with "ED" turned into "Ed"
  // is a valid legacy signature of the 64 digest bytes.
  const auto key = *parse_minisign_public_key(pubkey());
  // The forgery is built in three steps: compute the digest that the genuine signature covers,
  // write it out as a package of its own, and relabel the signature as legacy.
  const auto package = dir_ / "package.AppImage";
  const std::string genuine = sign(package);
  const std::string body = read_file(package);
  std::array<unsigned char, 64> digest{};
  unsigned int len = 0;
  ASSERT_EQ(EVP_Digest(body.data(), body.size(), digest.data(), &len, EVP_blake2b512(), nullptr), 1);
  const auto forged_package = dir_ / "forged.AppImage";
  // The length is passed explicitly because a digest may contain zero bytes, which would end a C
  // string early.
  write_file(forged_package, std::string(reinterpret_cast<const char*>(digest.data()), len));
  std::string line = signature_line(genuine);
  // Changes the second algorithm byte, turning "ED" into "Ed". The key id and the signature bytes
  // behind it stay as they were.
  line[1] = 'd';
  // The global signature covers the signature bytes and the trusted comment but not the algorithm,
  // so it still holds here. Refusing the algorithm is what stops this package.
  const std::string forged = with_signature_line(genuine, line);

  auto r = verify_minisign(key, forged, forged_package);
  ASSERT_FALSE(r) << "forged package verified";
  EXPECT_EQ(r.error().message, "invalid signature: unsupported algorithm");
}

TEST_F(Signing, RefusesChangedPackageChangedCommentAndOtherKey) {
  const auto key = *parse_minisign_public_key(pubkey());
  const auto package = dir_ / "package.AppImage";
  {
    const std::string sig = sign(package);
    const std::string original = read_file(package);

    std::string changed = original;
    // Flips one bit, 'p' to 'q'. The size stays the same, so the content check has to notice it.
    changed[100] ^= 1;
    write_file(package, changed);
    auto r = verify_minisign(key, sig, package);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "signature verification failed: the package does not match its signature");
    // Put the package back, or the checks below would fail because of its bytes and not for the
    // reason they test.
    write_file(package, original);

    // The trusted comment is covered by the global signature.
    std::string text = *base64_decode(sig);
    // 13 is the length of "version:0.2.0". The replacement is equally long, so the layout of the
    // signature file does not shift.
    text.replace(text.find("version:0.2.0"), 13, "version:9.9.9");
    r = verify_minisign(key, base64(text), package);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "signature verification failed: the trusted comment does not match");

    // The signature is genuine and the package unchanged; the key alone differs, and that has its
    // own message.
    const std::string other_sig = sign(package, false, "other");
    r = verify_minisign(key, other_sig, package);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "the signature was made with a different key");
    // Control: the first signature still verifies, so the refusals above came from the changes and
    // not from a damaged package or key.
    EXPECT_TRUE(verify_minisign(key, sig, package));
  }
  // Malformed input has to come back as an error result, for signatures and for keys.
  EXPECT_FALSE(verify_minisign(key, "bm90IGEgc2lnbmF0dXJl", package));
  EXPECT_FALSE(parse_minisign_public_key(""));
  EXPECT_FALSE(parse_minisign_public_key("not base64!"));
}

TEST_F(Signing, DownloadReportsProgressAndKeepsOnlyVerifiedPackages) {
  FakeRestService svc;
  const std::string body = read_file(dir_ / "package.AppImage");
  const std::string good_sig = sign(dir_ / "package.AppImage");
  svc.on("GET", "/orvek.AppImage", Reply{200, body, "application/octet-stream", {}, {}});
  std::string tampered = body;
  // Turns the final 'd' into 'e'. The length stays equal to the real package, so a size comparison
  // could not tell them apart.
  tampered.back() ^= 1;
  svc.on("GET", "/tampered.AppImage", Reply{200, tampered, "application/octet-stream", {}, {}});
  svc.on("GET", "/gone.AppImage", Reply::text(404, "no"));

  UpdaterConfig cfg;
  cfg.pubkey = pubkey();
  cfg.current_version = "0.1.4";
  Updater u(cfg);
  Update update{"0.2.0", "0.1.4", std::nullopt, std::nullopt, "linux-x86_64", svc.base_url() + "/orvek.AppImage", good_sig};

  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
  int finished = 0;
  const auto dest = dir_ / "download.AppImage";
  auto r = u.download(
      update, dest,
      [&](std::size_t n, std::optional<std::uint64_t> t) {
        // The first argument is the size of the latest piece, not a running total, so the caller
        // adds the pieces up.
        received += n;
        total = t;
      },
      [&] { ++finished; });
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(received, body.size());
  EXPECT_EQ(total, body.size());
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(read_file(dest), body);

  // A package that does not match its signature is deleted.
  update.download_url = svc.base_url() + "/tampered.AppImage";
  // The destination still holds the good package from the first download. After this failure it
  // must be gone too, so no earlier file is left to be mistaken for the new one. Empty callbacks
  // are allowed.
  r = u.download(update, dest, {}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "signature verification failed: the package does not match its signature");
  EXPECT_FALSE(std::filesystem::exists(dest));

  update.download_url = svc.base_url() + "/gone.AppImage";
  r = u.download(update, dest, {}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "download failed: HTTP status 404");
  EXPECT_FALSE(std::filesystem::exists(dest));

  // Without a configured key nothing is downloaded.
  cfg.pubkey.clear();
  // Back to the address that worked, so the missing key is the one possible cause of failure.
  update.download_url = svc.base_url() + "/orvek.AppImage";
  // Forget the earlier requests; the count of zero below then proves that the key is checked
  // before any request goes out.
  svc.clear_requests();
  r = Updater(cfg).download(update, dest, {}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "no update public key is configured");
  EXPECT_EQ(svc.count(), 0u);
}


TEST_F(Signing, APackageInstallsOnlyUnderTheVersionItsSignatureNames) {
  FakeRestService svc;
  const auto package = dir_ / "package.AppImage";
  svc.on("GET", "/orvek.AppImage", Reply{200, read_file(package), "application/octet-stream", {}, {}});
  UpdaterConfig cfg;
  cfg.pubkey = pubkey();
  cfg.current_version = "0.1.4";
  const Updater u(cfg);
  const auto dest = dir_ / "download.AppImage";
  struct Case {
    std::string comment;
    bool installs;
  };
  const Case cases[] = {
      {"version:0.2.0", true},
      {"timestamp:1700000000\tversion:0.2.0\tfile:orvek.AppImage", true},
      // An older genuine package offered under a newer number.
      {"timestamp:1700000000\tfile:orvek.AppImage\tversion:0.1.9", false},
      {"release 0.2.0", false},
      {"release version:0.2.0", false},  // not a tab-separated token
      {"version:0.2.0.1", false},
      {"version:0.2.00", false},
      {"xversion:0.2.0", false},
      {"version: 0.2.0", false},
      {"timestamp:1700000000\tfile:orvek.AppImage", false},
  };
  for (const auto& c : cases) {
    // The package is signed again with each comment, so the signature is genuine in every case and
    // the version token alone decides.
    const Update update{"0.2.0", "0.1.4", std::nullopt, std::nullopt, "linux-x86_64", svc.base_url() + "/orvek.AppImage",
                        sign(package, false, "key", c.comment)};
    auto r = u.download(update, dest, {}, {});
    EXPECT_EQ(r.has_value(), c.installs) << c.comment;
    // The accepted cases come first and leave a file behind, so the refusals after them also show
    // that an existing destination is removed.
    EXPECT_EQ(std::filesystem::exists(dest), c.installs) << c.comment;
    // error() may be read only from a failed result, hence the second condition.
    if (!c.installs && !r) {
      EXPECT_EQ(r.error().message, "signature verification failed: the package is not signed for version 0.2.0")
          << c.comment;
    }
  }
}

TEST_F(Signing, APackageLargerThanTheLimitIsAbortedAndDeleted) {
  FakeRestService svc;
  const std::string body = read_file(dir_ / "package.AppImage");
  svc.on("GET", "/orvek.AppImage", Reply{200, body, "application/octet-stream", {}, {}});
  UpdaterConfig cfg;
  cfg.pubkey = pubkey();
  cfg.current_version = "0.1.4";
  EXPECT_EQ(default_updater_config("0.1.4").max_package_bytes, 512u * 1024 * 1024);  // the build's default
  const Update update{"0.2.0", "0.1.4", std::nullopt, std::nullopt, "linux-x86_64", svc.base_url() + "/orvek.AppImage",
                      sign(dir_ / "package.AppImage")};
  const auto dest = dir_ / "download.AppImage";

  // The limit is inclusive: a package of exactly 200,007 bytes passes.
  cfg.max_package_bytes = body.size();
  ASSERT_TRUE(Updater(cfg).download(update, dest, {}, {}));

  // One byte less, 200,006, and the same package is too large.
  cfg.max_package_bytes = body.size() - 1;
  std::uint64_t received = 0;
  int finished = 0;
  auto r = Updater(cfg).download(
      update, dest, [&](std::size_t n, std::optional<std::uint64_t>) { received += n; }, [&] { ++finished; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "download failed: the package is larger than " + std::to_string(body.size() - 1) + " bytes");
  EXPECT_FALSE(std::filesystem::exists(dest));
  // Progress never reports more than the limit, even though the server offers one byte beyond it.
  EXPECT_LE(received, body.size() - 1);
  // The finish callback stands for a complete transfer and must stay silent after an abort.
  EXPECT_EQ(finished, 0);
}

}  // namespace
}  // namespace orvek::updater
