/*
 * Turns the value of each tag kind into bytes, back from bytes and into text. Every toBytes and
 * fromBytes runs the base's version first and adds its own value after it, so the value follows
 * the name in the stream. Writing puts out the type byte too, but the base reader takes only the
 * name, so the type byte must be consumed before fromBytes runs. The kinds with a length or count
 * in front of raw bytes compare it with bytesLeft() before they reserve memory. The toText methods
 * all end in putText, which does the cutting and the terminating.
 */
#include "common/meta/MetaTagKinds.h"
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include "common/meta/MetaOutput.h"
#include "common/text/TextUtil.h"
#include "zqmin/error/zq_error.h"
#include "zqmin/file/zq_file.h"
#include "zqmin/memory/zq_memory.h"

// Texts that do not fit are cut; a non-positive length writes nothing.
static void putText(char* buf, int len, const char* text) {
    if (!buf || len <= 0) return;
    // The text is an argument and not the format, so a percent sign in it stays as it is. Null
    // prints as an empty text, which is what a text tag without text passes.
    snprintf(buf, static_cast<size_t>(len), "%s", text ? text : "");
}

// MetaTag128

MetaTag128::MetaTag128(const char* name) : MetaTag(TYPE_128, name) { memset(bytes, 0, sizeof bytes); }

// A false result can come after the header or part of the value has gone out, so the caller has to
// treat the output as broken. The same holds for the other kinds.
bool MetaTag128::toBytes(zq_file* out) {
    return MetaTag::toBytes(out) && out->write(bytes, 16) == 16;
}

bool MetaTag128::fromBytes(zq_file* in) {
    if (!MetaTag::fromBytes(in)) return false;
    in->readAll(bytes, 16);
    return true;
}

void MetaTag128::setValue(const void* newValue) {
    // Null leaves the old value in place; otherwise 16 bytes must be readable there.
    if (newValue) memcpy(bytes, newValue, 16);
}

void MetaTag128::toText(char* buf, int len) {
    // Room for 32 digits and the terminator. Each round writes two digits and a terminator that
    // the next pair overwrites; the last one (i = 15) fills 30 and 31 and ends the text at 32.
    char hex[33];
    for (int i = 0; i < 16; i++) snprintf(hex + 2 * i, 3, "%02x", bytes[i]);
    putText(buf, len, hex);
}

// MetaTagString

MetaTagString::MetaTagString(const char* name) : MetaTag(TYPE_STRING, name), text(nullptr) {}

bool MetaTagString::toBytes(zq_file* out) {
    if (!MetaTag::toBytes(out)) return false;
    try {
        // A tag without text is written as an empty string, so the field is present in the byte
        // form either way.
        const char* own = text.c_str();
        zq_write_string(own ? own : "", out);
    } catch (zq_err&) {
        metaVerbosePrint("**ZQ error in MetaTagString::toBytes()\n");
        return false;
    }
    return true;
}

bool MetaTagString::fromBytes(zq_file* in) {
    if (!MetaTag::fromBytes(in)) return false;
    try {
        // The bytes of a character cut by the limit are read too, so that the
        // cut can fall before that character.
        zq_read_string_max(text, MAX_TEXT + MAX_CHARACTER_TAIL, in);
        // Up to 131 bytes were read. If a three-byte character starts at offset 127, the limit of
        // 128 would split it, so 127 bytes are kept.
        text.truncate(static_cast<int>(keptLength(text.c_str())));
    } catch (zq_err&) {
        // A failed read leaves no part of a text behind in the tag.
        text.free_text();
        return false;
    }
    return text.c_str() != nullptr;
}

void MetaTagString::setValue(const void* newValue) {
    text = static_cast<const char*>(newValue);
    // The same cut as in fromBytes, so a text that was set in memory is not shortened further when
    // its written form is read.
    text.truncate(static_cast<int>(keptLength(text.c_str())));
}

size_t MetaTagString::keptLength(const char* text) { return wholeCharactersWithin(text, MAX_TEXT); }

void MetaTagString::toText(char* buf, int len) { putText(buf, len, text.c_str()); }

// MetaTagInt

MetaTagInt::MetaTagInt(const char* name) : MetaTag(TYPE_INT, name), number(0) {}

bool MetaTagInt::toBytes(zq_file* out) { return MetaTag::toBytes(out) && out->write_32(number) == 4; }

bool MetaTagInt::fromBytes(zq_file* in) {
    if (!MetaTag::fromBytes(in)) return false;
    number = in->read_32();
    return true;
}

void MetaTagInt::setValue(const void* newValue) {
    // memcpy, so the source needs no alignment for a 32-bit value.
    if (newValue) memcpy(&number, newValue, sizeof number);
}

void MetaTagInt::toText(char* buf, int len) {
    char digits[16];
    // The value is a u32: sizes of 2 GiB and more are no negative numbers.
    snprintf(digits, sizeof digits, "%u", static_cast<unsigned>(number));
    putText(buf, len, digits);
}

// MetaTagFloat

MetaTagFloat::MetaTagFloat(const char* name) : MetaTag(TYPE_FLOAT, name), number(0.0f) {}

bool MetaTagFloat::toBytes(zq_file* out) { return MetaTag::toBytes(out) && out->write_float(number) == 4; }

bool MetaTagFloat::fromBytes(zq_file* in) {
    if (!MetaTag::fromBytes(in)) return false;
    number = in->read_float();
    return true;
}

void MetaTagFloat::setValue(const void* newValue) {
    if (newValue) memcpy(&number, newValue, sizeof number);
}

void MetaTagFloat::toText(char* buf, int len) {
    // The largest float has 39 digits before the point; with a sign, the point and six decimals
    // that is 47 characters, so nothing is cut here.
    char digits[64];
    snprintf(digits, sizeof digits, "%f", static_cast<double>(number));
    putText(buf, len, digits);
}

// MetaTagBool

MetaTagBool::MetaTagBool(const char* name) : MetaTag(TYPE_BOOL, name), flag(0) {}

bool MetaTagBool::toBytes(zq_file* out) { return MetaTag::toBytes(out) && out->write_8(flag) == 1; }

bool MetaTagBool::fromBytes(zq_file* in) {
    if (!MetaTag::fromBytes(in)) return false;
    // Any non-zero byte counts as true and is kept as 1: a tag read with the byte 7 is written
    // again with 1.
    flag = in->read_8() != 0 ? 1 : 0;
    return true;
}

void MetaTagBool::setValue(const void* newValue) {
    if (newValue) flag = *static_cast<const unsigned char*>(newValue) != 0 ? 1 : 0;
}

void MetaTagBool::toText(char* buf, int len) { putText(buf, len, flag ? "true" : "false"); }

// MetaTagBoolArray

MetaTagBoolArray::MetaTagBoolArray(const char* name) : MetaTag(TYPE_BOOL_ARRAY, name) {}

bool MetaTagBoolArray::toBytes(zq_file* out) {
    // The u16 count of the byte form cannot describe a longer array.
    if (bits.getCount() > 0xFFFF) return false;
    // The header goes out only after the count check, so an array that is too long leaves nothing
    // in the stream.
    if (!MetaTag::toBytes(out)) return false;
    bits.write(out);
    return true;
}

bool MetaTagBoolArray::fromBytes(zq_file* in) {
    if (!MetaTag::fromBytes(in)) return false;
    uint16_t count = in->read_16();
    // The byte form has count / 8 + 1 bytes, one more than the bits fill when the count is a
    // multiple of 8: 16 bits take 3 bytes, 17 bits also 3. An empty array has none.
    int64_t needed = count ? count / 8 + 1 : 0;
    if (needed > bytesLeft(in)) return false;
    // Resized only once the bytes are known to be there. The storage must then hold at least the
    // needed bytes, since readAll fills it directly.
    bits.resize(count);
    if (needed) in->readAll(bits.getStorage(), static_cast<int>(needed));
    return true;
}

void MetaTagBoolArray::setValue(const void* newValue) { bits.copy(static_cast<const BoolArray*>(newValue)); }

void MetaTagBoolArray::toText(char* buf, int len) {
    char text[32];
    snprintf(text, sizeof text, "[%u bits]", static_cast<unsigned>(bits.getCount()));
    putText(buf, len, text);
}

// MetaTagBlob

MetaTagBlob::MetaTagBlob(const char* name) : MetaTag(TYPE_BLOB, name), blob{0, nullptr} {}

// The blob starts out empty because setValue first frees what it holds. The copy gets bytes of its
// own, as each destructor frees its tag's bytes.
MetaTagBlob::MetaTagBlob(const MetaTagBlob& other) : MetaTag(other), blob{0, nullptr} { setValue(&other.blob); }

MetaTagBlob::~MetaTagBlob() { freeBytes(); }

// Pointer and length are cleared together, so a later call, such as the destructor's after a
// failed read, does not free the same bytes twice.
void MetaTagBlob::freeBytes() {
    zq_free(blob.bytes);
    blob.bytes = nullptr;
    blob.length = 0;
}

int MetaTagBlob::size() {
    // A blob set in memory may hold up to 4 GB; the sum must not wrap.
    int64_t total = static_cast<int64_t>(headerSize()) + 4 + blob.length;
    // A result of INT32_MAX means that much or more, not an exact size.
    return total < INT32_MAX ? static_cast<int>(total) : INT32_MAX;
}

bool MetaTagBlob::toBytes(zq_file* out) {
    if (!MetaTag::toBytes(out) || out->write_32(blob.length) != 4) return false;
    if (blob.length == 0) return true;
    // Written in pieces, since a write count is an int.
    uint32_t done = 0;
    while (done < blob.length) {
        // A piece is at most 1 GiB: a blob of 2.5 GiB goes out as 1, 1 and 0.5 GiB.
        uint32_t piece = blob.length - done < 0x40000000u ? blob.length - done : 0x40000000u;
        if (out->write(blob.bytes + done, static_cast<int>(piece)) != static_cast<int>(piece)) return false;
        done += piece;
    }
    return true;
}

bool MetaTagBlob::fromBytes(zq_file* in) {
    if (!MetaTag::fromBytes(in)) return false;
    // The old bytes are dropped only after the header was read; any failure from here on leaves an
    // empty blob.
    freeBytes();
    uint32_t length = in->read_32();
    // The length comes from outside: nothing is reserved for more than is there.
    if (length > bytesLeft(in) || length > 0x7FFFFFFFu) return false;
    if (length == 0) return true;
    unsigned char* bytes = static_cast<unsigned char*>(zq_malloc(length));
    try {
        in->readAll(bytes, static_cast<int>(length));
    } catch (...) {
        // The bytes do not belong to the blob yet, so nothing else would free them when the read
        // throws.
        zq_free(bytes);
        throw;
    }
    blob.bytes = bytes;
    blob.length = length;
    return true;
}

void MetaTagBlob::setValue(const void* newValue) {
    // The old bytes go first, so null, a zero length or a null byte pointer leaves the blob empty.
    freeBytes();
    const MetaBlob* source = static_cast<const MetaBlob*>(newValue);
    if (!source || source->length == 0 || !source->bytes) return;
    blob.bytes = static_cast<unsigned char*>(zq_malloc(source->length));
    memcpy(blob.bytes, source->bytes, source->length);
    blob.length = source->length;
}

void MetaTagBlob::toText(char* buf, int len) {
    char text[32];
    snprintf(text, sizeof text, "[%u bytes]", static_cast<unsigned>(blob.length));
    putText(buf, len, text);
}

// MetaTag64

MetaTag64::MetaTag64(const char* name) : MetaTag(TYPE_64, name), number(0) {}

bool MetaTag64::toBytes(zq_file* out) { return MetaTag::toBytes(out) && out->write_64(number) == 8; }

bool MetaTag64::fromBytes(zq_file* in) {
    if (!MetaTag::fromBytes(in)) return false;
    number = in->read_64();
    return true;
}

void MetaTag64::setValue(const void* newValue) {
    if (newValue) memcpy(&number, newValue, sizeof number);
}

void MetaTag64::toText(char* buf, int len) {
    // The largest value, 18446744073709551615, has 20 digits.
    char digits[32];
    snprintf(digits, sizeof digits, "%" PRIu64, number);
    putText(buf, len, digits);
}
