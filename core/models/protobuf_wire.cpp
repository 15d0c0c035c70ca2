/*
 * Decodes varints and tagged fields from a byte range, moving the caller's pointer forward and
 * reporting damage by return value. read_field gets the tag through read_varint and lets the wire
 * type decide how much follows. Bodies are pointed to, not copied, so a field is usable only as
 * long as its buffer.
 */
#include "core/models/protobuf_wire.h"

namespace korv {

WireDamage read_varint(const uint8_t*& p, const uint8_t* end, uint64_t& value) {
    value = 0;
    for (int i = 0; i < 10; ++i) {
        if (p == end) return WireDamage::cut_short;
        const uint8_t byte = *p++;
        // Lowest seven bits come first: 0xAC 0x02 gives 44 + (2 << 7) = 300.
        value |= uint64_t(byte & 0x7f) << (7 * i);
        if (!(byte & 0x80)) return WireDamage::none;
    }
    return WireDamage::not_protobuf;
}

WireDamage read_field(const uint8_t*& p, const uint8_t* end, WireField& field) {
    constexpr uint64_t kMaxFieldNumber = (uint64_t(1) << 29) - 1;
    uint64_t tag = 0;
    if (WireDamage d = read_varint(p, end, tag); d != WireDamage::none) return d;
    field.number = tag >> 3;
    field.wire_type = tag & 7;
    // A zero byte as tag gives field number 0 and is refused here.
    if (field.number == 0 || field.number > kMaxFieldNumber) return WireDamage::not_protobuf;
    const size_t left = static_cast<size_t>(end - p);
    switch (field.wire_type) {
        case kWireVarint:
            return read_varint(p, end, field.value);
        case kWireFixed64:
        case kWireFixed32: {
            const size_t width = field.wire_type == kWireFixed64 ? 8 : 4;
            if (left < width) return WireDamage::cut_short;
            field.body = p;
            field.body_size = width;
            p += width;
            return WireDamage::none;
        }
        case kWireLengthDelimited: {
            uint64_t len = 0;
            if (WireDamage d = read_varint(p, end, len); d != WireDamage::none) return d;
            // Compared as 64-bit numbers before p moves, so a huge length can neither wrap the
            // pointer nor be truncated by the cast to size_t.
            if (len > static_cast<uint64_t>(end - p)) return WireDamage::cut_short;
            field.body = p;
            field.body_size = static_cast<size_t>(len);
            p += len;
            return WireDamage::none;
        }
        default:
            return WireDamage::not_protobuf;
    }
}

}  // namespace korv
