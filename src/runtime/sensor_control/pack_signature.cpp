/*
 * Verifies a file against a detached Ed25519 signature. The PEM key is loaded and its type
 * checked, the 64-byte signature is read, the whole file is read into memory through a single
 * descriptor, and OpenSSL's one-shot verify runs over it. Every failure returns false and leaves a
 * readable reason.
 */
#include "pack_signature.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>

namespace {

// The fixed size of an Ed25519 signature; any other length is refused before the file is read.
constexpr size_t kSignatureLength = 64;

// Deleters, so the key and the context are freed on every return path.
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

std::unique_ptr<EVP_PKEY, PkeyFree> readPublicKey(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return nullptr;
    }
    // The file is closed right after parsing; a null result means no PEM public key was found.
    std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_PUBKEY(file, nullptr, nullptr, nullptr));
    std::fclose(file);
    return key;
}

// The whole file, read rather than mapped: a mapping of a file that another
// process truncates meanwhile kills the reader with SIGBUS. Ed25519 signs the
// message as one piece, so it is held whole for the check.
bool readWhole(const std::string& path, std::vector<unsigned char>& content) {
    // O_NONBLOCK keeps the open from hanging on a FIFO and O_NOFOLLOW refuses a symlink; the fstat
    // below then rejects anything that is not a regular file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat st{};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    try {
        if (ok) {
            // st_size only presizes the buffer; the loop reads until end of file, so a file that
            // grows or shrinks meanwhile is read as it is.
            content.reserve(static_cast<size_t>(st.st_size));
        }
        unsigned char buffer[65536];
        while (ok) {
            const ssize_t n = ::read(fd, buffer, sizeof(buffer));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            ok = n >= 0;
            if (n <= 0) {
                break;
            }
            content.insert(content.end(), buffer, buffer + n);
        }
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    ::close(fd);
    return ok;
}

}  // namespace

bool verifyDetachedSignature(const std::string& file_path, const std::string& signature_path,
                             const std::string& public_key_path, std::string& reason) {
    auto key = readPublicKey(public_key_path);
    if (!key) {
        reason = "no public key in " + public_key_path;
        return false;
    }
    if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
        reason = "the key in " + public_key_path + " is not an Ed25519 key";
        return false;
    }
    std::ifstream signature_file(signature_path, std::ios::binary);
    if (!signature_file) {
        reason = "no signature " + signature_path;
        return false;
    }
    const std::vector<unsigned char> signature((std::istreambuf_iterator<char>(signature_file)),
                                               std::istreambuf_iterator<char>());
    if (signature.size() != kSignatureLength) {
        reason = "the signature " + signature_path + " is not 64 bytes long";
        return false;
    }
    std::vector<unsigned char> content;
    if (!readWhole(file_path, content)) {
        reason = "cannot read " + file_path;
        return false;
    }
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    // Null digest and engine: Ed25519 hashes internally and is verified only in one call, with
    // EVP_DigestVerify.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        reason = "cannot set up the verification";
        return false;
    }
    static const unsigned char kEmpty = 0;  // an empty pack still needs a valid pointer
    const unsigned char* data = content.empty() ? &kEmpty : content.data();
    if (EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data, content.size()) != 1) {
        reason = "the signature " + signature_path + " does not match";
        return false;
    }
    return true;
}
