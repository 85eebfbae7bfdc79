// quillmere-publish: makes and checks signed update manifests for the people
// who ship Tovrane.
//
//   keygen --out FILE                                   new private key; prints the public key
//   sign --key FILE --version TEXT --url URL ARCHIVE [-o OUT]   prints (or writes) the manifest
//   verify --public-key B64 MANIFEST ARCHIVE            exit 0 when they match, 1 otherwise
//
// The private key is never printed, logged or quoted in an error.
#include <CLI/CLI.hpp>
#include <sodium.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/utf8.h"
#include "key_file.h"
#include "platform/atomic_file.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/private_file.h"
#include "update/manifest.h"
#include "update/update_signature.h"

namespace {

using namespace qm;

constexpr std::uint64_t manifest_limit = 1024 * 1024;  // as the launcher reads it
constexpr std::uint64_t key_file_limit = 64 * 1024;

using platform::ConsoleStream;

int fail(const std::string& text) {
    platform::write_console(ConsoleStream::err, "quillmere-publish: " + text + "\n");
    return 1;
}

// Arguments arrive as UTF-8 on every system; so are the names of files.
std::filesystem::path file_path(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// Streams a file through `sink` in blocks.
template <typename Sink>
Result<void> read_blocks(const std::string& path, Sink&& sink) {
    auto file = platform::open_for_read(file_path(path));
    if (!file) return make_error(file.error());
    std::string block(64 * 1024, '\0');
    for (;;) {
        auto n = platform::read_some(*file, block.data(), block.size());
        if (!n) return make_error(n.error());
        if (*n == 0) return {};
        if (!sink(std::string_view(block.data(), *n))) return make_error("file too large");
    }
}

Result<Sha256Digest> hash_file(const std::string& path) {
    Sha256 hash;
    auto read = read_blocks(path, [&](std::string_view bytes) {
        hash.update(bytes);
        return true;
    });
    if (!read) return make_error(read.error());
    return hash.finish();
}

Result<std::string> read_small_file(const std::string& path, std::uint64_t limit) {
    std::string out;
    auto read = read_blocks(path, [&](std::string_view bytes) {
        if (out.size() + bytes.size() > limit) return false;
        out.append(bytes);
        return true;
    });
    if (!read) {
        sodium_memzero(out.data(), out.size());
        return make_error(read.error());
    }
    return out;
}

int keygen(const std::string& out) {
    auto key = SigningKey::generate();
    if (!key) return fail(key.error());
    std::string pem = publish::private_key_pem(*key);
    auto file = platform::create_new_private_file(file_path(out));
    if (!file) {
        sodium_memzero(pem.data(), pem.size());
        return fail("cannot create " + out + ": " + file.error());
    }
    auto written = platform::write_all(*file, pem.data(), pem.size());
    sodium_memzero(pem.data(), pem.size());
    auto closed = file->close();
    if (!written || !closed) {
        (void)platform::remove_file(file_path(out));
        return fail("cannot write " + out + ": " + (!written ? written.error() : closed.error()));
    }
    platform::write_console(ConsoleStream::out, public_key_base64(key->public_key()) + "\n");
    platform::write_console(ConsoleStream::err, "Private key written to " + out +
                                                    " (keep it secret). Build the launcher with "
                                                    "-DQM_UPDATE_PUBLIC_KEY=<the key above>.\n");
    return 0;
}

int sign(const std::string& key_path, const std::string& version, const std::string& url,
         const std::string& archive, const std::string& out) {
    if (!utf8::is_valid(version)) return fail("the version text is not valid UTF-8");
    if (!utf8::is_valid(url)) return fail("the URL is not valid UTF-8");
    auto pem = read_small_file(key_path, key_file_limit);
    if (!pem) return fail("cannot read " + key_path + ": " + pem.error());
    auto key = publish::parse_private_key_pem(*pem);
    sodium_memzero(pem->data(), pem->size());
    if (!key) return fail(key_path + ": " + key.error());

    auto digest = hash_file(archive);
    if (!digest) return fail("cannot read " + archive + ": " + digest.error());

    nlohmann::ordered_json manifest;
    manifest["version"] = version;
    manifest["download_url"] = url;
    manifest["sha256"] = to_hex(*digest);
    manifest["signature"] = key->sign(version, *digest);
    const std::string text = manifest.dump(2) + "\n";
    if (out.empty()) {
        platform::write_console(ConsoleStream::out, text);
        return 0;
    }
    auto written = platform::replace_file_atomically(file_path(out), text);
    if (!written) return fail("cannot write " + out + ": " + written.error());
    return 0;
}

int verify(const std::string& public_key, const std::string& manifest_path, const std::string& archive) {
    auto key = parse_public_key(public_key);
    if (!key) return fail(key.error());
    auto body = read_small_file(manifest_path, manifest_limit);
    if (!body) return fail("cannot read " + manifest_path + ": " + body.error());
    // The launcher's own reader, so this judges the manifest exactly as players' launchers will.
    auto info = parse_version_info(*body);
    if (!info) return fail(manifest_path + ": " + info.error());
    auto expected = vet_update(UpdatePolicy{*key}, info->version, UpdateIntegrity{info->sha256, info->signature});
    if (!expected) return fail(expected.error());
    auto digest = hash_file(archive);
    if (!digest) return fail("cannot read " + archive + ": " + digest.error());
    if (*digest != **expected)
        return fail("the archive's sha256 is " + to_hex(*digest) + ", the manifest gives " + to_hex(**expected));
    platform::write_console(ConsoleStream::out, "OK: version " + info->version + ", sha256 " + to_hex(*digest) +
                                                    ", signed by the given publisher key\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Signs Tovrane update manifests for the Quillmere launcher and checks them."};
    app.require_subcommand(1);

    std::string out_key;
    auto* keygen_cmd = app.add_subcommand("keygen", "Write a new private key and print its public key");
    keygen_cmd->add_option("--out", out_key, "File for the private key (created with mode 0600; never overwritten)")
        ->required();

    std::string key_path, version, url, archive, out;
    auto* sign_cmd = app.add_subcommand("sign", "Print the signed manifest for an archive");
    sign_cmd->add_option("--key", key_path, "Private key file from keygen")->required();
    sign_cmd->add_option("--version", version, "Version text, exactly as the launcher will record it")->required();
    sign_cmd->add_option("--url", url, "Address the archive is served from")->required();
    sign_cmd->add_option("archive", archive, "The update archive (ZIP)")->required();
    sign_cmd->add_option("-o,--output", out, "Write the manifest to this file instead of standard output");

    std::string public_key, manifest;
    std::string verify_archive;
    auto* verify_cmd = app.add_subcommand("verify", "Check a manifest and its archive against a public key");
    verify_cmd->add_option("--public-key", public_key, "Base64 public key, as QM_UPDATE_PUBLIC_KEY holds it")
        ->required();
    verify_cmd->add_option("manifest", manifest, "The manifest JSON file")->required();
    verify_cmd->add_option("archive", verify_archive, "The update archive")->required();

    platform::prepare_console();
    std::vector<std::string> args = platform::utf8_arguments(argc, argv);
    std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 takes them last first
    try {
        app.parse(reversed);
    } catch (const CLI::ParseError& e) {
        // Usage errors exit 2, leaving 1 to "does not verify".
        int code = app.exit(e);
        return code == 0 ? 0 : 2;
    }
    if (sodium_init() < 0) return fail("the crypto library cannot start");
    if (*keygen_cmd) return keygen(out_key);
    if (*sign_cmd) return sign(key_path, version, url, archive, out);
    return verify(public_key, manifest, verify_archive);
}
