// The shared secret that a farm may require of its clients: the server
// greets with a fresh challenge, the client answers with the challenge's
// HMAC-SHA256 under the secret, in hexadecimal.
#pragma once

#include <string>

// Reads the secret from `path`: a regular file, not a link, that no one
// but its owner may read or write (mode 0600 or stricter), and not empty.
// 0, or -1 with the reason in `why`.
int read_secret(const char *path, std::string *secret, std::string *why);
// 32 random bytes in hexadecimal, from the system's source; "" if it fails.
std::string fresh_challenge(void);
// The answer to `challenge`: its HMAC-SHA256 under `secret`, 64 hex digits.
std::string secret_answer(const std::string &secret, const std::string &challenge);
// 1 when the two are the same answer, compared in constant time.
int answers_match(const std::string &a, const std::string &b);
