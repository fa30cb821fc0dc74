// Signs launcher releases for the website, so that launchers built with the public key (the build
// setting RODAZUVAVI_RELEASE_KEYS) install them:
//
//   release_signer key --private-key release-key.pem
//       makes a key pair: the private key goes into the new file (PEM, readable by its owner only), the
//       public key is printed, base64 of its 32 bytes, for RODAZUVAVI_RELEASE_KEYS
//   release_signer public-key --private-key release-key.pem
//       prints the public key of a private key
//   release_signer sign --private-key release-key.pem --url https://varnholm.de/downloads/<name> <archive>
//       prints the archive's entry for the website's launcher-downloads answer: Name (which announces the
//       version), Size, Url, Algorithm, Checksum and Signature
//
// The private key never leaves its file; nothing of it is printed.

#include "common/Base64.h"
#include "common/Digest.h"
#include "platform/MappedFile.h"
#include "update/LauncherDownloads.h"

#include <CLI/CLI.hpp>
#include <array>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;
using launcher::Base64Encode;

struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;

struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using Bio = std::unique_ptr<BIO, BioDeleter>;

struct ContextDeleter {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};

struct DigestContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

class ToolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

Key MakeKey() {
    const std::unique_ptr<EVP_PKEY_CTX, ContextDeleter> context(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
    EVP_PKEY* made = nullptr;
    if (!context || EVP_PKEY_keygen_init(context.get()) != 1 || EVP_PKEY_keygen(context.get(), &made) != 1) {
        throw ToolError("Es lässt sich kein Ed25519-Schlüssel erzeugen");
    }
    return Key(made);
}

// The key as PEM, into a new file that only its owner may read, made so before the key is in it.
void WritePrivateKey(const EVP_PKEY& key, const fs::path& file) {
    if (fs::exists(fs::symlink_status(file))) {
        throw ToolError("'" + file.string() + "' gibt es schon; ein Schlüssel wird nie überschrieben");
    }
    std::ofstream(file, std::ios::binary).close();
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    const Bio memory(BIO_new(BIO_s_mem()));
    if (!memory || PEM_write_bio_PrivateKey(memory.get(), &key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        throw ToolError("Der Schlüssel lässt sich nicht als PEM schreiben");
    }
    char* pem = nullptr;
    const long length = BIO_get_mem_data(memory.get(), &pem);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(pem, length);
    if (!out.flush()) {
        throw ToolError("'" + file.string() + "' lässt sich nicht schreiben");
    }
}

Key ReadPrivateKey(const fs::path& file) {
    const Bio in(BIO_new_file(file.string().c_str(), "rb"));
    if (!in) {
        throw ToolError("'" + file.string() + "' lässt sich nicht lesen");
    }
    Key key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) {
        throw ToolError("'" + file.string() + "' enthält keinen privaten Ed25519-Schlüssel");
    }
    return key;
}

std::string PublicKeyOf(const EVP_PKEY& key) {
    std::array<std::byte, 32> raw{};
    std::size_t length = raw.size();
    if (EVP_PKEY_get_raw_public_key(&key, reinterpret_cast<unsigned char*>(raw.data()), &length) != 1 ||
        length != raw.size()) {
        throw ToolError("Der öffentliche Schlüssel lässt sich nicht lesen");
    }
    return Base64Encode(raw, launcher::Base64Alphabet::Standard);
}

// Ed25519 signs the message in one piece: the archive is mapped, not read into memory.
std::string SignatureOf(const EVP_PKEY& key, const fs::path& archive) {
    const launcher::platform::MappedFile file(archive);
    const auto bytes = file.Bytes();
    static constexpr unsigned char kNothing = 0;
    const auto* data = bytes.empty() ? &kNothing : reinterpret_cast<const unsigned char*>(bytes.data());
    const std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
    std::array<std::byte, 64> signature{};
    std::size_t length = signature.size();
    // EVP_DigestSignInit takes the key as changeable but does not change it.
    if (!context ||
        EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, const_cast<EVP_PKEY*>(&key)) != 1 ||
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, data,
                       bytes.size()) != 1) {
        throw ToolError("Das Archiv lässt sich nicht signieren");
    }
    return Base64Encode(signature, launcher::Base64Alphabet::Standard);
}

// The name must announce a version for a system, or no launcher would ever pick the archive.
void RequireReleaseName(const std::string& name) {
    for (const auto* platform : {"win", "linux", "osx"}) {
        if (launcher::update::AnnouncedVersion(name, platform)) {
            return;
        }
    }
    throw ToolError("'" + name +
                    "' ist kein Name eines Launcher-Archivs wie RODazuvavi-1.2.0.0-linux-x64.zip");
}

nlohmann::ordered_json WebsiteEntry(const EVP_PKEY& key, const fs::path& archive, const std::string& url) {
    const std::string name = archive.filename().string();
    RequireReleaseName(name);
    if (!url.starts_with("https://")) {
        throw ToolError("Die Url muss eine https-Adresse sein: " + url);
    }
    return {{"Name", name},
            {"Size", fs::file_size(archive)},
            {"Url", url},
            {"Algorithm", "sha256"},
            {"Checksum", launcher::FileDigest(launcher::DigestAlgorithm::Sha256, archive)},
            {"Signature", SignatureOf(key, archive)}};
}

int Run(int argc, char** argv) {
    CLI::App tool{"release_signer - signiert Launcher-Releases für die Website", "release_signer"};
    tool.require_subcommand(1);
    std::string privateKey;
    std::string url;
    std::string archive;
    auto* make = tool.add_subcommand("key", "Erzeugt ein Schlüsselpaar und nennt den öffentlichen Schlüssel");
    make->add_option("--private-key", privateKey, "Neue Datei für den privaten Schlüssel")->required();
    auto* show = tool.add_subcommand("public-key", "Nennt den öffentlichen Schlüssel eines privaten");
    show->add_option("--private-key", privateKey, "Datei des privaten Schlüssels")
        ->required()
        ->check(CLI::ExistingFile);
    auto* sign = tool.add_subcommand("sign", "Signiert ein Archiv und nennt seinen Eintrag für die Website");
    sign->add_option("--private-key", privateKey, "Datei des privaten Schlüssels")
        ->required()
        ->check(CLI::ExistingFile);
    sign->add_option("--url", url, "Die https-Adresse, unter der die Website das Archiv anbietet")
        ->required();
    sign->add_option("archive", archive, "Das Archiv RODazuvavi-<Version>-<System>-x64.zip")
        ->required()
        ->check(CLI::ExistingFile);
    try {
        tool.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        return tool.exit(error) == 0 ? 0 : 2;
    }
    if (*make) {
        const Key key = MakeKey();
        WritePrivateKey(*key, privateKey);
        std::cout << PublicKeyOf(*key) << std::endl;
    } else if (*show) {
        std::cout << PublicKeyOf(*ReadPrivateKey(privateKey)) << std::endl;
    } else {
        std::cout << WebsiteEntry(*ReadPrivateKey(privateKey), archive, url).dump(2) << std::endl;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const std::exception& error) {
        std::cerr << "release_signer: " << error.what() << std::endl;
        return 1;
    }
}
