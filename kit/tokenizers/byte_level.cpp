/*
 * Maps bytes to printable characters and back through one table pair, built on first use and
 * shared by both directions. `encode` looks up byte by byte; `decodeToken` reverses it by code
 * point.
 */
#include "kit/tokenizers/byte_level.h"

#include <array>
#include <unordered_map>

#include "kit/tokenizers/unicode.h"

namespace kit::tokenizers::byte_level {

namespace {

struct Alphabet {
    std::array<std::string, 256> byteToText;
    std::unordered_map<char32_t, unsigned char> codePointToByte;

    Alphabet() {
        // Printable bytes keep their own code point; the others take 256, 257, …
        char32_t extra = 256;
        // Bytes 0 to 32 are the first 33 without a printable form, so the space (32) becomes 256 +
        // 32 = 288, `Ġ`.
        for (int b = 0; b < 256; ++b) {
            bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
            char32_t cp = printable ? static_cast<char32_t>(b) : extra++;
            unicode::append(byteToText[b], cp);
            codePointToByte[cp] = static_cast<unsigned char>(b);
        }
    }
};

const Alphabet& alphabet() {
    static const Alphabet instance;
    return instance;
}

}  // namespace

std::string encode(std::string_view bytes) {
    const Alphabet& a = alphabet();
    std::string out;
    // The highest code point is 323, so no character needs more than two UTF-8 bytes.
    out.reserve(bytes.size() * 2);
    for (char c : bytes) out += a.byteToText[static_cast<unsigned char>(c)];
    return out;
}

std::string decodeToken(std::string_view token) {
    const Alphabet& a = alphabet();
    std::string out;
    for (char32_t cp : unicode::decode(token)) {
        auto it = a.codePointToByte.find(cp);
        // One foreign character discards the bytes gathered so far, so a token is never half
        // decoded.
        if (it == a.codePointToByte.end()) return std::string(token);
        out.push_back(static_cast<char>(it->second));
    }
    return out;
}

}  // namespace kit::tokenizers::byte_level
