// The spacing models declare: the metadata reader on generated and
// hand-built ONNX bytes.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/onnx_structure.h"
#include "tests/inference/test_models.h"

namespace {

using korv_test::model_path;

// Returns the whole file byte for byte; binary mode keeps newline translation away from the
// protobuf data.
std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Without the throw, a missing file would read as empty and pass the test that expects no
    // spacing from linear18.onnx.
    if (!in) throw std::runtime_error("cannot read " + path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Passes pointer and length, so zero bytes inside the model do not end it early. nullopt means no
// answer, which differs from an entry whose value is empty.
std::optional<std::string> metadata_of(const std::string& bytes, const std::string& key = "spacing_mm") {
    return korv::onnx_metadata_value(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), key);
}

std::string bytes_of(std::initializer_list<int> values) {
    std::string s;
    // Taking ints lets callers list values such as 0xff in braces, where a signed char would be a
    // narrowing error.
    for (int v : values) s += static_cast<char>(v);
    return s;
}

// A length-delimited field of at most 127 bytes.
std::string field(int number, const std::string& body) {
    // The tag is the field number shifted left by 3, plus wire type 2: field 14 gives 0x72. Tag
    // and length are one byte each, so the number must stay below 16 and the body below 128 bytes;
    // beyond that a varint needs a second byte.
    return bytes_of({number << 3 | 2, static_cast<int>(body.size())}) + body;
}

// One metadata_props entry (ModelProto field 14: key 1, value 2).
std::string entry(const std::string& key, const std::string& value) {
    // For "spacing_mm" and "1" the key field takes 12 bytes and the value field 3, so the entry
    // starts 0x72, 15.
    return field(14, field(1, key) + field(2, value));
}

// The smallest ModelProto onnx_model_defect accepts (ir_version 8, empty
// graph, empty opset_import), followed by `tail`.
std::string model_with(const std::string& tail) { return bytes_of({0x08, 8, 0x3a, 0, 0x42, 0}) + tail; }

// python3-onnx wrote {"spatial_multiple": "4", "spacing_mm": "1.5"} last in
// the file, so no strict prefix holds the spacing: a file cut short
// declares none.
TEST(OnnxMetadata, GeneratedModelAndEveryPrefix) {
    const std::string model = read_bytes(model_path("linear18_spacing.onnx"));
    EXPECT_EQ(metadata_of(model), "1.5");
    EXPECT_EQ(metadata_of(model, "spatial_multiple"), "4");
    EXPECT_EQ(metadata_of(model, "producer"), std::nullopt);
    EXPECT_EQ(metadata_of(read_bytes(model_path("linear18.onnx"))), std::nullopt);
    // Stops one byte short of the full size, since the complete file does declare 1.5.
    for (size_t n = 0; n < model.size(); ++n)
        EXPECT_EQ(metadata_of(model.substr(0, n)), std::nullopt) << "prefix of " << n << " bytes";
    // Any byte overwritten: an answer or none, never a read out of bounds
    // (the sanitizer build runs this too) nor an exception.
    for (size_t i = 0; i < model.size(); ++i) {
        // As varint bytes, 0x00 and 0x7f end a number, while 0x80 and 0xff announce another byte
        // and so shift how the rest is parsed.
        for (int byte : {0x00, 0x7f, 0x80, 0xff}) {
            std::string damaged = model;
            damaged[i] = static_cast<char>(byte);
            // The answer itself is not checked: the byte may fall in the value or in unrelated
            // data.
            EXPECT_NO_THROW(metadata_of(damaged)) << "byte " << i << " set to " << byte;
        }
    }
}

TEST(OnnxMetadata, HandBuiltBytes) {
    struct Row {
        const char* what;
        std::string bytes;
        std::optional<std::string> want;
    };
    const std::string html = "<!DOCTYPE html>\n<html><body>Sign in</body></html>\n";
    // Damage rows want no answer even when an intact spacing_mm entry stands beside the damage. In
    // the 2^64 - 1 row, nine 0xff bytes supply 63 set bits and 0x01 the last, so adding that
    // length to an offset would wrap around.
    const Row rows[] = {
        {"the entry", model_with(entry("spacing_mm", "1")), "1"},
        {"another key only", model_with(entry("spatial_multiple", "4")), std::nullopt},
        {"keys that share a prefix with it", model_with(entry("spacing", "2") + entry("spacing_mm_x", "3")),
         std::nullopt},
        {"the last of two entries with the key", model_with(entry("spacing_mm", "1") + entry("spacing_mm", "2")),
         "2"},
        {"an entry before the graph", entry("spacing_mm", "1") + model_with(""), "1"},
        {"value before key", model_with(field(14, field(2, "1") + field(1, "spacing_mm"))), "1"},
        {"an unknown varint field inside the entry",
         model_with(field(14, field(1, "spacing_mm") + bytes_of({0x18, 5}) + field(2, "1"))), "1"},
        {"no value field reads as empty", model_with(field(14, field(1, "spacing_mm"))), ""},
        {"empty input", "", std::nullopt},
        {"a web page", html, std::nullopt},
        // damage
        {"an entry running past the end", model_with(bytes_of({0x72, 20}) + field(1, "spacing_mm")), std::nullopt},
        {"a key longer than its entry, inside the file",
         model_with(bytes_of({0x72, 4, 0x0a, 10, 's', 'p'}) + entry("spacing_mm", "1")), std::nullopt},
        {"a key of wire type 0", model_with(field(14, bytes_of({0x08, 1}) + field(2, "1"))), std::nullopt},
        {"metadata_props of wire type 0", model_with(bytes_of({0x70, 1}) + entry("spacing_mm", "1")), std::nullopt},
        {"an unterminated varint inside the entry", model_with(bytes_of({0x72, 2, 0x0a, 0xff})), std::nullopt},
        {"an entry length of 2^64 - 1",
         model_with(bytes_of({0x72, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})), std::nullopt},
        {"a group (wire type 3) after a good entry", model_with(entry("spacing_mm", "1") + bytes_of({0x0b})),
         std::nullopt},
    };
    for (const Row& r : rows) EXPECT_EQ(metadata_of(r.bytes), r.want) << r.what;
}

}  // namespace
