// The shared secret through OpenSSL's libcrypto: its random source, its
// HMAC and its constant-time comparison, none of them written here.
#include "secret.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#define SECRET_MAX 4096

static std::string hex(const unsigned char *bytes, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        // High half first, so 0xAF becomes "af".
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 15];
    }
    return s;
}

int read_secret(const char *path, std::string *secret, std::string *why)
{
    // O_NONBLOCK keeps the open from hanging on a FIFO with no writer. The checks below use the
    // descriptor, so the file they examine is the one that is read.
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *why = strerror(errno);
        return -1;
    }
    struct stat st;
    char buf[SECRET_MAX];
    ssize_t n = -1;
    if (fstat(fd, &st) < 0)
        *why = strerror(errno);
    else if (!S_ISREG(st.st_mode))
        *why = "not a regular file";
    // Others who can read it can pass for a client.
    else if (st.st_mode & 077)
        *why = "readable or writable by others than its owner (it must be mode 0600)";
    else if ((n = read(fd, buf, sizeof buf)) <= 0)
        *why = n < 0 ? strerror(errno) : "empty";
    close(fd);
    // The reason doubles as the failure flag, so `why` must be empty when the call is made.
    if (!why->empty())
        return -1;
    // Nothing is trimmed: a line feed at the end of the file becomes part of the secret and
    // changes every answer.
    secret->assign(buf, (size_t)n);
    return 0;
}

std::string fresh_challenge(void)
{
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        return "";
    return hex(bytes, sizeof bytes);
}

std::string secret_answer(const std::string &secret, const std::string &challenge)
{
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!HMAC(EVP_sha256(), secret.data(), (int)secret.size(), (const unsigned char *)challenge.data(),
              challenge.size(), mac, &len))
        return "";
    return hex(mac, len);
}

int answers_match(const std::string &a, const std::string &b)
{
    // CRYPTO_memcmp takes one length for both, so sizes are compared first. Empty strings never
    // match, because secret_answer returns "" when the HMAC fails.
    return a.size() == b.size() && !a.empty() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}
