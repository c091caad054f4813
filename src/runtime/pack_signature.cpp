/*
 * Checks that a file carries a valid detached Ed25519 signature. The PEM public key is read and
 * its type checked, the 64-byte signature file is read whole, and the file itself is memory-mapped
 * so the whole message can go to one one-shot verify call, which Ed25519 in OpenSSL requires. A
 * failing step stops the check, returns false and names the cause in the out string; true means
 * every step passed.
 */
#include "runtime/pack_signature.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>

namespace {

constexpr size_t kSignatureLength = 64;

// Deleters that let unique_ptr free the OpenSSL objects on every early return.
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Null when the file cannot be opened or holds no PEM public key; the file is closed as soon as
// the key is read, and the key's ownership passes to the caller.
std::unique_ptr<EVP_PKEY, PkeyFree> readPublicKey(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return nullptr;
    }
    std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_PUBKEY(file, nullptr, nullptr, nullptr));
    std::fclose(file);
    return key;
}

// The file's bytes, mapped read-only for the one-shot verification.
class MappedFile {
public:
    explicit MappedFile(const std::string& path) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st{};
        // Sockets, pipes and devices are refused: ok() stays false, and only the descriptor, if
        // one was opened, is closed by the destructor.
        if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
            return;
        }
        size_ = static_cast<size_t>(st.st_size);
        // An empty file counts as readable without a mapping, since mmap refuses a length of zero;
        // data() then gives a one-byte static, so the verify call still receives a non-null
        // pointer.
        if (size_ == 0) {
            ok_ = true;
            return;
        }
        void* data = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
        if (data != MAP_FAILED) {
            data_ = data;
            ok_ = true;
        }
    }
    ~MappedFile() {
        if (data_ != nullptr) {
            ::munmap(data_, size_);
        }
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    bool ok() const { return ok_; }
    const unsigned char* data() const {
        static const unsigned char empty = 0;
        return data_ != nullptr ? static_cast<const unsigned char*>(data_) : &empty;
    }
    size_t size() const { return size_; }

private:
    int fd_ = -1;
    void* data_ = nullptr;
    size_t size_ = 0;
    bool ok_ = false;
};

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
    const MappedFile content(file_path);
    if (!content.ok()) {
        reason = "cannot read " + file_path;
        return false;
    }
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        reason = "cannot set up the verification";
        return false;
    }
    if (EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), content.data(), content.size()) != 1) {
        reason = "the signature " + signature_path + " does not match";
        return false;
    }
    return true;
}
