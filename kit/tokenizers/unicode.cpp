/*
 * Converts between UTF-8 and code points and wraps ICU for NFC and the whitespace test. The
 * private next is the one place that reads multi-byte sequences; decode uses it to replace bad
 * bytes and isValid to detect them, so the two agree on what is invalid. lossy is a decode
 * followed by an encode, and leaves valid text unchanged.
 */
#include "kit/tokenizers/unicode.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "kit/tokenizers/error.h"

namespace kit::tokenizers::unicode {

namespace {

// A genuine U+FFFD in the text decodes to this same value, so isValid goes by the separate flag of
// next and not by the result.
constexpr char32_t kReplacement = 0xFFFD;

/// Decodes one code point at `i`, advancing `i`; an invalid sequence yields
/// U+FFFD and skips its maximal valid prefix (at least one byte), and sets
/// `invalid` when given.
char32_t next(std::string_view s, size_t& i, bool* invalid = nullptr) {
    // Worked through for E2 82 AC: the lead gives 2, then (2 << 6) | 0x02 is 0x82 and (0x82 << 6)
    // | 0x2C is 0x20AC, the euro sign.
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char lead = byte(i);
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    int length = 0;
    char32_t cp = 0;
    // Bounds for the second byte, widened again after it. E0 needs at least A0 and F0 at least 90
    // to rule out overlong forms, ED at most 9F to rule out surrogates, and F4 at most 8F to stay
    // within U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        cp = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        cp = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        ++i;
        if (invalid) *invalid = true;
        return kReplacement;
    }
    size_t k = i + 1;
    for (int n = 1; n < length; ++n, ++k) {
        if (k >= s.size() || byte(k) < low || byte(k) > high) {
            // The offending byte is not consumed: E2 82 41 gives one U+FFFD and then A.
            i = k;
            if (invalid) *invalid = true;
            return kReplacement;
        }
        cp = (cp << 6) | (byte(k) & 0x3F);
        low = 0x80;
        high = 0xBF;
    }
    i = k;
    return cp;
}

}  // namespace

std::u32string decode(std::string_view utf8) {
    std::u32string out;
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size();) out.push_back(next(utf8, i));
    return out;
}

void append(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        // For U+00E9, 0xC0 | 3 is C3 and 0x80 | 0x29 is A9.
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string encode(std::u32string_view codePoints) {
    std::string out;
    out.reserve(codePoints.size());
    for (char32_t c : codePoints) append(out, c);
    return out;
}

std::string lossy(std::string_view bytes) { return encode(decode(bytes)); }

bool isValid(std::string_view bytes) {
    bool invalid = false;
    for (size_t i = 0; i < bytes.size() && !invalid;) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80)
            ++i;  // ASCII, the common case
        else
            next(bytes, i, &invalid);
    }
    return !invalid;
}

std::string nfc(std::string_view utf8) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) throw TokenizerError("NFC normalizer unavailable");
    icu::UnicodeString text =
        icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    if (normalizer->isNormalized(text, status) && U_SUCCESS(status)) return std::string(utf8);
    // isNormalized may have left a failure in status, and ICU calls return at once on a failed
    // status, so normalize needs a fresh one.
    status = U_ZERO_ERROR;
    icu::UnicodeString normalized = normalizer->normalize(text, status);
    if (U_FAILURE(status)) throw TokenizerError("NFC normalization failed");
    std::string out;
    normalized.toUTF8String(out);
    return out;
}

bool isWhitespace(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

}  // namespace kit::tokenizers::unicode
