// Signed launcher releases: a launcher built with release keys installs only an archive whose signature
// one of them verifies; without keys it installs on the website's checksum alone, as before, and says so
// on standard error.

#include "UpdateTestSupport.h"
#include "common/Base64.h"
#include "testkit/FileSystemProbes.h"
#include "testkit/ZipWriter.h"
#include "update/ReleaseSignature.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace launcher::update {
namespace {

namespace fs = std::filesystem;
using test::FileTree;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Optional;

// The version the installation is built as. The tests expect it to go on to the offered release,
// as the second line of LinesUpToUnpacking shows.
const std::string kRunningVersion = "1.0.0.0";
// This line takes the place of the last line of LinesUpToUnpacking, "Entpacke Update...". So a
// signature is checked after the download and before anything is unpacked.
const std::string kRefusal = "Das Launcher-Update ist nicht gültig signiert und wird nicht installiert";

// A view of the string's own characters, with no copy. It is valid only while text lives, which
// covers temporaries like message + " " within one full expression.
std::span<const std::byte> AsBytes(const std::string& text) {
    return std::as_bytes(std::span(text.data(), text.size()));
}

// An Ed25519 key pair made for the test.
class SigningKey {
public:
    // Each construction makes a fresh key. The context is freed by its unique_ptr on every path,
    // including the throw. made is owned only after keygen succeeds, so reset takes it just then.
    SigningKey() {
        EVP_PKEY* made = nullptr;
        const std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
            EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
        if (!context || EVP_PKEY_keygen_init(context.get()) != 1 ||
            EVP_PKEY_keygen(context.get(), &made) != 1) {
            throw std::runtime_error("no Ed25519 key");
        }
        key_.reset(made);
    }

    // base64 of the raw 32 bytes.
    std::string PublicKey() const {
        // A raw Ed25519 public key is exactly 32 bytes. length goes in as the buffer's size and
        // comes back as the count OpenSSL wrote.
        std::array<std::byte, 32> raw{};
        std::size_t length = raw.size();
        EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(raw.data()), &length);
        return Base64Encode(raw, Base64Alphabet::Standard);
    }

    // base64 of the DER form, the body of a PEM public key file.
    std::string PublicKeyDer() const {
        unsigned char* der = nullptr;
        // With a null *der, i2d_PUBKEY allocates the buffer and returns its length. The unique_ptr
        // hands it to OPENSSL_free. The DER form wraps the same 32 bytes, so the case
        // KeyInItsDerForm checks that the setting accepts both forms.
        const int length = i2d_PUBKEY(key_.get(), &der);
        const std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(
            der, [](unsigned char* bytes) { OPENSSL_free(bytes); });
        return Base64Encode(std::as_bytes(std::span(der, static_cast<std::size_t>(length))),
                            Base64Alphabet::Standard);
    }

    // base64 of the signature over the message.
    std::string Sign(const std::string& message) const {
        // Ed25519 signs the whole message in one pass, so no digest is named and EVP_DigestSign is
        // called once. The signature is always 64 bytes.
        const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                              EVP_MD_CTX_free);
        std::array<std::byte, 64> signature{};
        std::size_t length = signature.size();
        if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
            EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                           reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
            throw std::runtime_error("no signature");
        }
        return Base64Encode(signature, Base64Alphabet::Standard);
    }

private:
    // Holding the key in a unique_ptr makes SigningKey move-only. The tests reach it only through
    // the function-local statics below.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, EVP_PKEY_free};
};

// Operator, NextOperator and Stranger each hold one key, made on the first call and shared by
// every test in the process. A public key taken in one lambda and a signature made in another
// therefore belong to the same pair.
const SigningKey& Operator() {
    static const SigningKey key;
    return key;
}

const SigningKey& NextOperator() {
    static const SigningKey key;
    return key;
}

const SigningKey& Stranger() {
    static const SigningKey key;
    return key;
}

// The page's content shows which release's wwwroot is in place after the update.
std::string NewPage(const std::string& text) {
    return "<html>" + text + "</html>";
}

// The operator's release, and a launcher of the same version that someone else built. The release is
// made once: an archive records the time it was made, so one made a second later is another archive,
// which the signature does not cover.
const std::string& ReleasedArchive() {
    // The modes are Unix type-and-permission bits stored in each zip entry: 0100755 is a runnable
    // regular file, 0100644 a plain one.
    static const std::string archive = test::Archive({{test::kLauncher, test::StandInLauncher(), 0100755},
                                                      {"wwwroot/index.html", NewPage("Version 2"), 0100644}});
    return archive;
}

// Its launcher and page both differ from the released ones, and it is rebuilt on every call. No
// key ever signs it.
std::string ForeignArchive() {
    return test::Archive({{test::kLauncher, test::StandInLauncher() + "# fremd\n", 0100755},
                          {"wwwroot/index.html", NewPage("fremd"), 0100644}});
}

struct SignatureCase {
    std::string name;
    // The text given as the releaseKeys build setting. The keys in it may be separated by commas,
    // semicolons, spaces or newlines.
    std::function<std::string()> keys; // the build setting
    // The bytes the website serves as the archive. The published checksum is always computed from
    // them.
    std::function<std::string()> served;
    // The Signature member; nothing leaves it out.
    std::function<std::optional<std::string>()> signature;
    // Whether the update must hand over to the new launcher, or refuse and leave everything as it
    // was.
    bool installed;
};

class SignedUpdateTest : public ::testing::TestWithParam<SignatureCase> {};

TEST_P(SignedUpdateTest, InstallsOnlyWhatTheKeysVerify) {
    test::FakeWebsite website;
    BuildSettings settings = website.Settings(kRunningVersion);
    settings.releaseKeys = GetParam().keys();
    test::Installation installation(settings);
    // Called once so that the served bytes and the checksum PublishNewLauncher computes come from
    // the same string.
    const std::string served = GetParam().served();
    // The checksum always fits what is served: the website itself may be the attacker.
    test::PublishNewLauncher(website, served, std::nullopt, GetParam().signature());
    const FileTree before{{test::kLauncher, test::StandInLauncher(kRunningVersion)},
                          {"wwwroot/index.html", NewPage("Version 1")}};
    test::WriteTree(installation.Base(), before);
    // WriteTree leaves default permissions, so the old launcher is made runnable here for
    // AnsweredVersion and IsRunnable.
    fs::permissions(installation.Base() / test::kLauncher, fs::perms(0755));

    const auto outcome = installation.Update();

    if (GetParam().installed) {
        EXPECT_EQ(outcome, UpdateOutcome::HandedOver);
        EXPECT_THAT(installation.window.SentLines(), ElementsAreArray(test::LinesUpToUnpacking()));
        EXPECT_TRUE(test::AwaitStartedArguments(installation.Report()));
        EXPECT_EQ(testkit::ReadWholeFile(installation.Base() / "wwwroot/index.html"), NewPage("Version 2"));
    } else {
        // A refusal must leave the files unchanged and no staging entries beside them, and the old
        // launcher must still answer its own version.
        EXPECT_EQ(outcome, UpdateOutcome::Stayed);
        auto expected = test::LinesUpToUnpacking();
        expected.back() = kRefusal;
        EXPECT_THAT(installation.window.SentLines(), ElementsAreArray(expected));
        EXPECT_EQ(test::ReadTree(installation.Base()), before);
        EXPECT_THAT(test::Entries(installation.Base()),
                    ::testing::UnorderedElementsAre(test::kLauncher, "wwwroot"));
        EXPECT_THAT(test::AnsweredVersion(installation.Base() / test::kLauncher), Optional(kRunningVersion));
        EXPECT_EQ(installation.window.CloseCount(), 0);
    }
    // Once any key setting is given, the no-signature warning is never printed, even for
    // OnlyAnUnreadableKey, where no key can be read.
    EXPECT_THAT(installation.ErrorOutput(), Not(HasSubstr("nicht signiert")));
}

// kReleased and kSignedByOperator both use the one static ReleasedArchive string, so what is
// signed is byte for byte what is served.
const auto kReleased = [] { return ReleasedArchive(); };
const auto kOperatorKey = [] { return Operator().PublicKey(); };
const auto kSignedByOperator = [] { return std::optional(Operator().Sign(ReleasedArchive())); };

// The cases cover a key list with two keys after ", ", a raw and a DER key after ";", a foreign
// archive with a fresh checksum, one flipped bit halfway through, a missing, empty, foreign-signed
// or non-base64 signature, and a setting whose only key cannot be read.
INSTANTIATE_TEST_SUITE_P(
    Releases, SignedUpdateTest,
    ::testing::Values(
        SignatureCase{"SignedWithTheKey", kOperatorKey, kReleased, kSignedByOperator, true},
        SignatureCase{"SignedWithTheSecondKey",
                      [] { return Operator().PublicKey() + ", " + NextOperator().PublicKey(); }, kReleased,
                      [] { return std::optional(NextOperator().Sign(ReleasedArchive())); }, true},
        SignatureCase{"KeyInItsDerForm",
                      [] { return Stranger().PublicKey() + ";" + Operator().PublicKeyDer(); }, kReleased,
                      kSignedByOperator, true},
        // The website's answer names another archive and its checksum, but can only copy the signature.
        SignatureCase{"TamperedWithItsChecksumRecomputed", kOperatorKey, [] { return ForeignArchive(); },
                      kSignedByOperator, false},
        SignatureCase{"OneByteChanged", kOperatorKey,
                      [] { return test::WithByteChanged(ReleasedArchive(), ReleasedArchive().size() / 2); },
                      kSignedByOperator, false},
        SignatureCase{"NoSignature", kOperatorKey, kReleased, [] { return std::optional<std::string>(); },
                      false},
        SignatureCase{"EmptySignature", kOperatorKey, kReleased,
                      [] { return std::optional<std::string>(""); }, false},
        SignatureCase{"SignedByAnotherKey", kOperatorKey, kReleased,
                      [] { return std::optional(Stranger().Sign(ReleasedArchive())); }, false},
        SignatureCase{"NotBase64", kOperatorKey, kReleased,
                      [] { return std::optional<std::string>("kein Base64!"); }, false},
        SignatureCase{"OnlyAnUnreadableKey", [] { return std::string("AAAA"); }, kReleased, kSignedByOperator,
                      false}),
    [](const auto& info) { return info.param.name; });

// Without releaseKeys the website's checksum decides alone, and standard error carries the warning
// that updates are unsigned.
TEST(UnsignedUpdateTest, WithoutKeysTheChecksumDecidesAsBeforeAndStandardErrorSaysSo) {
    test::FakeWebsite website;
    test::Installation installation(website.Settings(kRunningVersion));
    test::PublishNewLauncher(website, ReleasedArchive(), std::nullopt, std::nullopt);
    // Only the launcher is written here, so the update creates wwwroot from the archive.
    test::WriteTree(installation.Base(), {{test::kLauncher, test::StandInLauncher(kRunningVersion)}});

    EXPECT_EQ(installation.Update(), UpdateOutcome::HandedOver);

    EXPECT_THAT(installation.window.SentLines(), ElementsAreArray(test::LinesUpToUnpacking()));
    EXPECT_TRUE(test::AwaitStartedArguments(installation.Report()));
    EXPECT_THAT(installation.ErrorOutput(), HasSubstr("Launcher-Updates sind nicht signiert"));
}

// Without keys, the Signature member is ignored even when it holds a real signature over a
// different message.
TEST(UnsignedUpdateTest, WithoutKeysAMissingSignatureIsNoReasonToRefuse) {
    test::FakeWebsite website;
    test::Installation installation(website.Settings(kRunningVersion));
    // A signature that would not verify is not looked at either.
    test::PublishNewLauncher(website, ReleasedArchive(), std::nullopt, Stranger().Sign("etwas anderes"));

    EXPECT_EQ(installation.Update(), UpdateOutcome::HandedOver);
}

// The setting mixes a leading space, a ",;" run, a newline and a trailing ";". All of them are
// skipped, the three keys are kept in order, and the DER key equals the same key read from its raw
// form.
TEST(ReleaseKeysTest, ReadsEveryKeyOfTheSetting) {
    const auto keys =
        ReleaseKeys::FromSetting(" " + Operator().PublicKey() + ",;" + NextOperator().PublicKeyDer() + "\n" +
                                 Stranger().PublicKey() + ";");

    ASSERT_TRUE(keys.Required());
    EXPECT_EQ(keys.Keys(),
              (std::vector{*ReadPublicKey(Operator().PublicKey()), *ReadPublicKey(NextOperator().PublicKey()),
                           *ReadPublicKey(Stranger().PublicKey())}));
}

// Text made only of separators counts as empty, so it requires no signature.
TEST(ReleaseKeysTest, AnEmptySettingRequiresNoSignature) {
    EXPECT_FALSE(ReleaseKeys::FromSetting("").Required());
    EXPECT_FALSE(ReleaseKeys::FromSetting(" ,; ").Required());
}

// A signature covers exactly its message. One added byte fails, and so does the empty message
// checked against a signature over text. The empty message still verifies with its own signature.
TEST(ReleaseKeysTest, VerifiesTheWholeMessageOnly) {
    const auto keys = ReleaseKeys::FromSetting(Operator().PublicKey());
    const std::string message = "RODazuvavi";

    EXPECT_TRUE(keys.Verify(AsBytes(message), Operator().Sign(message)));
    EXPECT_FALSE(keys.Verify(AsBytes(message + " "), Operator().Sign(message)));
    EXPECT_FALSE(keys.Verify(AsBytes(""), Operator().Sign(message)));
    EXPECT_TRUE(keys.Verify(AsBytes(""), Operator().Sign("")));
}

} // namespace
} // namespace launcher::update
